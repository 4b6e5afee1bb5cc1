#include "zq-local-api/install/detail/readiness.hpp"

#include <optional>

#include "zq-common/text.hpp"

namespace zq::api {

namespace {

using Keys = std::vector<std::string_view>;

struct RequiredFields {
    Keys settings;
    Keys secrets;
};

RequiredFields required_fields(GatewayKind kind) {
    switch (kind) {
    case GatewayKind::telegram: return {{"chat_id"}, {"bot_token"}};
    case GatewayKind::discord: return {{"guild_id", "channel_id"}, {"bot_token"}};
    case GatewayKind::email: return {{"imap_host", "imap_port", "smtp_host", "smtp_port"}, {"smtp_password"}};
    case GatewayKind::webhook: return {{"route_name"}, {"secret"}};
    }
    return {};
}

// Ollama has rules of its own and is never asked here.
RequiredFields required_fields(LlmProviderKind kind) {
    switch (kind) {
    case LlmProviderKind::open_ai: return {{"model"}, {"api_key"}};
    case LlmProviderKind::azure_open_ai: return {{"endpoint", "deployment", "api_version"}, {"api_key"}};
    case LlmProviderKind::google: return {{"model"}, {"api_key"}};
    case LlmProviderKind::open_ai_compatible: return {{"base_url", "model"}, {}};
    case LlmProviderKind::ollama: break;
    }
    return {};
}

const std::string* find(const json::StringMap& map, std::string_view key) {
    auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
}

bool is_blank(std::string_view value) { return text::trim(value).empty(); }

bool present(const json::StringMap& map, std::string_view key) {
    const std::string* value = find(map, key);
    return value && !is_blank(*value);
}

Unexpected<ApiError> refuse(std::string message) { return unexpected(ApiError::bad_request(std::move(message))); }

const json::StringMap& secrets_of(const SetupDraftBundle& bundle, const std::string& id) {
    static const json::StringMap none;
    auto it = bundle.secrets.gateways.find(id);
    return it == bundle.secrets.gateways.end() ? none : it->second;
}

bool is_route_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_route_char(char c) { return is_route_start(c) || c == '_' || c == '-'; }

bool valid_route(std::string_view route) {
    if (route.empty() || !is_route_start(route.front())) return false;
    for (char c : route.substr(1)) {
        if (!is_route_char(c)) return false;
    }
    return true;
}

Expected<void, ApiError> validate_email_sender(const json::StringMap& settings, const std::string& label) {
    // "sender_email" wins when present, even blank; "sender" is only its legacy stand-in.
    const std::string* sender_email = find(settings, "sender_email");
    bool ok = sender_email ? !is_blank(*sender_email) : present(settings, "sender");
    if (!ok) return refuse(label + " requires setting 'sender_email' or legacy setting 'sender'");
    return {};
}

Expected<void, ApiError> validate_webhook(const json::StringMap& settings, const std::string& label) {
    // The required-field rule has already seen a non-blank route.
    if (!valid_route(text::trim(*find(settings, "route_name"))))
        return refuse(label +
                      " setting 'route_name' must start with a lowercase letter or digit and then use only "
                      "lowercase letters, digits, '-' or '_'");
    auto delivery = webhook_delivery_kind(settings, label);
    if (!delivery) return unexpected(std::move(delivery).error());
    bool deliver_only = false;
    if (const std::string* flag = find(settings, "deliver_only"); flag && !is_blank(*flag)) {
        std::string_view value = text::trim(*flag);
        if (value != "true" && value != "false")
            return refuse(label + " setting 'deliver_only' must be 'true' or 'false' when provided");
        deliver_only = value == "true";
    }
    if (deliver_only && *delivery == "log")
        return refuse(label + " setting 'deliver_only' requires 'deliver' to be 'telegram' or 'discord', not 'log'");
    return {};
}

Expected<void, ApiError> validate_ollama(const json::StringMap& settings, const json::StringMap& secrets) {
    std::optional<std::string_view> mode;
    if (const std::string* provider = find(settings, "provider")) {
        mode = text::trim(*provider);
        if (*mode != "ollama" && *mode != "ollama-cloud")
            return refuse("llm provider setting 'provider' must be 'ollama' or 'ollama-cloud'");
    }
    if (!present(settings, "base_url")) return refuse("llm provider requires setting 'base_url'");
    // A "default" key is the model even when blank; "model" counts only without it.
    const std::string* model = find(settings, "default");
    if (!model) model = find(settings, "model");
    if (!model || is_blank(*model)) return refuse("llm provider requires setting 'default'");
    if (mode == "ollama-cloud" && !present(secrets, "api_key")) return refuse("llm provider requires secret 'api_key'");
    return {};
}

bool has_enabled(const SetupDraftRecord& record, GatewayKind kind) {
    for (const auto& g : record.gateways) {
        if (g.enabled && g.kind == kind) return true;
    }
    return false;
}

std::string gateway_label(const GatewayDraftStored& gateway) { return "gateway " + gateway.id; }

}  // namespace

Expected<void, ApiError> validate_required_fields(std::string label, const std::vector<std::string_view>& settings_keys,
                                                  const std::vector<std::string_view>& secret_keys,
                                                  const json::StringMap& settings, const json::StringMap& secrets) {
    for (std::string_view key : settings_keys) {
        if (!present(settings, key)) return refuse(label + " requires setting '" + std::string(key) + "'");
    }
    for (std::string_view key : secret_keys) {
        if (!present(secrets, key)) return refuse(label + " requires secret '" + std::string(key) + "'");
    }
    return {};
}

Expected<std::string, ApiError> webhook_delivery_kind(const json::StringMap& settings, std::string_view label) {
    const std::string* deliver = find(settings, "deliver");
    if (!deliver || is_blank(*deliver)) return std::string("log");
    std::string_view kind = text::trim(*deliver);
    if (kind == "log" || kind == "telegram" || kind == "discord") return std::string(kind);
    return refuse(std::string(label) + " setting 'deliver' must be one of 'log', 'telegram', or 'discord'");
}

Expected<void, ApiError> validate_install_bundle(const SetupDraftBundle& bundle) {
    const SetupDraftRecord& record = bundle.record;
    bool any_enabled = false;
    for (const auto& g : record.gateways) any_enabled = any_enabled || g.enabled;
    if (!any_enabled) return refuse("enable at least one gateway before starting setup orchestration");
    if (!record.llm_provider) return refuse("an LLM provider must be configured before starting setup orchestration");

    for (const auto& gateway : record.gateways) {
        if (!gateway.enabled) continue;
        std::string label = gateway_label(gateway);
        RequiredFields fields = required_fields(gateway.kind);
        if (auto ok = validate_required_fields(label, fields.settings, fields.secrets, gateway.settings,
                                               secrets_of(bundle, gateway.id));
            !ok)
            return ok;
        if (gateway.kind == GatewayKind::email) {
            if (auto ok = validate_email_sender(gateway.settings, label); !ok) return ok;
        } else if (gateway.kind == GatewayKind::webhook) {
            if (auto ok = validate_webhook(gateway.settings, label); !ok) return ok;
        }
    }

    // Cross-platform delivery needs its target platform, judged only once every gateway
    // has passed its own rules.
    for (const auto& gateway : record.gateways) {
        if (!gateway.enabled || gateway.kind != GatewayKind::webhook) continue;
        std::string label = gateway_label(gateway);
        auto delivery = webhook_delivery_kind(gateway.settings, label);
        if (!delivery) return unexpected(std::move(delivery).error());
        if (*delivery == "telegram" && !has_enabled(record, GatewayKind::telegram))
            return refuse(label +
                          " setting 'deliver' is 'telegram', but no enabled Telegram gateway is staged for "
                          "cross-platform delivery");
        if (*delivery == "discord" && !has_enabled(record, GatewayKind::discord))
            return refuse(label +
                          " setting 'deliver' is 'discord', but no enabled Discord gateway is staged for "
                          "cross-platform delivery");
    }

    const LlmProviderDraftStored& provider = *record.llm_provider;
    const json::StringMap& provider_secrets = bundle.secrets.llm_provider;
    if (provider.kind == LlmProviderKind::ollama) return validate_ollama(provider.settings, provider_secrets);
    RequiredFields fields = required_fields(provider.kind);
    return validate_required_fields("llm provider", fields.settings, fields.secrets, provider.settings,
                                    provider_secrets);
}

provisioner::ProvisioningInput build_provisioning_input(const SetupDraftBundle& bundle) {
    const SetupDraftRecord& record = bundle.record;
    provisioner::ProvisioningInput input;
    input.device_name = record.device_name;
    input.timezone = record.timezone;
    input.gateways.reserve(record.gateways.size());
    for (const auto& g : record.gateways)
        input.gateways.push_back({g.id, g.kind, g.enabled, g.settings, secrets_of(bundle, g.id)});
    if (record.llm_provider)
        input.llm_provider =
            provisioner::LlmProviderInput{record.llm_provider->kind, record.llm_provider->settings, bundle.secrets.llm_provider};
    return input;
}

}  // namespace zq::api
