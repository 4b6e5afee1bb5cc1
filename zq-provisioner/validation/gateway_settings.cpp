/*
 * Reads single gateway settings and folds the settings of several gateways into the one value per
 * field that the managed runtime takes. The single-field helpers return a RuleResult whose error
 * is already a finished text. The webhook helpers build on those helpers, and
 * managed_webhook_delivery picks the one forward target of the platform that the delivery kind
 * names. platform_gateways keeps only the enabled gateways of one kind. from_input passes those
 * per-platform lists to two kinds of fold: the list folds merge, sort, de-duplicate and comma-join
 * values and never fail, while the unique folds fail as soon as two gateways disagree.
 */
#include "zq-provisioner/validation/detail/gateway_settings.hpp"

#include <algorithm>
#include <set>

#include "zq-common/text.hpp"

namespace zq::provisioner {

namespace {

// These fixed texts become the error side of the RuleResult helpers below, and they end up in the
// validation report as they are.
constexpr std::string_view sender_missing =
    "gateway validation requires either 'sender_email' or legacy 'sender'";
constexpr std::string_view route_invalid =
    "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, "
    "digits, '-' or '_'";
constexpr std::string_view deliver_invalid = "webhook deliver must be one of 'log', 'telegram', or 'discord'";
constexpr std::string_view deliver_only_invalid = "webhook deliver_only must be 'true' or 'false' when provided";
constexpr std::string_view deliver_only_needs_target =
    "webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'";

// Builds the conflict text for unique_gateway_setting and unique_gateway_secret. For example, key
// "bot_token" with what "secret" gives "... at most one unique bot_token secret per gateway
// platform."
std::string not_unique(std::string_view key, std::string_view what) {
    return "Managed runtime materialization currently supports at most one unique " + std::string(key) + " " +
           std::string(what) + " per gateway platform.";
}

// Joins with a bare comma and no spaces, so {"1","2"} becomes "1,2". An empty vector gives an
// empty string.
std::string join(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ',';
        out += v;
    }
    return out;
}

// One distinct value of `read` over the gateways; equal values count once.
template <class Read>
RuleResult<std::optional<std::string>> unique_value(std::span<const GatewayInput* const> gateways, Read read,
                                                    const std::string& conflict) {
    // The set both orders and de-duplicates the values. Gateways giving "42", nothing and "42"
    // yield "42", while "42" and "43" yield the conflict error.
    std::set<std::string> values;
    for (const GatewayInput* g : gateways)
        if (std::optional<std::string> v = read(*g)) values.insert(std::move(*v));
    if (values.size() > 1) return zq::unexpected(conflict);
    // No gateway gives a value: the result is an empty optional, not an error.
    if (values.empty()) return std::optional<std::string>();
    return std::optional<std::string>(*values.begin());
}

}  // namespace

// Copies whatever common::kind_value finds for the key. A missing key gives nullopt, so callers
// can tell "absent" apart from any returned value.
std::optional<std::string> trimmed_setting(const SettingMap& map, std::string_view key) {
    if (std::optional<std::string_view> v = common::kind_value(map, key)) return std::string(*v);
    return std::nullopt;
}

// The error names the missing key, for example "gateway validation requires 'chat_id'".
RuleResult<std::string> required_gateway_field(const SettingMap& map, std::string_view key) {
    if (std::optional<std::string> v = trimmed_setting(map, key)) return std::move(*v);
    return zq::unexpected("gateway validation requires '" + std::string(key) + "'");
}

RuleResult<std::string> email_sender_address(const SettingMap& settings) {
    if (std::optional<std::string_view> v = common::email_sender(settings)) return std::string(*v);
    return zq::unexpected(std::string(sender_missing));
}

// The name is trimmed before the rule check, and the trimmed form is what the caller gets, so "
// alerts " comes back as "alerts" when it passes.
RuleResult<std::string> normalize_webhook_route_name(std::string_view route_name) {
    std::string_view name = text::trim(route_name);
    if (!common::is_webhook_route(name)) return zq::unexpected(std::string(route_invalid));
    return std::string(name);
}

