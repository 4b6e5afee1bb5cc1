#pragma once
// The gateway and provider kinds of a setup draft, shared by the provisioner and the API,
// with one row per kind: what an install needs of it, which secrets the draft store keeps,
// its model keys and its option-list texts. Readiness, the draft store, the checks and the
// runtime configuration all read their rule here; each keeps its own message texts.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zq::common {

enum class GatewayKind { telegram, discord, email, webhook };

constexpr std::array<std::string_view, 4> json_names(GatewayKind) {
    return {"telegram", "discord", "email", "webhook"};
}

enum class LlmProviderKind { ollama, open_ai, azure_open_ai, google, open_ai_compatible };

constexpr std::array<std::string_view, 5> json_names(LlmProviderKind) {
    return {"ollama", "open-ai", "azure-open-ai", "google", "open-ai-compatible"};
}

using KindKeys = std::span<const std::string_view>;

inline constexpr std::string_view api_key_secret = "api_key";
using KindSettings = std::map<std::string, std::string>;

namespace kind_keys {
inline constexpr std::array<std::string_view, 1> chat_id{"chat_id"};
inline constexpr std::array<std::string_view, 2> guild_channel{"guild_id", "channel_id"};
inline constexpr std::array<std::string_view, 4> mail_servers{"imap_host", "imap_port", "smtp_host", "smtp_port"};
inline constexpr std::array<std::string_view, 1> route_name{"route_name"};
inline constexpr std::array<std::string_view, 1> bot_token{"bot_token"};
inline constexpr std::array<std::string_view, 1> smtp_password{"smtp_password"};
inline constexpr std::array<std::string_view, 1> secret{"secret"};
inline constexpr std::array<std::string_view, 1> base_url{"base_url"};
inline constexpr std::array<std::string_view, 1> model{"model"};
inline constexpr std::array<std::string_view, 3> azure{"endpoint", "deployment", "api_version"};
inline constexpr std::array<std::string_view, 2> base_url_model{"base_url", "model"};
inline constexpr std::array<std::string_view, 1> api_key{api_key_secret};
}  // namespace kind_keys

struct GatewayKindRow {
    GatewayKind kind;
    std::string_view label;        // option list
    std::string_view description;  // option list
    KindKeys settings;             // needed before an install, in the order they are checked
    KindKeys secrets;              // likewise, checked after the settings
};

inline constexpr std::array<GatewayKindRow, 4> gateway_kind_rows{{
    {GatewayKind::telegram, "Telegram",
     "Collect bot token, chat routing, and delivery defaults for Telegram notifications.", kind_keys::chat_id,
     kind_keys::bot_token},
    {GatewayKind::discord, "Discord", "Stage guild, channel, and bot configuration for Discord delivery.",
     kind_keys::guild_channel, kind_keys::bot_token},
    {GatewayKind::email, "Email", "Stage an IMAP + SMTP mailbox so Velmar can poll inbound email and send replies.",
     kind_keys::mail_servers, kind_keys::smtp_password},
    {GatewayKind::webhook, "Webhook",
     "Stage an inbound signed webhook route with an optional event filter, prompt template, and reply delivery "
     "target.",
     kind_keys::route_name, kind_keys::secret},
}};

// How a provider kind uses the secret "api_key".
enum class ApiKeyUse {
    required,       // needed before an install and by the check; kept by the draft store
    in_cloud_mode,  // the same, but only in the "ollama-cloud" mode; otherwise neither needed nor kept
    optional,       // sent when given, but never kept by the draft store, so a staged draft has none
};

struct LlmProviderKindRow {
    LlmProviderKind kind;
    std::string_view label;        // option list, for people
    std::string_view description;  // option list
    std::string_view check_label;  // opens the provider check's texts; differs from `label` for some kinds
    // Needed before an install, in the order they are checked. Readiness asks for the first
    // model key alone ("model"), where the install steps also take the second ("default").
    // Ollama's model has a rule of its own there: its first key ("default") decides alone.
    KindKeys settings;
    ApiKeyUse api_key;
    // The model of the check and of the runtime configuration, first key first; Azure
    // OpenAI's deployment stands for its model and is read as a required setting.
    std::pair<std::string_view, std::string_view> model_keys;
    std::string_view default_base_url;  // when "base_url" is missing or blank; empty: the address is required
};

