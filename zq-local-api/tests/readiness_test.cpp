/*
 * Tests readiness validation and provisioning-input building for a staged setup draft. Each case
 * starts from the ready `Draft`, changes one thing, and compares the text from `verdict` with the
 * expected refusal, so a case also pins which rule wins when several apply: gateway presence
 * before the provider, each gateway's own required fields and setting rules before any
 * cross-gateway delivery check, and every gateway before the provider. Some tests call the helpers
 * `validate_required_fields` and `webhook_delivery_kind` directly. The last two tests check that
 * `build_provisioning_input` copies stored values as they are, without trimming or validating.
 */
#include "zq-local-api/install/detail/readiness.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zq-common/json.hpp"

namespace zq::api {
namespace {

// A draft built by small edits of a ready one: a Telegram gateway and an OpenAI provider.
struct Draft {
    // Record and secrets are edited side by side, because readiness looks up a gateway's secrets
    // by its id in a separate map.
    SetupDraftBundle bundle;

    // Starts from a bundle that passes validation, so a case only needs the one edit that should
    // make it fail.
    Draft() {
        bundle.record.gateways.push_back({"tg", GatewayKind::telegram, true, {{"chat_id", "42"}}});
        bundle.secrets.gateways["tg"] = {{"bot_token", "123:abc"}};
        bundle.record.llm_provider = LlmProviderDraftStored{LlmProviderKind::open_ai, {{"model", "gpt-4o"}}};
        bundle.secrets.llm_provider = {{"api_key", "sk-1"}};
    }

