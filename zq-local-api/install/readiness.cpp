/*
 * Checks a staged setup draft before Phase 3 and turns it into provisioner input.
 * validate_install_bundle requires an enabled gateway and a configured LLM provider. It then
 * checks each enabled gateway's required settings and secrets and the extra rules for email and
 * webhook gateways. Next it checks that any webhook forwarding to another platform has an enabled
 * gateway of that platform, and it checks the provider last. Every refusal is a bad-request error,
 * and the first one found is returned. build_provisioning_input copies the record and its matching
 * secrets without checking them.
 */
#include "zq-local-api/install/detail/readiness.hpp"

#include <optional>

#include "zq-common/text.hpp"

namespace zq::api {

namespace {

// Returns a pointer into the map, or null when the key is absent; it is valid only while the map
// is unchanged.
const std::string* find(const json::StringMap& map, std::string_view key) {
    auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
}

// Presence follows common::kind_value's rule for a value, not plain map membership as in find.
bool present(const json::StringMap& map, std::string_view key) { return common::kind_value(map, key).has_value(); }

// Every refusal in this file is a bad request whose message is passed through as given.
Unexpected<ApiError> refuse(std::string message) { return unexpected(ApiError::bad_request(std::move(message))); }

// Checks settings keys first, then secret keys, each in list order, and stops at the first one
// missing. Example: label "gateway g1" missing setting "chat_id" gives "gateway g1 requires
// setting 'chat_id'".
Expected<void, ApiError> require_fields(const std::string& label, common::KindKeys settings_keys,
                                        common::KindKeys secret_keys, const json::StringMap& settings,
                                        const json::StringMap& secrets) {
    for (std::string_view key : settings_keys) {
        if (!present(settings, key)) return refuse(label + " requires setting '" + std::string(key) + "'");
    }
    for (std::string_view key : secret_keys) {
        if (!present(secrets, key)) return refuse(label + " requires secret '" + std::string(key) + "'");
    }
    return {};
}

// A gateway with no stored secrets gets a shared empty map, so every gateway is checked the same
// way; the static lives for the whole program, so the returned reference never dangles.
const json::StringMap& secrets_of(const SetupDraftBundle& bundle, const std::string& id) {
    static const json::StringMap none;
    auto it = bundle.secrets.gateways.find(id);
    return it == bundle.secrets.gateways.end() ? none : it->second;
}

// common::email_sender decides which key holds the sender; the message names both the current key
// and the legacy key.
Expected<void, ApiError> validate_email_sender(const json::StringMap& settings, const std::string& label) {
    if (!common::email_sender(settings))
        return refuse(label + " requires setting 'sender_email' or legacy setting 'sender'");
    return {};
}

Expected<void, ApiError> validate_webhook(const json::StringMap& settings, const std::string& label) {
    // The required-field rule has already seen a non-blank route.
    if (!common::is_webhook_route(text::trim(*find(settings, "route_name"))))
        return refuse(label +
                      " setting 'route_name' must start with a lowercase letter or digit and then use only "
                      "lowercase letters, digits, '-' or '_'");
    // The delivery kind is checked before deliver_only, so an invalid 'deliver' is reported first.
    auto delivery = webhook_delivery_kind(settings, label);
    if (!delivery) return unexpected(std::move(delivery).error());
    std::optional<bool> deliver_only = common::webhook_deliver_only(settings);
    if (!deliver_only) return refuse(label + " setting 'deliver_only' must be 'true' or 'false' when provided");
    // Example: deliver_only true with deliver 'log' is refused, while deliver_only true with
    // 'telegram' passes this rule.
    if (*deliver_only && *delivery == "log")
        return refuse(label + " setting 'deliver_only' requires 'deliver' to be 'telegram' or 'discord', not 'log'");
    return {};
}

// A mode setting, when present, must trim to the local or the cloud mode; when it is absent, this
// check is skipped. The kind's settings, the model key and the needed secrets are then checked in
// that order.
Expected<void, ApiError> validate_ollama(const json::StringMap& settings, const json::StringMap& secrets) {
    if (const std::string* mode = find(settings, common::ollama_mode_setting)) {
        std::string_view trimmed = text::trim(*mode);
        if (trimmed != common::ollama_local_mode && trimmed != common::ollama_cloud_mode)
            return refuse("llm provider setting 'provider' must be 'ollama' or 'ollama-cloud'");
    }
    const common::LlmProviderKindRow& row = common::kind_row(LlmProviderKind::ollama);
    if (auto ok = require_fields("llm provider", row.settings, {}, settings, secrets); !ok) return ok;
    // The first model key is the model even when blank; the second counts only without it.
    if (!common::first_present_value(settings, row.model_keys.first, row.model_keys.second))
        return refuse("llm provider requires setting 'default'");
    // The needed secret keys are derived from the settings, so they are checked only after the
    // settings have passed.
    return require_fields("llm provider", {}, common::needed_secret_keys(LlmProviderKind::ollama, settings), settings,
                          secrets);
}

// Only enabled gateways of the kind count as forward targets.
bool has_enabled(const SetupDraftRecord& record, GatewayKind kind) {
    for (const auto& g : record.gateways) {
        if (g.enabled && g.kind == kind) return true;
    }
    return false;
}

// This label begins every gateway refusal, e.g. "gateway abc requires secret '...'".
std::string gateway_label(const GatewayDraftStored& gateway) { return "gateway " + gateway.id; }

}  // namespace

// Exposes require_fields with the same order and the same first-failure rule.
Expected<void, ApiError> validate_required_fields(std::string label, const std::vector<std::string_view>& settings_keys,
                                                  const std::vector<std::string_view>& secret_keys,
                                                  const json::StringMap& settings, const json::StringMap& secrets) {
    return require_fields(label, settings_keys, secret_keys, settings, secrets);
}

// Returns the delivery kind as an owned string; it is shared by the webhook rule and the
// cross-platform check below.
Expected<std::string, ApiError> webhook_delivery_kind(const json::StringMap& settings, std::string_view label) {
    if (std::optional<std::string_view> kind = common::webhook_delivery(settings)) return std::string(*kind);
    return refuse(std::string(label) + " setting 'deliver' must be one of 'log', 'telegram', or 'discord'");
}

Expected<void, ApiError> validate_install_bundle(const SetupDraftBundle& bundle) {
    const SetupDraftRecord& record = bundle.record;
    bool any_enabled = false;
    // Only enabled gateways count, so a draft whose gateways are all disabled is refused the same
    // way as one with no gateways.
    for (const auto& g : record.gateways) any_enabled = any_enabled || g.enabled;
    if (!any_enabled) return refuse("enable at least one gateway before starting setup orchestration");
    if (!record.llm_provider) return refuse("an LLM provider must be configured before starting setup orchestration");

    for (const auto& gateway : record.gateways) {
        // Disabled gateways are skipped entirely, so their missing fields never block setup.
        if (!gateway.enabled) continue;
        std::string label = gateway_label(gateway);
        const common::GatewayKindRow& row = common::kind_row(gateway.kind);
        if (auto ok = require_fields(label, row.settings, row.secrets, gateway.settings, secrets_of(bundle, gateway.id));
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
        std::optional<common::WebhookForward> forward = common::webhook_forward(*delivery);
        // Passes when webhook_forward maps the delivery to no platform, or when that platform has
        // an enabled gateway.
        if (!forward || has_enabled(record, forward->platform)) continue;
        if (forward->platform == GatewayKind::telegram)
            return refuse(label +
                          " setting 'deliver' is 'telegram', but no enabled Telegram gateway is staged for "
                          "cross-platform delivery");
        // Reached for every forward platform other than Telegram, and the message names Discord.
        return refuse(label +
                      " setting 'deliver' is 'discord', but no enabled Discord gateway is staged for "
                      "cross-platform delivery");
    }

    // llm_provider was checked to be set above, so this dereference holds.
    const LlmProviderDraftStored& provider = *record.llm_provider;
    const json::StringMap& provider_secrets = bundle.secrets.llm_provider;
    // Ollama has its own rule; every other kind needs its row's settings and the secrets its
    // settings call for.
    if (provider.kind == LlmProviderKind::ollama) return validate_ollama(provider.settings, provider_secrets);
    return require_fields("llm provider", common::kind_row(provider.kind).settings,
                          common::needed_secret_keys(provider.kind, provider.settings), provider.settings,
                          provider_secrets);
}

// Checks nothing: disabled gateways are copied with their flag, and without a provider,
// llm_provider is left at its default.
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
