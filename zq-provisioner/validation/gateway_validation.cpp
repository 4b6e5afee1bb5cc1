/*
 * Checks each enabled gateway the draft stages and records the outcome in a JSON report. Telegram
 * and Discord are checked through one HTTP GET each, made by lookup, and the answer must name the
 * staged chat or channel. Email is handed to the SMTP check, and webhook is checked from its
 * settings alone, without any network traffic. Failures before a URL is known use a fixed target
 * name. The bot token is scrubbed from texts built out of what came back, and the Telegram target
 * shows the token only as "<redacted>". run_gateway_validation visits the gateways in order and
 * stops at the first one that fails.
 */
#include "zq-provisioner/validation/detail/gateway_validation.hpp"

#include <utility>

#include "zq-common/redaction.hpp"

#include "zq-provisioner/command.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/validation/detail/gateway_settings.hpp"

namespace zq::provisioner {

namespace {

// Targets used when a check fails before there is a URL or route to report.
constexpr std::string_view telegram_fixed_target = "telegram-chat-lookup";
constexpr std::string_view discord_fixed_target = "discord-channel-lookup";
constexpr std::string_view webhook_fixed_target = "webhook-route";
constexpr std::string_view redacted = "<redacted>";

// Turns "base//" into "base", so appending "/bot..." or "/channels/..." leaves exactly one slash
// between the parts.
std::string without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

// The bot token in every form outside text (client errors, response bodies, returned ids)
// may carry it: raw, percent-encoded, as it went into the URL path, and as its header.
common::SecretSet token_forms(const std::string& token) {
    common::SecretSet forms;
    forms.add(token).add_form("Bot " + token);
    return forms;
}

// Replaces every form of the token in `text` with "<redacted>".
std::string scrub(std::string_view text, const std::string& token) { return token_forms(token).scrub(text, redacted); }

// The headers shared by both lookups; the Discord check adds its Authorization header to these.
std::vector<HttpHeader> common_headers() {
    return {{"User-Agent", std::string(gateway_validator_user_agent)}, {"Accept", "application/json"}};
}

// Built through failure so both outcomes share one field layout, and only the success flag is
// switched on.
GatewayValidationResult passed(const GatewayInput& gateway, std::string target, std::optional<std::uint16_t> status,
                               std::string detail) {
    GatewayValidationResult r = GatewayValidationResult::failure(gateway, std::move(target), status, std::move(detail));
    r.success = true;
    return r;
}

// The failure texts of one lookup.
struct LookupTexts {
    std::string_view transport;   // "... failed: "
    std::string_view status;      // "... returned HTTP "
    std::string_view bad_json;    // prefix of the reader's error
};

// One GET: the JSON document with its status, or the failed result.
zq::Expected<std::pair<json::Value, std::uint16_t>, GatewayValidationResult> lookup(
    const GatewayInput& gateway, const std::string& url, const std::string& target, std::vector<HttpHeader> headers,
    const std::string& secret, const LookupTexts& texts, const HttpClientOptions& http) {
    // There are three ways to fail. With no HTTP response, there is no status and the scrubbed
    // client message is reported. With an error status, the status is kept along with a scrubbed
    // body excerpt, passing 240 as its limit. With a body that does not read as JSON, the
    // response's status is kept.
    auto failed = [&](std::optional<std::uint16_t> status, std::string detail) {
        return zq::unexpected(GatewayValidationResult::failure(gateway, target, status, std::move(detail)));
    };
    auto response = http_get({url, std::move(headers)}, http);
    if (!response) {
        const HttpError& e = response.error();
        if (e.no_response()) return failed(std::nullopt, std::string(texts.transport) + scrub(e.message, secret));
        return failed(e.status, std::string(texts.status) + std::to_string(e.status) + ". Body excerpt: " +
                                    common::scrubbed_excerpt(e.body, token_forms(secret), 240, redacted));
    }
    // A response whose body is absent is read as empty text.
    std::string body = response->body ? std::move(*response->body) : std::string();
    auto doc = json::read_document<json::Value>(body);
    if (!doc) return failed(response->status, std::string(texts.bad_json) + doc.error().to_string());
    return std::pair{std::move(*doc), response->status};
}

// Returns null for a non-object or a missing key, so callers can look up nested members without
// checking types first.
const json::Value* member(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Field order: gateway id, kind text, target, success flag (false), HTTP status, detail.
GatewayValidationResult GatewayValidationResult::failure(const GatewayInput& gateway, std::string target,
                                                         std::optional<std::uint16_t> http_status, std::string detail) {
    return {gateway.id, std::string(gateway_kind_text(gateway.kind)), std::move(target), false, http_status,
            std::move(detail)};
}

std::string_view gateway_kind_text(GatewayKind kind) {
    // Indexes the enum's JSON names by the enum value; any value beyond the table gives "unknown".
    constexpr auto names = json_names(GatewayKind{});
    auto index = static_cast<std::size_t>(kind);
    return index < names.size() ? names[index] : std::string_view("unknown");
}

std::string telegram_api_base_url(const json::StringMap& settings) {
    // A missing or empty setting, or one made only of slashes, falls back to the default base.
    std::string base = without_trailing_slashes(trimmed_setting(settings, "api_base_url").value_or(""));
    return base.empty() ? std::string(default_telegram_api_base_url) : base;
}

// chat_id is checked before bot_token, and both failures use the fixed target. The request URL
// carries the percent-encoded token in its path, while `target`, which goes into the report,
// carries "<redacted>" in its place.
GatewayValidationResult validate_telegram_gateway(const GatewayInput& gateway, const HttpClientOptions& http) {
    auto chat_id = required_gateway_field(gateway.settings, "chat_id");
    if (!chat_id) return GatewayValidationResult::failure(gateway, std::string(telegram_fixed_target), {}, chat_id.error());
    auto token = required_gateway_field(gateway.secrets, "bot_token");
    if (!token) return GatewayValidationResult::failure(gateway, std::string(telegram_fixed_target), {}, token.error());

    std::string base = telegram_api_base_url(gateway.settings);
    std::string query = "/getChat?chat_id=" + percent_encode(*chat_id);
    std::string url = base + "/bot" + common::percent_encode_path_segment(*token) + query;
    std::string target = base + "/bot" + std::string(redacted) + query;

    static constexpr LookupTexts texts{"Telegram chat lookup failed: ", "Telegram chat lookup returned HTTP ",
                                       "telegram lookup returned invalid JSON: "};
    auto found = lookup(gateway, url, target, common_headers(), *token, texts, http);
    if (!found) return std::move(found.error());
    const auto& [doc, status] = *found;
    auto failed = [&](std::string detail) {
        return GatewayValidationResult::failure(gateway, target, status, std::move(detail));
    };

    const json::Value* ok = member(doc, "ok");
    // ok must be present, be a boolean and be true; a string "true" is not accepted.
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) return failed("telegram lookup response did not report ok=true");
    const json::Value* result = member(doc, "result");
    // Present is enough here, even as null or a scalar: such a result then has no chat id.
    if (!result) return failed("telegram lookup response did not contain a result object");
    const json::Value* id = member(*result, "id");
    std::string returned;
    // String ids are compared as given. Numeric ids are turned into decimal text first, so a
    // numeric -1001 matches a staged "-1001", but a staged value with extra zeros, such as
    // "-01001", would not match.
    if (id && id->is_string()) {
        returned = id->get<std::string>();
    } else if (id && id->is_number_unsigned()) {
        returned = std::to_string(id->get<std::uint64_t>());
    } else if (id && id->is_number_integer()) {
        returned = std::to_string(id->get<std::int64_t>());
    } else {
        return failed("telegram lookup response did not contain a chat id");
    }
    // The returned id is scrubbed before it appears in the message, because it comes from the
    // remote side. The staged id comes from the draft and is shown as it is.
    if (returned != *chat_id)
        return failed("telegram lookup returned chat '" + scrub(returned, *token) + "' instead of expected '" +
                      *chat_id + "'");
    return passed(gateway, target, status, "Validated Telegram bot access to chat '" + *chat_id + "'.");
}

// guild_id, channel_id and bot_token are checked in that order. The token travels only in the
// Authorization header, so the request URL carries no secret and serves as the reported target
// too.
GatewayValidationResult validate_discord_gateway(const GatewayInput& gateway, std::string_view api_base_url,
                                                 const HttpClientOptions& http) {
    auto fixed = [&](std::string detail) {
        return GatewayValidationResult::failure(gateway, std::string(discord_fixed_target), {}, std::move(detail));
    };
    auto guild_id = required_gateway_field(gateway.settings, "guild_id");
    if (!guild_id) return fixed(guild_id.error());
    auto channel_id = required_gateway_field(gateway.settings, "channel_id");
    if (!channel_id) return fixed(channel_id.error());
    auto token = required_gateway_field(gateway.secrets, "bot_token");
    if (!token) return fixed(token.error());

    std::string target = without_trailing_slashes(api_base_url) + "/channels/" + percent_encode(*channel_id);
    std::vector<HttpHeader> headers = common_headers();
    headers.push_back({"Authorization", "Bot " + *token});

    static constexpr LookupTexts texts{"Discord channel lookup failed: ", "Discord channel lookup returned HTTP ",
                                       "failed to parse Discord channel response: "};
    auto found = lookup(gateway, target, target, std::move(headers), *token, texts, http);
    if (!found) return std::move(found.error());
    const auto& [doc, status] = *found;
    auto failed = [&](std::string detail) {
        return GatewayValidationResult::failure(gateway, target, status, std::move(detail));
    };

    const json::Value* id = member(doc, "id");
    if (!id || !id->is_string()) return failed("Discord channel response did not contain 'id'");
    const json::Value* guild = member(doc, "guild_id");
    if (!guild || !guild->is_string()) return failed("Discord channel response did not contain 'guild_id'");
    // The scrubbed copies are used only in messages. The comparisons below use the raw values, and
    // the channel is checked before the guild.
    std::string returned_id = scrub(id->get<std::string>(), *token);
    std::string returned_guild = scrub(guild->get<std::string>(), *token);
    if (id->get_ref<const std::string&>() != *channel_id)
        return failed("Discord channel response returned channel '" + returned_id + "' instead of the staged '" +
                      *channel_id + "'");
    if (guild->get_ref<const std::string&>() != *guild_id)
        return failed("Discord channel response returned guild '" + returned_guild + "' instead of the staged '" +
                      *guild_id + "'");
    return passed(gateway, target, status,
                  "Validated Discord bot access to channel '" + *channel_id + "' in guild '" + *guild_id + "'.");
}

// The SMTP check supplies both target and detail, and email results never carry an HTTP status.
GatewayValidationResult validate_email_gateway(const GatewayInput& gateway, const SmtpOptions& smtp) {
    auto checked = validate_smtp_gateway(gateway.settings, gateway.secrets, smtp);
    if (!checked) return GatewayValidationResult::failure(gateway, checked.error().target, {}, checked.error().detail);
    return passed(gateway, checked->target, {}, checked->detail);
}

// No request is made here. The checks run in this order: route, secret, delivery target and
// deliver_only. A failing route or secret reports the fixed target, and once the route is known,
// later failures report "POST /webhooks/<route>". The full gateway list is passed so the delivery
// check can find the forwarding platform's gateway.
GatewayValidationResult validate_webhook_gateway(std::span<const GatewayInput> all_gateways,
                                                 const GatewayInput& gateway) {
    auto fixed = [&](std::string detail) {
        return GatewayValidationResult::failure(gateway, std::string(webhook_fixed_target), {}, std::move(detail));
    };
    auto route_setting = required_gateway_field(gateway.settings, "route_name");
    if (!route_setting) return fixed(route_setting.error());
    auto route = normalize_webhook_route_name(*route_setting);
    if (!route) return fixed(route.error());
    auto secret = required_gateway_field(gateway.secrets, "secret");
    if (!secret) return fixed(secret.error());
    std::vector<std::string> events = webhook_event_filters(gateway.settings);

    std::string target = "POST /webhooks/" + *route;
    auto delivery = managed_webhook_delivery(all_gateways, gateway.settings);
    if (!delivery) return GatewayValidationResult::failure(gateway, target, {}, delivery.error());
    // Any prompt setting, whatever its content, switches the described payload to the rendered
    // template.
    std::string payload = trimmed_setting(gateway.settings, "prompt") ? "the rendered prompt template"
                                                                      : "the full JSON payload";
    auto deliver_only = webhook_deliver_only_enabled(gateway.settings);
    if (!deliver_only) return GatewayValidationResult::failure(gateway, target, {}, deliver_only.error());

    std::string events_phrase = "all event types";
    // Events come out sorted, so "push,issue" is shown as "events [issue, push]".
    if (!events.empty()) {
        events_phrase = "events [";
        for (std::size_t i = 0; i < events.size(); ++i) events_phrase += (i ? ", " : "") + events[i];
        events_phrase += "]";
    }
    std::string delivery_phrase = *deliver_only
                                      ? "deliver " + payload + " directly with no agent run, then " + delivery->description
                                      : "invoke the agent with " + payload + ", then " + delivery->description;
    // Only the secret's byte length appears in the detail, never its content.
    return passed(gateway, target, {},
                  "Validated inbound webhook route '" + *route + "' with a " + std::to_string(secret->size()) +
                      "-byte HMAC secret. The managed runtime will accept " + events_phrase + " and " +
                      delivery_phrase + ".");
}

// Outcomes: all enabled gateways pass, giving a saved report with success and an empty optional; a
// check fails, giving a saved failure report and an error carrying that gateway's detail; a kind
// without a check, giving a saved failure report and the reason as the returned message; or no
// enabled gateway, giving the returned message with no report written. A failure to save replaces
// any of these with the save error.
Result<std::optional<std::string>> run_gateway_validation(const std::filesystem::path& report_path,
                                                          std::span<const GatewayInput> gateways,
                                                          std::uint64_t draft_fingerprint,
                                                          const GatewayValidationOptions& options,
                                                          const std::filesystem::path& no_follow_root) {
    GatewayValidationSummary summary;
    summary.draft_fingerprint = draft_fingerprint;
    // Stamps the outcome and the time on the summary and writes it to report_path, passing
    // no_follow_root along.
    auto save = [&](bool success) {
        summary.success = success;
        summary.validated_at_unix = common::unix_now();
        return save_json(report_path, summary, no_follow_root);
    };

    bool any_enabled = false;
    for (const GatewayInput& gateway : gateways) {
        if (!gateway.enabled) continue;
        any_enabled = true;
        // Left empty when the switch has no case for the kind; the branch below handles that case.
        std::optional<GatewayValidationResult> result;
        switch (gateway.kind) {
            case GatewayKind::telegram: result = validate_telegram_gateway(gateway, options.http); break;
            case GatewayKind::discord:
                result = validate_discord_gateway(gateway, options.discord_api_base_url, options.http);
                break;
            case GatewayKind::email: result = validate_email_gateway(gateway, options.smtp); break;
            case GatewayKind::webhook: result = validate_webhook_gateway(gateways, gateway); break;
        }
        if (!result) {
            // A kind without a check stops the install without failing it. Every kind the
            // reader accepts has a check today; the branch and its text stay for the next
            // kind, which the install must hold back rather than pass unchecked.
            std::string kind(gateway_kind_text(gateway.kind));
            std::string reason = "Gateway validation is currently wired for Telegram, Discord, email, and webhook "
                                 "gateways. '" +
                                 kind + "' remains pending later Phase 3 work.";
            summary.gateways.push_back(GatewayValidationResult::failure(gateway, kind, {}, reason));
            if (Status saved = save(false); !saved) return fail(std::move(saved).error());
            return std::optional<std::string>(std::move(reason));
        }
        summary.gateways.push_back(std::move(*result));
        // The first failure ends the loop, so later gateways are neither checked nor listed in the
        // report.
        if (!summary.gateways.back().success) {
            std::string detail = summary.gateways.back().detail;
            if (Status saved = save(false); !saved) return fail(std::move(saved).error());
            return fail_message(std::move(detail));
        }
    }
    // Returns before any save, so an earlier report at report_path is left as it was.
    if (!any_enabled) return std::optional<std::string>("No enabled gateways are available for validation yet.");
    if (Status saved = save(true); !saved) return fail(std::move(saved).error());
    return std::optional<std::string>();
}

StepBodyResult Provisioner::validate_configured_gateways(const std::vector<GatewayInput>& gateways,
                                                         std::uint64_t fingerprint) const {
    // Only the Discord base URL comes from the config; the HTTP and SMTP options keep their
    // defaults.
    GatewayValidationOptions options;
    options.discord_api_base_url = config.discord_api_base_url;
    return run_gateway_validation(paths.gateway_validation_path, gateways, fingerprint, options,
                                  runtime_anchor(paths));
}

}  // namespace zq::provisioner
