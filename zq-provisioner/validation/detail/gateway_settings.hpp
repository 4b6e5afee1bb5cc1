#pragma once
// How the provisioner reads a staged gateway's settings and secrets, so the gateway checks,
// the runtime configuration and the webhook subscriptions agree on what a value means and
// fail with the same words. Every rule is a plain function; an error is a ready message.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-provisioner/error.hpp"
#include "zq-provisioner/input.hpp"

namespace zq::provisioner {

using SettingMap = std::map<std::string, std::string>;

template <class T>
using RuleResult = zq::Expected<T, std::string>;

// ---- one gateway's values ----

// The value of the exact key, trimmed; none when the key is missing or the value blank.
std::optional<std::string> trimmed_setting(const SettingMap& map, std::string_view key);

// The trimmed value, else "gateway validation requires '{key}'".
RuleResult<std::string> required_gateway_field(const SettingMap& map, std::string_view key);

// "sender_email" when the key exists (blank is an error, with no fallback), else the legacy
// "sender".
RuleResult<std::string> email_sender_address(const SettingMap& settings);

// A lower-case letter or digit first, then lower-case letters, digits, '-' or '_'; the
// trimmed name is returned unchanged.
RuleResult<std::string> normalize_webhook_route_name(std::string_view route_name);

// A list setting split at ',', LF and CR, each item trimmed, empty items dropped; in
// input order, repeats kept.
std::vector<std::string> split_setting_list(std::string_view value);

// Ascending byte order, each value once.
void sort_unique(std::vector<std::string>& values);

// The "events" setting as a sorted list of distinct names; empty means every event type.
std::vector<std::string> webhook_event_filters(const SettingMap& settings);

// "log" (also for a blank or missing "deliver"), "telegram" or "discord".
RuleResult<std::string> webhook_delivery_kind(const SettingMap& settings);

// "deliver_only": "true" (only with a telegram or discord delivery) or "false"/missing.
RuleResult<bool> webhook_deliver_only_enabled(const SettingMap& settings);

struct ManagedWebhookDelivery {
    std::string deliver;                             // "log", "telegram" or "discord"
    std::string description;                         // the delivery phrase
    std::map<std::string, std::string> deliver_extra;  // "chat_id" for telegram and discord
};

// The webhook's delivery; a telegram or discord target is the one chat or channel id of the
// enabled gateways of that platform in the whole input.
RuleResult<ManagedWebhookDelivery> managed_webhook_delivery(std::span<const GatewayInput> gateways,
                                                            const SettingMap& settings);

// ---- one slot per messaging platform ----

// The enabled gateways of one kind, in input order.
std::vector<const GatewayInput*> platform_gateways(std::span<const GatewayInput> gateways, GatewayKind kind);

// The distinct values of a setting over the gateways, sorted and joined with ",".
std::string collect_gateway_setting_values(std::span<const GatewayInput* const> gateways, std::string_view key);
// The same over every gateway's "allowed_users" list.
std::string collect_gateway_list_setting_values(std::span<const GatewayInput* const> gateways);

// The one distinct value, none, or the "at most one unique" message.
RuleResult<std::optional<std::string>> unique_gateway_setting(std::span<const GatewayInput* const> gateways,
                                                              std::string_view key);
RuleResult<std::optional<std::string>> unique_gateway_secret(std::span<const GatewayInput* const> gateways,
                                                             std::string_view key);
RuleResult<std::optional<std::string>> unique_gateway_email_address(std::span<const GatewayInput* const> gateways);

struct ManagedGatewayRuntimeSettings {
    std::string telegram_chat_ids;
    std::string telegram_allowed_users;
    std::optional<std::string> telegram_bot_token;
    std::string discord_channel_ids;
    std::string discord_allowed_users;
    std::optional<std::string> discord_bot_token;
    std::optional<std::string> email_address;
    std::optional<std::string> email_password;
    std::optional<std::string> email_imap_host;
    std::optional<std::string> email_imap_port;
    std::optional<std::string> email_smtp_host;
    std::optional<std::string> email_smtp_port;

    // The first disagreement ends it, as a Message.
    static Result<ManagedGatewayRuntimeSettings> from_input(std::span<const GatewayInput> gateways);
};

}  // namespace zq::provisioner