    // An empty `secrets` adds no map entry at all, and it leaves any entry already stored under
    // `id` in place. The builder returns `*this` so calls can be chained on a temporary `Draft()`.
    Draft& gateway(std::string id, GatewayKind kind, json::StringMap settings, json::StringMap secrets = {},
                   bool enabled = true) {
        bundle.record.gateways.push_back({id, kind, enabled, std::move(settings)});
        if (!secrets.empty()) bundle.secrets.gateways[id] = std::move(secrets);
        return *this;
    }
    // Clears both the gateway list and the gateway secrets first, so the default gateway "tg" can
    // neither satisfy nor trip a rule. The secrets map of the new gateway then decides alone.
    Draft& only(std::string id, GatewayKind kind, json::StringMap settings, json::StringMap secrets = {}) {
        bundle.record.gateways.clear();
        bundle.secrets.gateways.clear();
        return gateway(std::move(id), kind, std::move(settings), std::move(secrets));
    }
    // Unlike `gateway`, this always replaces the provider secrets, even with an empty map, so the
    // default `api_key` never carries over to the new kind.
    Draft& provider(LlmProviderKind kind, json::StringMap settings, json::StringMap secrets = {}) {
        bundle.record.llm_provider = LlmProviderDraftStored{kind, std::move(settings)};
        bundle.secrets.llm_provider = std::move(secrets);
        return *this;
    }
    // Clears both halves, so no stray provider secret remains without a provider record.
    Draft& no_provider() {
        bundle.record.llm_provider.reset();
        bundle.secrets.llm_provider.clear();
        return *this;
    }
    // Escape hatch for edits the builders can't express, such as disabling the default gateway or
    // moving its secrets to another id.
    Draft& edit(const std::function<void(SetupDraftBundle&)>& f) {
        f(bundle);
        return *this;
    }
};

// Each refusal must carry status 400, and that is checked inside this helper. The message is
// returned so the table can compare text, and "ok" stands for success.
std::string verdict(const SetupDraftBundle& bundle) {
    auto r = validate_install_bundle(bundle);
    if (r) return "ok";
    EXPECT_EQ(r.error().status, 400u);
    return r.error().message;
}

// Every required email setting is present here, so a case can drop exactly one with `without` and
// see that key named.
const json::StringMap email_settings{{"imap_host", "imap.example.org"},
                                     {"imap_port", "993"},
                                     {"smtp_host", "smtp.example.org"},
                                     {"smtp_port", "587"},
                                     {"sender_email", "pi@example.org"}};
const json::StringMap email_secrets{{"smtp_password", "pw"}};
const json::StringMap hook_secrets{{"secret", "s3"}};

// Takes the map by value and returns the edited copy, so the shared constant maps above are never
// changed.
json::StringMap with(json::StringMap map, std::string key, std::string value) {
    map[std::move(key)] = std::move(value);
    return map;
}
json::StringMap without(json::StringMap map, const std::string& key) {
    map.erase(key);
    return map;
}

// Holds the `Draft` by value, so each row owns its own bundle.
struct Case {
    const char* name;
    Draft draft;
    std::string expected;
};

// Streams the row name into any failure, so a mismatch points at its row even though all rows
// share one test.
void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(verdict(c.draft.bundle), c.expected) << c.name;
}

// The third row fails both rules at once and shows that the gateway rule is reported first. The
// last row shows that disabled gateways are skipped entirely, even with no settings or secrets.
TEST(Readiness, GatewaysAndProviderPresence) {
    const std::string no_gateway = "enable at least one gateway before starting setup orchestration";
    run_table({
        {"ready draft", Draft(), "ok"},
        {"no gateway at all", Draft().edit([](auto& b) { b.record.gateways.clear(); }), no_gateway},
        {"all disabled and no provider: the gateway rule comes first",
         Draft().edit([](auto& b) { b.record.gateways[0].enabled = false; }).no_provider(), no_gateway},
        {"no provider", Draft().no_provider(),
         "an LLM provider must be configured before starting setup orchestration"},
        {"a disabled gateway with missing settings does not block",
         Draft().gateway("off", GatewayKind::discord, {}, {}, false), "ok"},
    });
}

// Required fields are checked in a fixed order for each kind, and only the first missing one is
// named. A value made of whitespace alone counts as missing, including non-ASCII spaces. Keys
// match exactly, and secrets count only under the gateway's own id.
TEST(Readiness, RequiredFieldsByGatewayKind) {
    run_table({
        {"telegram without chat_id", Draft().only("tg", GatewayKind::telegram, {}, {{"bot_token", "t"}}),
         "gateway tg requires setting 'chat_id'"},
        {"telegram with blank chat_id", Draft().only("tg", GatewayKind::telegram, {{"chat_id", " \t"}}, {{"bot_token", "t"}}),
         "gateway tg requires setting 'chat_id'"},
        {"telegram chat_id in Unicode spaces only",
         Draft().only("tg", GatewayKind::telegram, {{"chat_id", "\u00a0\u3000"}}, {{"bot_token", "t"}}),
         "gateway tg requires setting 'chat_id'"},
        {"telegram without bot_token", Draft().only("tg", GatewayKind::telegram, {{"chat_id", "1"}}),
         "gateway tg requires secret 'bot_token'"},
        {"discord without guild_id and channel_id names guild_id",
         Draft().only("dc", GatewayKind::discord, {}, {{"bot_token", "t"}}), "gateway dc requires setting 'guild_id'"},
        {"discord without channel_id",
         Draft().only("dc", GatewayKind::discord, {{"guild_id", "g"}}, {{"bot_token", "t"}}),
         "gateway dc requires setting 'channel_id'"},
        {"discord with both settings but no bot_token",
         Draft().only("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}}),
         "gateway dc requires secret 'bot_token'"},
        {"email order imap_host first", Draft().only("m", GatewayKind::email, {}, email_secrets),
         "gateway m requires setting 'imap_host'"},
        {"email without smtp_port", Draft().only("m", GatewayKind::email, without(email_settings, "smtp_port"), email_secrets),
         "gateway m requires setting 'smtp_port'"},
        {"email without password", Draft().only("m", GatewayKind::email, email_settings),
         "gateway m requires secret 'smtp_password'"},
        {"webhook without route", Draft().only("h", GatewayKind::webhook, {}, hook_secrets),
         "gateway h requires setting 'route_name'"},
        {"webhook without secret", Draft().only("h", GatewayKind::webhook, {{"route_name", "alerts"}}),
         "gateway h requires secret 'secret'"},
        {"secrets of another id do not count",
         Draft().edit([](auto& b) { b.secrets.gateways["other"] = b.secrets.gateways["tg"]; b.secrets.gateways.erase("tg"); }),
         "gateway tg requires secret 'bot_token'"},
        {"keys are case-sensitive", Draft().only("tg", GatewayKind::telegram, {{"Chat_Id", "1"}}, {{"bot_token", "t"}}),
         "gateway tg requires setting 'chat_id'"},
        {"the label carries the id as stored",
         Draft().only("Tg.Main_1", GatewayKind::telegram, {{"chat_id", "1"}}), "gateway Tg.Main_1 requires secret 'bot_token'"},
    });
}

// An email gateway needs a non-blank `sender_email`, or else a non-blank legacy `sender`. When
// `sender_email` is present but blank, the legacy key is not consulted.
TEST(Readiness, EmailSender) {
    const std::string refused = "gateway m requires setting 'sender_email' or legacy setting 'sender'";
    // `only` keeps this gateway alone, so the default telegram gateway can't affect the result.
    auto email = [](json::StringMap settings) { return Draft().only("m", GatewayKind::email, settings, email_secrets); };
    // Every email setting except `sender_email`; the rows then add the legacy key or a blank value
    // to it.
    auto base = without(email_settings, "sender_email");
    run_table({
        {"sender_email", email(email_settings), "ok"},
        {"legacy sender only", email(with(base, "sender", "pi@example.org")), "ok"},
        {"neither", email(base), refused},
        {"blank legacy sender", email(with(base, "sender", "  ")), refused},
        {"blank sender_email wins over a legacy sender",
         email(with(with(base, "sender_email", "   "), "sender", "pi@example.org")), refused},
    });
}

// Checks route-name shape, the `deliver` value and the `deliver_only` flag. Values are trimmed
// first, but matching is case-sensitive, so "Telegram" and "True" are refused.
TEST(Readiness, WebhookRules) {
    const std::string route =
        "gateway h setting 'route_name' must start with a lowercase letter or digit and then use only lowercase "
        "letters, digits, '-' or '_'";
    const std::string deliver = "gateway h setting 'deliver' must be one of 'log', 'telegram', or 'discord'";
    const std::string flag = "gateway h setting 'deliver_only' must be 'true' or 'false' when provided";
    const std::string flag_log = "gateway h setting 'deliver_only' requires 'deliver' to be 'telegram' or 'discord', not 'log'";
    // `emplace` leaves a row's own `route_name` in place and supplies "alerts" only when the row
    // has none. The webhook is added next to the default telegram gateway, so delivery to telegram
    // finds an enabled target.
    auto hook = [](json::StringMap settings) {
        settings.emplace("route_name", "alerts");
        return Draft().gateway("h", GatewayKind::webhook, std::move(settings), hook_secrets);
    };
    // Compare the blank rules: a blank `deliver` means log and a blank `deliver_only` means false,
    // but `deliver_only` "true" needs a non-log target. An absent `deliver` therefore refuses
    // "true".
    run_table({
        {"plain route", hook({}), "ok"},
        {"upper-case letter", hook({{"route_name", "Alerts"}}), route},
        {"dot", hook({{"route_name", "a.b"}}), route},
        {"leading underscore", hook({{"route_name", "_x"}}), route},
        {"leading dash", hook({{"route_name", "-x"}}), route},
        {"non-ASCII letter", hook({{"route_name", "caf\u00e9"}}), route},
        {"inner space", hook({{"route_name", "a b"}}), route},
        {"surrounding spaces are trimmed", hook({{"route_name", "  alerts-1 \u2003"}}), "ok"},
        {"digit start, dash and underscore", hook({{"route_name", "1a_b-c"}}), "ok"},
        {"deliver absent is log", hook({{"deliver_only", "false"}}), "ok"},
        {"deliver blank is log", hook({{"deliver", " "}}), "ok"},
        {"deliver log", hook({{"deliver", " log "}}), "ok"},
        {"deliver Telegram with a capital", hook({{"deliver", "Telegram"}}), deliver},
        {"deliver unknown", hook({{"deliver", "slack"}}), deliver},
        {"deliver_only yes", hook({{"deliver", "telegram"}, {"deliver_only", "yes"}}), flag},
        {"deliver_only True", hook({{"deliver", "telegram"}, {"deliver_only", "True"}}), flag},
        {"deliver_only blank counts as false", hook({{"deliver_only", "  "}}), "ok"},
        {"deliver_only true with deliver absent", hook({{"deliver_only", "true"}}), flag_log},
        {"deliver_only true with deliver log", hook({{"deliver", "log"}, {"deliver_only", " true "}}), flag_log},
        {"deliver_only true to the staged Telegram gateway", hook({{"deliver", "telegram"}, {"deliver_only", "true"}}), "ok"},
        {"the route rule comes before the delivery rule", hook({{"route_name", "A"}, {"deliver", "x"}}), route},
    });
}

// A `deliver` target counts only if an enabled gateway of that kind exists anywhere in the list,
// even after the webhook. That check runs only after every gateway has passed its own rules, which
// the second row shows with a later, incomplete email gateway.
TEST(Readiness, CrossPlatformDelivery) {
    const std::string no_discord =
        "gateway h setting 'deliver' is 'discord', but no enabled Discord gateway is staged for cross-platform delivery";
    const std::string no_telegram =
        "gateway h setting 'deliver' is 'telegram', but no enabled Telegram gateway is staged for cross-platform "
        "delivery";
    const json::StringMap to_discord{{"route_name", "alerts"}, {"deliver", "discord"}};
    const json::StringMap to_telegram{{"route_name", "alerts"}, {"deliver", "telegram"}};
    const json::StringMap discord_settings{{"guild_id", "g"}, {"channel_id", "c"}};
    run_table({
        {"discord target missing", Draft().gateway("h", GatewayKind::webhook, to_discord, hook_secrets), no_discord},
        {"a later gateway's own rule comes first (every gateway's own rules before any delivery target)",
         Draft().gateway("h", GatewayKind::webhook, to_discord, hook_secrets).gateway("m", GatewayKind::email, {}, email_secrets),
         "gateway m requires setting 'imap_host'"},
        {"discord target staged later in the list",
         Draft()
             .gateway("h", GatewayKind::webhook, to_discord, hook_secrets)
             .gateway("dc", GatewayKind::discord, discord_settings, {{"bot_token", "t"}}),
         "ok"},
        {"a disabled discord gateway does not count",
         Draft()
             .gateway("h", GatewayKind::webhook, to_discord, hook_secrets)
             .gateway("dc", GatewayKind::discord, discord_settings, {{"bot_token", "t"}}, false),
         no_discord},
        {"a disabled telegram gateway does not satisfy deliver telegram",
         Draft()
             .edit([](auto& b) { b.record.gateways[0].enabled = false; })
             .gateway("h", GatewayKind::webhook, to_telegram, hook_secrets),
         no_telegram},
        {"a disabled webhook takes part in no rule",
         Draft().gateway("h", GatewayKind::webhook, to_discord, {}, false), "ok"},
    });
}

// Required fields for the hosted provider kinds, in their order. The last row breaks both the
// provider and the gateway, and the gateway error is the one reported.
TEST(Readiness, HostedProviders) {
    using K = LlmProviderKind;
    run_table({
        {"open-ai needs model", Draft().provider(K::open_ai, {}, {{"api_key", "k"}}), "llm provider requires setting 'model'"},
        {"open-ai needs api_key", Draft().provider(K::open_ai, {{"model", "m"}}), "llm provider requires secret 'api_key'"},
        {"open-ai needs no base_url", Draft().provider(K::open_ai, {{"model", "m"}}, {{"api_key", "k"}}), "ok"},
        {"google needs model", Draft().provider(K::google, {}, {{"api_key", "k"}}), "llm provider requires setting 'model'"},
        {"google needs api_key", Draft().provider(K::google, {{"model", "m"}}, {{"api_key", " "}}),
         "llm provider requires secret 'api_key'"},
        {"google ready", Draft().provider(K::google, {{"model", "m"}}, {{"api_key", "k"}}), "ok"},
        // The install steps would take "default" for the model; readiness asks for "model" itself.
        {"default does not stand in for model",
         Draft().provider(K::open_ai, {{"default", "gpt-4o"}}, {{"api_key", "k"}}), "llm provider requires setting 'model'"},
        {"azure order endpoint first", Draft().provider(K::azure_open_ai, {}, {{"api_key", "k"}}),
         "llm provider requires setting 'endpoint'"},
        {"azure needs api_version",
         Draft().provider(K::azure_open_ai, {{"endpoint", "https://x"}, {"deployment", "d"}}, {{"api_key", "k"}}),
         "llm provider requires setting 'api_version'"},
        {"azure ready",
         Draft().provider(K::azure_open_ai, {{"endpoint", "https://x"}, {"deployment", "d"}, {"api_version", "v"}},
                          {{"api_key", "k"}}),
         "ok"},
        {"compatible needs base_url", Draft().provider(K::open_ai_compatible, {{"model", "m"}}),
         "llm provider requires setting 'base_url'"},
        {"compatible needs model", Draft().provider(K::open_ai_compatible, {{"base_url", "http://x"}}),
         "llm provider requires setting 'model'"},
        {"compatible needs no secret", Draft().provider(K::open_ai_compatible, {{"base_url", "http://x"}, {"model", "m"}}),
         "ok"},
        {"the provider comes after every gateway",
         Draft().provider(K::open_ai, {}).only("tg", GatewayKind::telegram, {}), "gateway tg requires setting 'chat_id'"},
    });
}

// Ollama's optional `provider` mode: an absent key passes, but a blank one is refused, unlike the
// blank webhook `deliver`. Its model setting is `default`, with `model` accepted only when
// `default` is absent. Cloud mode adds the `api_key` secret, checked after `base_url` and the
// model.
TEST(Readiness, Ollama) {
    using K = LlmProviderKind;
    const std::string mode = "llm provider setting 'provider' must be 'ollama' or 'ollama-cloud'";
    // A complete local setup with no mode key; the rows add or blank single keys with `with`.
    const json::StringMap local{{"base_url", "http://127.0.0.1:11434"}, {"model", "llama3"}};
    run_table({
        {"no provider key passes the mode rule", Draft().provider(K::ollama, local), "ok"},
        {"mode ollama needs no secret", Draft().provider(K::ollama, with(local, "provider", "ollama")), "ok"},
        {"mode blank", Draft().provider(K::ollama, with(local, "provider", " ")), mode},
        {"mode with a capital", Draft().provider(K::ollama, with(local, "provider", "Ollama")), mode},
        {"mode unknown", Draft().provider(K::ollama, with(local, "provider", "llama")), mode},
        {"no settings at all", Draft().provider(K::ollama, {}), "llm provider requires setting 'base_url'"},
        {"blank base_url", Draft().provider(K::ollama, with(local, "base_url", "")), "llm provider requires setting 'base_url'"},
        {"no model", Draft().provider(K::ollama, {{"base_url", "http://x"}}), "llm provider requires setting 'default'"},
        {"default instead of model", Draft().provider(K::ollama, {{"base_url", "http://x"}, {"default", "llama3"}}), "ok"},
        {"blank default is refused although model is set", Draft().provider(K::ollama, with(local, "default", " ")),
         "llm provider requires setting 'default'"},
        {"cloud without api_key", Draft().provider(K::ollama, with(local, "provider", " ollama-cloud ")),
         "llm provider requires secret 'api_key'"},
        {"cloud checks base_url before the secret",
         Draft().provider(K::ollama, {{"provider", "ollama-cloud"}, {"model", "m"}}), "llm provider requires setting 'base_url'"},
        {"cloud checks the model before the secret",
         Draft().provider(K::ollama, {{"provider", "ollama-cloud"}, {"base_url", "https://ollama.com"}}),
         "llm provider requires setting 'default'"},
        {"cloud with api_key", Draft().provider(K::ollama, with(local, "provider", "ollama-cloud"), {{"api_key", "k"}}), "ok"},
    });
}

// The arguments are the label, the required setting keys, the required secret keys, the settings
// map and the secrets map. Settings are checked before secrets, and the first missing key ends the
// check.
TEST(Readiness, RequiredFieldsReportsTheFirstMissingOnly) {
    // "a" is missing and so is the secret "s", but only "a" is named.
    auto r = validate_required_fields("gateway x", {"a", "b"}, {"s"}, {{"b", "1"}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::bad_request("gateway x requires setting 'a'"));
    // Both settings are present, so "s" is named even though "t" is supplied.
    r = validate_required_fields("gateway x", {"a", "b"}, {"s", "t"}, {{"a", "1"}, {"b", "2"}}, {{"t", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::bad_request("gateway x requires secret 's'"));
    // With nothing required, even empty maps pass.
    EXPECT_TRUE(validate_required_fields("llm provider", {}, {}, {}, {}));
}

// Trims `deliver` of any whitespace, including a lone Unicode separator and a trailing newline. An
// absent or blank value becomes "log", and other values must match "telegram" or "discord"
// exactly.
TEST(Readiness, WebhookDeliveryKind) {
    struct Row {
        const char* deliver;  // nullptr: absent
        std::string expected;
    };
    const std::string refused = "gateway w setting 'deliver' must be one of 'log', 'telegram', or 'discord'";
    for (const Row& row : std::vector<Row>{{nullptr, "log"},
                                           {"", "log"},
                                           {"\u2028", "log"},
                                           {"log", "log"},
                                           {" telegram", "telegram"},
                                           {"discord\n", "discord"},
                                           {"DISCORD", refused},
                                           {"tele gram", refused}}) {
        json::StringMap settings;
        // A null `deliver` in the row leaves the key out of the map, so the absent and
        // empty-string cases stay distinct.
        if (row.deliver) settings["deliver"] = row.deliver;
        auto kind = webhook_delivery_kind(settings, "gateway w");
        // One comparison covers both outcomes: the kind on success and the message on refusal.
        EXPECT_EQ(kind ? *kind : kind.error().message, row.expected) << (row.deliver ? row.deliver : "(absent)");
        if (!kind) {
            EXPECT_EQ(kind.error().status, 400u);
        }
    }
}

// Nothing is validated or trimmed here: the disabled webhook keeps its bad route, the email
// gateway with no settings is copied, and the gateway with no secrets entry gets `{}`. Secrets
// under "stale", an id that has no gateway, don't appear in the output. The gateway order is kept.
TEST(ProvisioningInput, KeepsEverythingAsStored) {
    SetupDraftBundle bundle;
    bundle.record.device_name = " Pi ";
    bundle.record.gateways.push_back({"tg", GatewayKind::telegram, true, {{"chat_id", " 42 "}}});
    bundle.record.gateways.push_back({"off", GatewayKind::webhook, false, {{"route_name", "Bad.Route"}}});
    bundle.record.gateways.push_back({"bare", GatewayKind::email, true, {}});
    bundle.secrets.gateways["tg"] = {{"bot_token", " tok "}};
    bundle.secrets.gateways["stale"] = {{"x", "y"}};
    bundle.record.llm_provider = LlmProviderDraftStored{LlmProviderKind::azure_open_ai, {{"endpoint", "e "}}};
    bundle.secrets.llm_provider = {{"api_key", " k"}};

    // The expected JSON shows the kind names written in kebab case, such as "azure-open-ai", and
    // an unset timezone written as null.
    provisioner::ProvisioningInput input = build_provisioning_input(bundle);
    EXPECT_EQ(json::write_compact(input),
              R"({"device_name":" Pi ","timezone":null,"gateways":[)"
              R"({"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":" 42 "},"secrets":{"bot_token":" tok "}},)"
              R"({"id":"off","kind":"webhook","enabled":false,"settings":{"route_name":"Bad.Route"},"secrets":{}},)"
              R"({"id":"bare","kind":"email","enabled":true,"settings":{},"secrets":{}}],)"
              R"("llm_provider":{"kind":"azure-open-ai","settings":{"endpoint":"e "},"secrets":{"api_key":" k"}}})");
}

// Provider secrets with no provider record are dropped, because `llm_provider` stays empty.
TEST(ProvisioningInput, NoProviderIsNone) {
    SetupDraftBundle bundle;
    bundle.record.timezone = "Europe/Oslo";
    bundle.secrets.llm_provider = {{"api_key", "orphan"}};
    provisioner::ProvisioningInput input = build_provisioning_input(bundle);
    EXPECT_FALSE(input.llm_provider.has_value());
    EXPECT_EQ(input.timezone, "Europe/Oslo");
    EXPECT_FALSE(input.device_name.has_value());
    EXPECT_TRUE(input.gateways.empty());
}

}  // namespace
}  // namespace zq::api
