/*
 * Builds the map of webhook routes from the gateway inputs and writes it to `target` as a JSON
 * object keyed by route, or removes the file when the map is empty.
 * `build_managed_webhook_subscriptions` visits each webhook gateway, checks its route name,
 * secret, delivery and deliver_only through the gateway rules, and stops at the first failure.
 * `write_managed_webhook_subscriptions` calls it, then turns each subscription's `to_json` into
 * the value under its route key. The map is ordered, so the keys come out in byte order of route.
 */
#include "zq-provisioner/validation/webhook_subscriptions.hpp"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "zq-provisioner/files.hpp"
#include "zq-provisioner/detail/nofollow.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/validation/detail/gateway_settings.hpp"

namespace zq::provisioner {

zq::json::Value ManagedWebhookSubscription::to_json() const {
    zq::json::Value v = zq::json::Value::object();
    v.emplace("description", description);
    v.emplace("events", zq::json::to_value(events));
    v.emplace("secret", secret);
    v.emplace("prompt", prompt);
    v.emplace("deliver", deliver);
    if (!deliver_extra.empty()) v.emplace("deliver_extra", zq::json::to_value(deliver_extra));
    if (deliver_only) v.emplace("deliver_only", true);
    return v;
}

Result<std::map<std::string, ManagedWebhookSubscription>> build_managed_webhook_subscriptions(
    std::span<const GatewayInput> gateways) {
    std::map<std::string, ManagedWebhookSubscription> routes;
    // Only gateways of kind webhook are visited. The first failing rule returns its message
    // unchanged, and no partial map is returned.
    for (const GatewayInput* g : platform_gateways(gateways, GatewayKind::webhook)) {
        RuleResult<std::string> raw = required_gateway_field(g->settings, "route_name");
        if (!raw) return fail_message(std::move(raw).error());
        RuleResult<std::string> route = normalize_webhook_route_name(*raw);
        if (!route) return fail_message(std::move(route).error());
        // The check runs on the normalised name, so two raw names that normalise to the same route
        // are refused.
        if (routes.contains(*route))
            return fail_message("Managed runtime materialization currently supports webhook route names only once. "
                                "Duplicate route '" + *route + "'.");
        RuleResult<std::string> secret = required_gateway_field(g->secrets, "secret");
        if (!secret) return fail_message(std::move(secret).error());
        // The whole gateway list is passed here, not just `g`, so the delivery can depend on other
        // gateways as well as this gateway's settings.
        RuleResult<ManagedWebhookDelivery> delivery = managed_webhook_delivery(gateways, g->settings);
        if (!delivery) return fail_message(std::move(delivery).error());
        RuleResult<bool> deliver_only = webhook_deliver_only_enabled(g->settings);
        if (!deliver_only) return fail_message(std::move(deliver_only).error());

        ManagedWebhookSubscription s;
        s.description = "tavo staged webhook route '" + g->id + "'";
        s.events = webhook_event_filters(g->settings);
        s.secret = std::move(*secret);
        // A missing prompt becomes an empty string rather than an error.
        s.prompt = trimmed_setting(g->settings, "prompt").value_or("");
        s.deliver = std::move(delivery->deliver);
        s.deliver_extra = std::move(delivery->deliver_extra);
        s.deliver_only = *deliver_only;
        // The route is moved only here, after its duplicate check, and is not read again in this
        // iteration.
        routes.emplace(std::move(*route), std::move(s));
    }
    return routes;
}

Status write_managed_webhook_subscriptions(const std::filesystem::path& no_follow_root,
                                           const std::filesystem::path& target, std::span<const GatewayInput> gateways) {
    auto routes = build_managed_webhook_subscriptions(gateways);
    if (!routes) return fail(std::move(routes).error());
    if (routes->empty()) {
        // No empty object is left for the gateway: the file goes, if there is one.
        if (strictly_below(no_follow_root, target)) return remove_file_below(no_follow_root, target);
        // If the target's metadata can't be read, it is treated as already absent and the call
        // succeeds.
        if (!metadata_readable(target)) return {};
        // Outside the no-follow root the file is unlinked directly by path, and any failure is
        // reported through errno.
        if (::unlink(target.c_str()) != 0) return fail_errno(errno);
        return {};
    }

    zq::json::Value doc = zq::json::Value::object();
    // Each key is the normalised route and each value is that subscription's own JSON object.
    for (const auto& [route, subscription] : *routes) doc.emplace(route, subscription.to_json());
    // The whole text is built in memory before any file is touched.
    std::string text = zq::json::dump_pretty(doc);
    // The file holds the routes' HMAC secrets: 0640 before the first byte, then a rename.
    return replace_file_in_private_dir(target, text, "json.tmp", 0640, no_follow_root);
}

}  // namespace zq::provisioner