inline constexpr std::array<LlmProviderKindRow, 5> llm_provider_kind_rows{{
    {LlmProviderKind::ollama, "Ollama", "Connect to a local or remote Ollama host with model and timeout settings.",
     "Ollama", kind_keys::base_url, ApiKeyUse::in_cloud_mode, {"default", "model"}, {}},
    {LlmProviderKind::open_ai, "OpenAI", "Stage OpenAI API base settings, model choice, and secret key handling.",
     "OpenAI", kind_keys::model, ApiKeyUse::required, {"model", "default"}, "https://api.openai.com/v1"},
    {LlmProviderKind::azure_open_ai, "Azure OpenAI",
     "Stage Azure endpoint, deployment, API version, and access key settings.", "Azure OpenAI", kind_keys::azure,
     ApiKeyUse::required, {"deployment", {}}, {}},
    {LlmProviderKind::google, "Google", "Stage Google model selection and API credential handling.", "Google",
     kind_keys::model, ApiKeyUse::required, {"model", "default"}, "https://generativelanguage.googleapis.com/v1beta"},
    {LlmProviderKind::open_ai_compatible, "OpenAI-Compatible",
     "Stage a custom compatible endpoint with model and optional auth token.", "OpenAI-compatible provider",
     kind_keys::base_url_model, ApiKeyUse::optional, {"model", "default"}, {}},
}};

constexpr const GatewayKindRow& kind_row(GatewayKind kind) {
    return gateway_kind_rows[static_cast<std::size_t>(kind)];
}
constexpr const LlmProviderKindRow& kind_row(LlmProviderKind kind) {
    return llm_provider_kind_rows[static_cast<std::size_t>(kind)];
}

// A row's place is its kind's value, as kind_row assumes.
static_assert([] {
    for (std::size_t i = 0; i < gateway_kind_rows.size(); ++i)
        if (gateway_kind_rows[i].kind != static_cast<GatewayKind>(i)) return false;
    for (std::size_t i = 0; i < llm_provider_kind_rows.size(); ++i)
        if (llm_provider_kind_rows[i].kind != static_cast<LlmProviderKind>(i)) return false;
    return true;
}());

// The value of the exact key, trimmed; none when the key is missing or the value blank.
std::optional<std::string_view> kind_value(const KindSettings& settings, std::string_view key);
// The value of `first` when that key exists (blank is none, with no fallback), else of
// `second`.
std::optional<std::string_view> first_present_value(const KindSettings& settings, std::string_view first,
                                                    std::string_view second);

// ---- Ollama's mode ----

inline constexpr std::string_view ollama_mode_setting = "provider";
// Also the mode when the setting is missing or blank, for the provider check and the
// runtime configuration; readiness refuses a blank one.
inline constexpr std::string_view ollama_local_mode = "ollama";
inline constexpr std::string_view ollama_cloud_mode = "ollama-cloud";

// Whether the provider needs "api_key" (and the draft store keeps it).
bool needs_api_key(LlmProviderKind kind, const KindSettings& settings);
// "api_key" when needed, else none.
KindKeys needed_secret_keys(LlmProviderKind kind, const KindSettings& settings);

// ---- e-mail and webhook gateways ----

// The sender address, trimmed: "sender_email" when that key exists (blank is none, with no
// fallback), else the legacy "sender".
std::optional<std::string_view> email_sender(const KindSettings& settings);

// A lower-case ASCII letter or digit first, then only those, '-' or '_'. The caller trims.
bool is_webhook_route(std::string_view route);

// "log" (also for a missing or blank "deliver"), "telegram" or "discord"; none for any
// other value, letter case included.
std::optional<std::string_view> webhook_delivery(const KindSettings& settings);

// "deliver_only": false when missing or blank, else exactly "true" or "false"; none for any
// other value.
std::optional<bool> webhook_deliver_only(const KindSettings& settings);

// Where a webhook forwards its response: the platform's enabled gateways and the setting
// of theirs that names the target. "log" forwards nowhere.
struct WebhookForward {
    GatewayKind platform;
    std::string_view target_setting;
};
std::optional<WebhookForward> webhook_forward(std::string_view delivery);

}  // namespace zq::common