// Splits on comma, LF or CR, trims each piece and drops empty ones. Trace for "a, b\r\n,c": the
// pieces are "a", "b", "" (dropped), "" (dropped) and "c", giving {"a","b","c"}. An empty input
// gives an empty vector.
std::vector<std::string> split_setting_list(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        std::size_t cut = value.find_first_of(",\n\r");
        std::string_view item = text::trim(value.substr(0, cut));
        if (!item.empty()) out.emplace_back(item);
        if (cut == std::string_view::npos) break;
        value.remove_prefix(cut + 1);
    }
    return out;
}

void sort_unique(std::vector<std::string>& values) {
    // std::unique removes only adjacent repeats, so the sort must come first.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

std::vector<std::string> webhook_event_filters(const SettingMap& settings) {
    auto it = settings.find("events");
    // A missing "events" key splits an empty view and so gives an empty list.
    // validate_webhook_gateway reads an empty list as "all event types".
    std::vector<std::string> events = split_setting_list(it == settings.end() ? std::string_view() : it->second);
    sort_unique(events);
    return events;
}

RuleResult<std::string> webhook_delivery_kind(const SettingMap& settings) {
    if (std::optional<std::string_view> kind = common::webhook_delivery(settings)) return std::string(*kind);
    return zq::unexpected(std::string(deliver_invalid));
}

// The flag is parsed first. When it is false, the function returns without looking at the delivery
// kind. When it is true, the kind must be valid and must not be "log", because deliver-only output
// must go somewhere other than the local log.
RuleResult<bool> webhook_deliver_only_enabled(const SettingMap& settings) {
    std::optional<bool> flag = common::webhook_deliver_only(settings);
    if (!flag) return zq::unexpected(std::string(deliver_only_invalid));
    if (!*flag) return false;
    RuleResult<std::string> kind = webhook_delivery_kind(settings);
    if (!kind) return zq::unexpected(std::move(kind).error());
    if (*kind == "log") return zq::unexpected(std::string(deliver_only_needs_target));
    return true;
}

RuleResult<ManagedWebhookDelivery> managed_webhook_delivery(std::span<const GatewayInput> gateways,
                                                            const SettingMap& settings) {
    RuleResult<std::string> kind = webhook_delivery_kind(settings);
    if (!kind) return zq::unexpected(std::move(kind).error());
    // A "log" delivery needs no gateway and sets no runtime settings.
    if (*kind == "log") return ManagedWebhookDelivery{"log", "log the response locally", {}};

    const common::WebhookForward forward = *common::webhook_forward(*kind);
    const bool telegram = forward.platform == GatewayKind::telegram;
    // Only enabled gateways of the forwarding platform are considered. Several of them naming the
    // same target is accepted, but two different targets fail with the not_unique text.
    std::vector<const GatewayInput*> targets = platform_gateways(gateways, forward.platform);
    RuleResult<std::optional<std::string>> target = unique_gateway_setting(targets, forward.target_setting);
    if (!target) return zq::unexpected(std::move(target).error());
    if (!*target) {
        return zq::unexpected(telegram
                                  ? std::string("webhook delivery target 'telegram' requires an enabled Telegram "
                                                "gateway with chat_id")
                                  : std::string("webhook delivery target 'discord' requires an enabled Discord "
                                                "gateway with channel_id"));
    }
    // The runtime takes the target as "chat_id" for both platforms.
    return ManagedWebhookDelivery{*kind,
                                  telegram ? "forward the response to the staged Telegram chat"
                                           : "forward the response to the staged Discord channel",
                                  {{"chat_id", **target}}};
}

// The result points into the span's elements, so the caller's gateway storage must outlive the
// returned vector.
std::vector<const GatewayInput*> platform_gateways(std::span<const GatewayInput> gateways, GatewayKind kind) {
    std::vector<const GatewayInput*> out;
    for (const GatewayInput& g : gateways)
        if (g.enabled && g.kind == kind) out.push_back(&g);
    return out;
}

// Collects each gateway's value for the key, then sorts, de-duplicates and joins them. Chat ids
// "2", "1" and "2" give "1,2", and no values give "".
std::string collect_gateway_setting_values(std::span<const GatewayInput* const> gateways, std::string_view key) {
    std::vector<std::string> values;
    for (const GatewayInput* g : gateways)
        if (std::optional<std::string> v = trimmed_setting(g->settings, key)) values.push_back(std::move(*v));
    sort_unique(values);
    return join(values);
}

// Reads only the "allowed_users" key. Each gateway's value is split as a list first, so ids from
// different gateways merge into one sorted, comma-joined set.
std::string collect_gateway_list_setting_values(std::span<const GatewayInput* const> gateways) {
    std::vector<std::string> values;
    for (const GatewayInput* g : gateways) {
        auto it = g->settings.find("allowed_users");
        if (it == g->settings.end()) continue;
        std::vector<std::string> pieces = split_setting_list(it->second);
        values.insert(values.end(), pieces.begin(), pieces.end());
    }
    sort_unique(values);
    return join(values);
}

RuleResult<std::optional<std::string>> unique_gateway_setting(std::span<const GatewayInput* const> gateways,
                                                              std::string_view key) {
    return unique_value(
        gateways, [&](const GatewayInput& g) { return trimmed_setting(g.settings, key); }, not_unique(key, "setting"));
}

RuleResult<std::optional<std::string>> unique_gateway_secret(std::span<const GatewayInput* const> gateways,
                                                             std::string_view key) {
    return unique_value(
        gateways, [&](const GatewayInput& g) { return trimmed_setting(g.secrets, key); }, not_unique(key, "secret"));
}

// Here a gateway without a sender address is skipped instead of failing, unlike
// email_sender_address on its own.
RuleResult<std::optional<std::string>> unique_gateway_email_address(std::span<const GatewayInput* const> gateways) {
    return unique_value(
        gateways,
        [](const GatewayInput& g) -> std::optional<std::string> {
            RuleResult<std::string> address = email_sender_address(g.settings);
            if (!address) return std::nullopt;  // a gateway without an address is left out
            return std::move(*address);
        },
        "Managed runtime materialization currently supports at most one unique email inbox address per gateway "
        "platform.");
}

// The list fields are always filled. Each unique field either gets its single value, stays empty
// when no gateway gives one, or stops the whole build with that field's conflict text.
Result<ManagedGatewayRuntimeSettings> ManagedGatewayRuntimeSettings::from_input(std::span<const GatewayInput> gateways) {
    std::vector<const GatewayInput*> telegram = platform_gateways(gateways, GatewayKind::telegram);
    std::vector<const GatewayInput*> discord = platform_gateways(gateways, GatewayKind::discord);
    std::vector<const GatewayInput*> email = platform_gateways(gateways, GatewayKind::email);

    ManagedGatewayRuntimeSettings s;
    std::string error;
    // Stores the value, or keeps the error in `error` for the caller to return and reports false
    // so the chain can stop.
    auto take = [&](std::optional<std::string>& field, RuleResult<std::optional<std::string>> value) {
        if (!value) {
            error = std::move(value).error();
            return false;
        }
        field = std::move(*value);
        return true;
    };
    // In table order; `||` stops at the first disagreement, so later values are not computed.
    s.telegram_chat_ids = collect_gateway_setting_values(telegram, "chat_id");
    s.telegram_allowed_users = collect_gateway_list_setting_values(telegram);
    // The Telegram token is checked before the Discord lists are gathered, so a Telegram conflict
    // returns before any Discord work is done.
    if (!take(s.telegram_bot_token, unique_gateway_secret(telegram, "bot_token"))) return fail_message(std::move(error));
    s.discord_channel_ids = collect_gateway_setting_values(discord, "channel_id");
    s.discord_allowed_users = collect_gateway_list_setting_values(discord);
    if (!take(s.discord_bot_token, unique_gateway_secret(discord, "bot_token")) ||
        !take(s.email_address, unique_gateway_email_address(email)) ||
        !take(s.email_password, unique_gateway_secret(email, "smtp_password")) ||
        !take(s.email_imap_host, unique_gateway_setting(email, "imap_host")) ||
        !take(s.email_imap_port, unique_gateway_setting(email, "imap_port")) ||
        !take(s.email_smtp_host, unique_gateway_setting(email, "smtp_host")) ||
        !take(s.email_smtp_port, unique_gateway_setting(email, "smtp_port")))
        return fail_message(std::move(error));
    return s;
}

}  // namespace zq::provisioner
