/*
 * Turns staged provisioning input into the config and environment keys of the managed runtime,
 * then applies them one "config set" command at a time. materialize_managed_runtime_config first
 * returns a not-ready reason when an enabled gateway kind is outside the four managed ones, then
 * requires the runtime binary and a staged LLM provider. managed_runtime_config_entries builds the
 * config keys and managed_runtime_env_entries builds the environment keys; credential values among
 * the latter are scrubbed from failure text through is_secret_runtime_env_key. Webhook
 * subscriptions are written and CLI access refreshed only after every key is set.
 */
#include "zq-provisioner/validation/detail/runtime_config.hpp"

#include <algorithm>
#include <array>

#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/validation/detail/provider.hpp"
#include "zq-provisioner/validation/webhook_subscriptions.hpp"

namespace zq::provisioner {

namespace {

// These are compared with each enabled gateway's kind_name; any other enabled kind makes
// materialization return a reason instead of running.
constexpr std::array<std::string_view, 4> managed_gateway_kinds = {"telegram", "discord", "email", "webhook"};

// Environment keys whose values are credentials; the API version and base URL keys are not listed,
// so their values are not scrubbed.
constexpr std::array<std::string_view, 7> secret_env_keys = {
    "TELEGRAM_BOT_TOKEN", "DISCORD_BOT_TOKEN", "EMAIL_PASSWORD", "OPENAI_API_KEY",
    "OLLAMA_API_KEY",     "AZURE_OPENAI_API_KEY", "GOOGLE_API_KEY",
};

// The separator goes in only once output is non-empty: join({"", "a"}, ", ") gives "a", while
// join({"a", ""}, ", ") gives "a, ".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// A provider value for the environment: trimmed, or empty when missing.
std::string value_or_empty(const zq::json::StringMap& map, std::string_view key) {
    return trimmed_setting(map, key).value_or("");
}

}  // namespace

// Returns nullopt when every enabled kind is managed, including when none is enabled; the
// comparison is exact and case-sensitive.
std::optional<std::string> unsupported_gateway_kinds_reason(std::span<const std::string> enabled_kinds) {
    std::vector<std::string> kinds;
    for (const auto& kind : enabled_kinds)
        if (std::find(managed_gateway_kinds.begin(), managed_gateway_kinds.end(), kind) == managed_gateway_kinds.end())
            kinds.push_back(kind);
    if (kinds.empty()) return std::nullopt;
    sort_unique(kinds);
    std::vector<std::string> sentences;
    for (const auto& kind : kinds)
        sentences.push_back("Gateway kind '" + kind +
                            "' still needs additional managed-runtime wiring beyond the current Telegram, Discord, "
                            "Email, and Webhook path.");
    sort_unique(sentences);
    return "Managed runtime gateway materialization is currently wired for Telegram, Discord, Email, and Webhook "
           "only. The enabled gateway kinds [" +
           join(kinds, ", ") +
           "] can be validated, but they cannot yet be activated through the on-device Velmar gateway. " +
           join(sentences, " ") +
           " Reconfigure the draft to use Telegram, Discord, Email, or Webhook, or wait for a later Phase 3 slice.";
}

// Returns the shared base keys first and the model.* keys after them; the caller applies them in
// this order.
Result<std::vector<RuntimeConfigEntry>> managed_runtime_config_entries(const ProvisioningInput& input,
                                                                       const LlmProviderInput& provider,
                                                                       const ManagedGatewayRuntimeSettings& gateways) {
    // Webhook counts as enabled when platform_gateways finds any webhook gateway in the input.
    const bool webhook_enabled = !platform_gateways(input.gateways, GatewayKind::webhook).empty();
    // Each base key is always written, with an empty string when a value is missing, so every run
    // sets the same keys.
    std::vector<RuntimeConfigEntry> entries{
        {"timezone", input.timezone.value_or("")},
        {"telegram.allowed_chats", gateways.telegram_chat_ids},
        {"discord.allowed_channels", gateways.discord_channel_ids},
        {"platforms.webhook.enabled", webhook_enabled ? "true" : "false"},
        {"platforms.webhook.extra.host", "0.0.0.0"},
        {"platforms.webhook.extra.port", "8644"},
        {"model.api_mode", ""},
    };

    const auto& settings = provider.settings;
    const std::string kind(zq::json::kind_name(provider.kind));
    const common::LlmProviderKindRow& row = common::kind_row(provider.kind);
    std::string runtime_provider;
    Result<std::string> model;
    std::string base_url;
    std::optional<std::string> api_mode;
    // google and open_ai fall back to a default base URL, ollama and open_ai_compatible require
    // base_url, and Azure uses its endpoint.
    switch (provider.kind) {
        case LlmProviderKind::google:
            runtime_provider = "google";
            model = required_model_setting(settings, row.model_keys, kind);
            base_url = base_url_or_default(provider.kind, settings);
            api_mode = "google";
            break;
        case LlmProviderKind::ollama:
        case LlmProviderKind::open_ai_compatible: {
            // ollama shares open_ai_compatible's "custom" path, and its model is required here
            // even though validation treats it as optional.
            runtime_provider = "custom";
            model = required_model_setting(settings, row.model_keys, kind);
            if (!model) return fail(std::move(model).error());
            Result<std::string> base = required_provider_setting(settings, "base_url", kind);
            if (!base) return fail(std::move(base).error());
            base_url = std::move(*base);
            break;
        }
        case LlmProviderKind::open_ai:
            runtime_provider = "openai";
            model = required_model_setting(settings, row.model_keys, kind);
            base_url = base_url_or_default(provider.kind, settings);
            break;
        case LlmProviderKind::azure_open_ai: {
            runtime_provider = "azure-open-ai";
            // The deployment serves as the model and goes through required_provider_setting, so
            // its trailing slashes are stripped.
            model = required_provider_setting(settings, row.model_keys.first, kind);
            if (!model) return fail(std::move(model).error());
            Result<std::string> endpoint = required_provider_setting(settings, "endpoint", kind);
            if (!endpoint) return fail(std::move(endpoint).error());
            base_url = std::move(*endpoint);
            api_mode = "azure-open-ai";
            break;
        }
    }
    // google and open_ai have their missing model caught only here; the other cases have already
    // returned on failure.
    if (!model) return fail(std::move(model).error());
    entries.push_back({"model.provider", runtime_provider});
    entries.push_back({"model.default", std::move(*model)});
    entries.push_back({"model.base_url", std::move(base_url)});
    // Set a second time on purpose: the base entries cleared it for every provider.
    if (api_mode) entries.push_back({"model.api_mode", std::move(*api_mode)});
    return entries;
}

// Always returns all nineteen keys in this order. Provider keys start empty and the switch fills
// only those of the current kind, so the other providers' keys are written empty on each run;
// OPENAI_BASE_URL and CUSTOM_BASE_URL are never filled here.
std::vector<RuntimeConfigEntry> managed_runtime_env_entries(const ManagedGatewayRuntimeSettings& g,
                                                            const LlmProviderInput& provider) {
    std::vector<RuntimeConfigEntry> env{
        {"TELEGRAM_ALLOWED_USERS", g.telegram_allowed_users},
        {"DISCORD_ALLOWED_USERS", g.discord_allowed_users},
        {"TELEGRAM_BOT_TOKEN", g.telegram_bot_token.value_or("")},
        {"DISCORD_BOT_TOKEN", g.discord_bot_token.value_or("")},
        {"EMAIL_ADDRESS", g.email_address.value_or("")},
        {"EMAIL_PASSWORD", g.email_password.value_or("")},
        {"EMAIL_IMAP_HOST", g.email_imap_host.value_or("")},
        {"EMAIL_IMAP_PORT", g.email_imap_port.value_or("")},
        {"EMAIL_SMTP_HOST", g.email_smtp_host.value_or("")},
        {"EMAIL_SMTP_PORT", g.email_smtp_port.value_or("")},
        {"OPENAI_API_KEY", ""},
        {"OLLAMA_API_KEY", ""},
        {"AZURE_OPENAI_API_KEY", ""},
        {"AZURE_OPENAI_API_VERSION", ""},
        {"AZURE_OPENAI_DEPLOYMENT", ""},
        {"AZURE_OPENAI_ENDPOINT", ""},
        {"GOOGLE_API_KEY", ""},
        {"OPENAI_BASE_URL", ""},
        {"CUSTOM_BASE_URL", ""},
    };
    // Replaces the value of the matching key in place; a name not in the list is ignored.
    auto fill = [&](std::string_view key, std::string value) {
        for (auto& e : env)
            if (e.key == key) e.value = std::move(value);
    };
    const std::string api_key = value_or_empty(provider.secrets, common::api_key_secret);
    switch (provider.kind) {
        case LlmProviderKind::google: fill("GOOGLE_API_KEY", api_key); break;
        case LlmProviderKind::ollama:
            // OLLAMA_API_KEY stays empty, even when a key is staged, unless needs_api_key says the
            // settings need one.
            if (common::needs_api_key(provider.kind, provider.settings)) fill("OLLAMA_API_KEY", api_key);
            break;
        case LlmProviderKind::open_ai:
        case LlmProviderKind::open_ai_compatible: fill("OPENAI_API_KEY", api_key); break;
        case LlmProviderKind::azure_open_ai:
            // Azure gets the key under both names; its deployment is read from the literal
            // "deployment" setting, and its endpoint is normalized as in the config keys.
            fill("OPENAI_API_KEY", api_key);
            fill("AZURE_OPENAI_API_KEY", api_key);
            fill("AZURE_OPENAI_API_VERSION", value_or_empty(provider.settings, "api_version"));
            fill("AZURE_OPENAI_DEPLOYMENT", value_or_empty(provider.settings, "deployment"));
            fill("AZURE_OPENAI_ENDPOINT", normalized_base_setting(provider.settings, "endpoint").value_or(""));
            break;
    }
    return env;
}

// Exact, case-sensitive lookup in secret_env_keys.
bool is_secret_runtime_env_key(std::string_view key) {
    return std::find(secret_env_keys.begin(), secret_env_keys.end(), key) != secret_env_keys.end();
}

// Returns a not-ready reason for unmanaged gateway kinds, an error on the first failed step, or an
// empty optional when all is done. Steps stop at the first failure, so keys set before it stay
// set.
StepBodyResult Provisioner::materialize_managed_runtime_config(const ProvisioningInput& input) const {
    std::vector<std::string> enabled_kinds;
    for (const GatewayInput& g : input.gateways)
        if (g.enabled) enabled_kinds.emplace_back(zq::json::kind_name(g.kind));
    // Checked before the binary and the provider, so unsupported gateways are reported even when
    // nothing else is ready.
    if (auto reason = unsupported_gateway_kinds_reason(enabled_kinds)) return std::optional<std::string>(*reason);

    std::optional<fs::path> binary = resolve_runtime_velmar_binary();
    if (!binary)
        return fail_message("Cannot materialize the managed Velmar runtime config before the runtime binary exists.");
    // Read once and reused for every command.
    const EnvOverrides env = runtime_environment();
    if (!input.llm_provider)
        return fail_message("Cannot materialize the managed runtime config before an LLM provider is staged.");
    Result<ManagedGatewayRuntimeSettings> gateways = ManagedGatewayRuntimeSettings::from_input(input.gateways);
    if (!gateways) return fail(std::move(gateways).error());
    Result<std::vector<RuntimeConfigEntry>> config = managed_runtime_config_entries(input, *input.llm_provider, *gateways);
    if (!config) return fail(std::move(config).error());

    // Config entries run without a secret set; none of the keys built for them holds a credential.
    for (const RuntimeConfigEntry& e : *config) {
        Status st = run_runtime_velmar_command(*binary, env, {"config", "set", e.key, e.value},
                                               "Velmar managed config key '" + e.key + "'");
        if (!st) return fail(std::move(st).error());
    }
    // Environment entries carry tokens and keys: their failure text shows the command
    // without its value.
    const std::string bin_text = path_text(*binary);
    for (const RuntimeConfigEntry& e : managed_runtime_env_entries(*gateways, *input.llm_provider)) {
        // A tool that echoes the value on stderr must not carry a credential into the
        // message: it is scrubbed before the output is cut.
        common::SecretSet secret;
        // Keys that are not secret run with an empty set, so their failure text is not scrubbed.
        if (is_secret_runtime_env_key(e.key)) secret.add(e.value);
        Status st = run_runtime_velmar_command(*binary, env, {"config", "set", e.key, e.value},
                                               "Velmar managed env key '" + e.key + "'",
                                               bin_text + " config set " + e.key, secret);
        if (!st) return fail(std::move(st).error());
    }
    // Runs only after every config and env key has been set.
    if (Status st = write_managed_webhook_subscriptions(runtime_anchor(paths), paths.runtime_webhook_subscriptions_path(),
                                                        input.gateways); !st)
        return fail(std::move(st).error());
    if (Status st = refresh_runtime_cli_access(*binary); !st) return fail(std::move(st).error());
    return std::optional<std::string>();
}

}  // namespace zq::provisioner
