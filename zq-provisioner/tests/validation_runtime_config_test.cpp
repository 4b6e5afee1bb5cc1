/*
 * Tests materialize_managed_runtime_config by replacing the runtime binary with a shell script.
 * The script appends each call's VELMAR_HOME and four arguments to a log. It exits 1 with
 * "rejected <value>" on stderr when a fail-<key> file exists in the temporary root. calls() reads
 * that log back as key/value entries, and the tests compare them with lists built from base7, a
 * provider block and env_with, so the expected order is the seven base keys, then the provider's
 * model keys, then all 19 env keys. Other tests cover the checks that stop the step before any
 * call, the halt at the first failing call, how values are kept out of error text, the webhook
 * subscriptions file, and a run against the simulated runtime under sim/.
 */
#include "zq-provisioner/validation/detail/runtime_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "tests/support/secret_leaks.hpp"

namespace zq::provisioner {
namespace {

using testing::TempDir;
using zq::json::StringMap;

using Entries = std::vector<RuntimeConfigEntry>;

// The 19 environment keys, in the order they are set.
const std::vector<std::string> env_keys = {
    "TELEGRAM_ALLOWED_USERS", "DISCORD_ALLOWED_USERS",   "TELEGRAM_BOT_TOKEN",      "DISCORD_BOT_TOKEN",
    "EMAIL_ADDRESS",          "EMAIL_PASSWORD",          "EMAIL_IMAP_HOST",         "EMAIL_IMAP_PORT",
    "EMAIL_SMTP_HOST",        "EMAIL_SMTP_PORT",         "OPENAI_API_KEY",          "OLLAMA_API_KEY",
    "AZURE_OPENAI_API_KEY",   "AZURE_OPENAI_API_VERSION", "AZURE_OPENAI_DEPLOYMENT", "AZURE_OPENAI_ENDPOINT",
    "GOOGLE_API_KEY",         "OPENAI_BASE_URL",         "CUSTOM_BASE_URL",
};

// Yields one entry per key of env_keys, in that order, so every env key is set even when empty,
// and keys of filled that are not in env_keys are dropped. For example, {{"GOOGLE_API_KEY", "gk"}}
// gives 19 entries whose only non-empty value is the 17th.
Entries env_with(std::map<std::string, std::string> filled) {
    Entries out;
    for (const auto& key : env_keys) out.push_back({key, filled.count(key) ? filled.at(key) : ""});
    return out;
}

// The seven keys every successful run writes first. model.api_mode is always empty here, so
// providers with an api mode (google, azure) expect it a second time later in the list with the
// real value. Host and port are fixed; only the enabled flag varies.
Entries base7(std::string timezone, std::string chats, std::string channels, bool webhook) {
    return {{"timezone", std::move(timezone)},
            {"telegram.allowed_chats", std::move(chats)},
            {"discord.allowed_channels", std::move(channels)},
            {"platforms.webhook.enabled", webhook ? "true" : "false"},
            {"platforms.webhook.extra.host", "0.0.0.0"},
            {"platforms.webhook.extra.port", "8644"},
            {"model.api_mode", ""}};
}

// a is taken by value so the caller's list is untouched; b is appended after it, keeping both
// orders.
Entries concat(Entries a, const Entries& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gateways are enabled unless told otherwise; SubscriptionsFileFollowsTheWebhooks switches one off
// afterwards through the input instead.
GatewayInput gateway(std::string id, GatewayKind kind, StringMap settings, StringMap secrets = {}, bool enabled = true) {
    return GatewayInput{std::move(id), kind, enabled, std::move(settings), std::move(secrets)};
}

LlmProviderInput provider(LlmProviderKind kind, StringMap settings, StringMap secrets = {}) {
    return LlmProviderInput{kind, std::move(settings), std::move(secrets)};
}

// A provisioner on a temporary root with a stand-in runtime binary that logs every call
// (VELMAR_HOME and the four arguments) and fails for a key when a file names it.
class RuntimeConfigStep : public ::testing::Test {
protected:
    // Runs after the members are built, so p already has its paths; the script goes to the first
    // runtime binary candidate, the path the step checks for the runtime.
    void SetUp() override {
        ::unsetenv("TAVO_VELMAR_CLI_GROUP");
        binary = p.paths.runtime_binary_candidates()[0];
        // The step passes config, set, key and value, so $3 picks the fail-<key> file and $4 is
        // echoed on stderr. The call is logged before the failure check, so even a failing call
        // appears in calls().
        testing::write_script(binary, "printf '%s\\t%s\\t%s\\t%s\\t%s\\n' \"$VELMAR_HOME\" \"$1\" \"$2\" \"$3\" \"$4\" >> '" +
                                          log_path().string() + "'\n"
                                          "if [ -f '" + (dir / "fail-").string() + "'\"$3\" ]; then "
                                          "echo \"rejected $4\" >&2; exit 1; fi\n"
                                          "exit 0");
    }

    // Shared by the script and calls(); the file exists only after the binary has run at least
    // once, which ChecksBeforeAnyCall relies on.
    fs::path log_path() const { return dir / "calls.log"; }
    // An empty marker is enough, since the script only tests whether fail-<key> exists.
    void fail_key(const std::string& key) { testing::write_file(dir / ("fail-" + key), ""); }

    // Every "config set" call, in order; each must have run with the runtime's VELMAR_HOME.
    Entries calls() const {
        Entries out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            // std::getline yields no field after a trailing tab, so a call with an empty value
            // gives only four fields; padding to five makes f[4] read as that empty value.
            std::vector<std::string> f;
            std::stringstream ss(line);
            std::string field;
            while (std::getline(ss, field, '\t')) f.push_back(field);
            while (f.size() < 5) f.emplace_back();
            // These checks run on every call of calls(): each logged call must have had
            // VELMAR_HOME set to the runtime data dir and begin with "config set".
            EXPECT_EQ(f[0], p.paths.runtime_data_dir.string());
            EXPECT_EQ(f[1], "config");
            EXPECT_EQ(f[2], "set");
            out.push_back({f[3], f[4]});
        }
        return out;
    }

    // Declared before p so the temporary root exists when p's paths are built from it, since
    // members are initialized in declaration order.
    TempDir dir;
    Provisioner p{ProvisionerPaths(dir / "setup" / "phase3"), ProvisionerConfig{}};
    // Set in SetUp; tests that rewrite or remove it act on the very path the step looks for.
    fs::path binary;
};

// Kinds are deduplicated and sorted in the message, so slack given twice and matrix given after it
// come out as [matrix, slack], each with its own sentence. The four managed kinds and an empty
// list give no reason.
TEST(RuntimeConfigEntries, UnsupportedGatewayKindsBlockWithBothSentences) {
    std::vector<std::string> kinds{"slack", "telegram", "matrix", "slack", "webhook"};
    EXPECT_EQ(unsupported_gateway_kinds_reason(kinds),
              "Managed runtime gateway materialization is currently wired for Telegram, Discord, Email, and Webhook "
              "only. The enabled gateway kinds [matrix, slack] can be validated, but they cannot yet be activated "
              "through the on-device Velmar gateway. Gateway kind 'matrix' still needs additional managed-runtime "
              "wiring beyond the current Telegram, Discord, Email, and Webhook path. Gateway kind 'slack' still needs "
              "additional managed-runtime wiring beyond the current Telegram, Discord, Email, and Webhook path. "
              "Reconfigure the draft to use Telegram, Discord, Email, or Webhook, or wait for a later Phase 3 slice.");
    std::vector<std::string> managed{"telegram", "discord", "email", "webhook"};
    EXPECT_EQ(unsupported_gateway_kinds_reason(managed), std::nullopt);
    EXPECT_EQ(unsupported_gateway_kinds_reason({}), std::nullopt);
}

// The whole call list, for each provider kind and the gateway mixes that matter.
TEST_F(RuntimeConfigStep, CallListPerProviderAndGatewayMix) {
    // The token carries spaces and allowed_users is unsorted; the expected entries show trimming
    // and sorting, e.g. "zed, amy" becomes "amy,zed".
    const GatewayInput telegram =
        gateway("tg", GatewayKind::telegram, {{"chat_id", "200"}, {"allowed_users", "zed, amy"}}, {{"bot_token", " tg-tok "}});
    // Its token differs only by whitespace, so after trimming both telegram gateways share one
    // unique token and pass the one-token-per-platform check. Its chat_id " 100 " joins 200 as
    // "100,200".
    const GatewayInput telegram_same_token =
        gateway("tg2", GatewayKind::telegram, {{"chat_id", " 100 "}}, {{"bot_token", "tg-tok"}});
    // Here allowed_users is newline-separated: "bob\nal" is expected as "al,bob". guild_id shows
    // up in no expected call.
    const GatewayInput discord = gateway("dc", GatewayKind::discord,
                                         {{"channel_id", "555"}, {"guild_id", "1"}, {"allowed_users", "bob\nal"}},
                                         {{"bot_token", "dc-tok"}});
    // smtp_password is expected as EMAIL_PASSWORD; the other settings map onto the matching
    // EMAIL_* keys.
    const GatewayInput email = gateway("em", GatewayKind::email,
                                       {{"sender_email", "me@x.test"}, {"imap_host", "imap.x"}, {"imap_port", "993"},
                                        {"smtp_host", "smtp.x"}, {"smtp_port", "587"}},
                                       {{"smtp_password", "pw"}});
    // A webhook's deliver target adds no call beyond platforms.webhook.enabled=true; chats and
    // channels come only from the telegram and discord gateways.
    const GatewayInput hook_to_telegram =
        gateway("hk", GatewayKind::webhook, {{"route_name", "orders"}, {"deliver", "telegram"}}, {{"secret", "hs"}});
    const GatewayInput hook_to_discord =
        gateway("hd", GatewayKind::webhook, {{"route_name", "alerts"}, {"deliver", "discord"}}, {{"secret", "hs"}});

    // Each want is the complete ordered call list: base7, then the provider's model.* keys, then
    // env_with.
    struct Case {
        const char* name;
        ProvisioningInput input;
        // Rules the cases pin down: a base_url of only slashes counts as empty, so google falls
        // back to its default URL. Ollama uses default unless it is blank, then model. Trailing
        // slashes are stripped. Ollama's key reaches OLLAMA_API_KEY only with provider
        // ollama-cloud. Ollama and open-ai-compatible both become "custom". Azure's key fills both
        // OPENAI_API_KEY and AZURE_OPENAI_API_KEY, and its deployment becomes model.default.
        Entries want;
    } cases[] = {
        {"google, slashes-only base, two telegram gateways with one token",
         {"pi", "Europe/Berlin", {telegram, telegram_same_token},
          provider(LlmProviderKind::google, {{"base_url", "///"}, {"model", " gemini "}}, {{"api_key", "gk"}})},
         concat(concat(base7("Europe/Berlin", "100,200", "", false),
                       {{"model.provider", "google"},
                        {"model.default", "gemini"},
                        {"model.base_url", "https://generativelanguage.googleapis.com/v1beta"},
                        {"model.api_mode", "google"}}),
                env_with({{"TELEGRAM_ALLOWED_USERS", "amy,zed"}, {"TELEGRAM_BOT_TOKEN", "tg-tok"}, {"GOOGLE_API_KEY", "gk"}}))},
        {"ollama local with a staged key, model from 'model'",
         {std::nullopt, std::nullopt, {discord},
          provider(LlmProviderKind::ollama, {{"base_url", "http://pi:11434/v1/"}, {"default", " "}, {"model", "llama3"}},
                   {{"api_key", "unused"}})},
         concat(concat(base7("", "", "555", false),
                       {{"model.provider", "custom"}, {"model.default", "llama3"}, {"model.base_url", "http://pi:11434/v1"}}),
                env_with({{"DISCORD_ALLOWED_USERS", "al,bob"}, {"DISCORD_BOT_TOKEN", "dc-tok"}}))},
        {"ollama cloud",
         {std::nullopt, "UTC", {},
          provider(LlmProviderKind::ollama, {{"base_url", "https://o.test"}, {"provider", "ollama-cloud"}, {"default", "m"}},
                   {{"api_key", " ok "}})},
         concat(concat(base7("UTC", "", "", false),
                       {{"model.provider", "custom"}, {"model.default", "m"}, {"model.base_url", "https://o.test"}}),
                env_with({{"OLLAMA_API_KEY", "ok"}}))},
        {"open-ai default base, webhook and email only",
         {std::nullopt, "UTC", {email, gateway("hl", GatewayKind::webhook, {{"route_name", "r"}}, {{"secret", "s"}})},
          provider(LlmProviderKind::open_ai, {{"default", "gpt-4o"}}, {{"api_key", "sk"}})},
         concat(concat(base7("UTC", "", "", true),
                       {{"model.provider", "openai"}, {"model.default", "gpt-4o"}, {"model.base_url", "https://api.openai.com/v1"}}),
                env_with({{"EMAIL_ADDRESS", "me@x.test"},
                          {"EMAIL_PASSWORD", "pw"},
                          {"EMAIL_IMAP_HOST", "imap.x"},
                          {"EMAIL_IMAP_PORT", "993"},
                          {"EMAIL_SMTP_HOST", "smtp.x"},
                          {"EMAIL_SMTP_PORT", "587"},
                          {"OPENAI_API_KEY", "sk"}}))},
        {"azure, endpoint with a trailing slash, webhook delivering to telegram",
         {std::nullopt, "UTC", {telegram, hook_to_telegram},
          provider(LlmProviderKind::azure_open_ai,
                   {{"endpoint", " https://r.openai.azure.com// "}, {"deployment", "gpt4"}, {"api_version", " 2024-02-01 "}},
                   {{"api_key", "az"}})},
         concat(concat(base7("UTC", "200", "", true),
                       {{"model.provider", "azure-open-ai"},
                        {"model.default", "gpt4"},
                        {"model.base_url", "https://r.openai.azure.com"},
                        {"model.api_mode", "azure-open-ai"}}),
                env_with({{"TELEGRAM_ALLOWED_USERS", "amy,zed"},
                          {"TELEGRAM_BOT_TOKEN", "tg-tok"},
                          {"OPENAI_API_KEY", "az"},
                          {"AZURE_OPENAI_API_KEY", "az"},
                          {"AZURE_OPENAI_API_VERSION", "2024-02-01"},
                          {"AZURE_OPENAI_DEPLOYMENT", "gpt4"},
                          {"AZURE_OPENAI_ENDPOINT", "https://r.openai.azure.com"}}))},
        {"open-ai-compatible without a key, webhook delivering to discord",
         {std::nullopt, "UTC", {discord, hook_to_discord},
          provider(LlmProviderKind::open_ai_compatible, {{"base_url", "http://lm/v1"}, {"model", "q"}})},
         concat(concat(base7("UTC", "", "555", true),
                       {{"model.provider", "custom"}, {"model.default", "q"}, {"model.base_url", "http://lm/v1"}}),
                env_with({{"DISCORD_ALLOWED_USERS", "al,bob"}, {"DISCORD_BOT_TOKEN", "dc-tok"}}))},
    };
    // The log is removed before each case so calls() sees only that run, while the same
    // provisioner is reused across cases.
    for (const auto& c : cases) {
        fs::remove(log_path());
        auto r = p.materialize_managed_runtime_config(c.input);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        // The outer result holds an error only when the step fails; for each of these cases its
        // inner optional must also be empty.
        EXPECT_FALSE(r->has_value()) << c.name;
        EXPECT_EQ(calls(), c.want) << c.name;
        EXPECT_EQ(calls().size(), c.want.size()) << c.name;
    }
}

TEST_F(RuntimeConfigStep, SubscriptionsFileFollowsTheWebhooks) {
    ProvisioningInput input{std::nullopt, "UTC",
                            {gateway("dc", GatewayKind::discord, {{"channel_id", "555"}}),
                             gateway("hook-1", GatewayKind::webhook, {{"route_name", "orders"}, {"deliver", "discord"}},
                                     {{"secret", "hs"}})},
                            provider(LlmProviderKind::open_ai, {{"model", "m"}}, {{"api_key", "sk"}})};
    ASSERT_TRUE(p.materialize_managed_runtime_config(input).has_value());
    fs::path file = p.paths.runtime_webhook_subscriptions_path();
    std::string text = testing::read_file(file);
    // The search string matches exact indentation too, so a change in the file's JSON layout fails
    // here.
    EXPECT_NE(text.find("\"deliver_extra\": {\n      \"chat_id\": \"555\"\n    }"), std::string::npos) << text;
    EXPECT_EQ(testing::mode_of(file), 0640u);

    // The gateway stays in the input, only disabled, so the file's removal follows from the
    // enabled flag alone.
    input.gateways[1].enabled = false;
    ASSERT_TRUE(p.materialize_managed_runtime_config(input).has_value());
    EXPECT_FALSE(fs::exists(file));
}

// Every case must fail with its message and leave no log file, so all of these checks run before
// the first call of the binary. The log is never removed between cases because none should create
// it.
TEST_F(RuntimeConfigStep, ChecksBeforeAnyCall) {
    const auto good_provider = provider(LlmProviderKind::open_ai, {{"model", "m"}}, {{"api_key", "sk"}});
    struct Case {
        ProvisioningInput input;
        // The two different telegram tokens break the one-unique-token rule. Blank values count as
        // missing: " " for ollama's model and "//" for base_url.
        std::string error;
    } cases[] = {
        {{std::nullopt, "UTC", {}, std::nullopt},
         "Cannot materialize the managed runtime config before an LLM provider is staged."},
        {{std::nullopt, "UTC",
          {gateway("a", GatewayKind::telegram, {}, {{"bot_token", "one"}}),
           gateway("b", GatewayKind::telegram, {}, {{"bot_token", "two"}})},
          good_provider},
         "Managed runtime materialization currently supports at most one unique bot_token secret per gateway platform."},
        {{std::nullopt, "UTC", {}, provider(LlmProviderKind::ollama, {{"base_url", "http://h"}, {"default", ""}, {"model", " "}})},
         "ollama runtime materialization requires a non-empty model setting"},
        {{std::nullopt, "UTC", {}, provider(LlmProviderKind::open_ai_compatible, {{"model", "m"}, {"base_url", "//"}})},
         "open-ai-compatible runtime materialization requires a non-empty base_url setting"},
        {{std::nullopt, "UTC", {}, provider(LlmProviderKind::azure_open_ai, {{"endpoint", "http://a"}})},
         "azure-open-ai runtime materialization requires a non-empty deployment setting"},
        {{std::nullopt, "UTC", {}, provider(LlmProviderKind::google, {})},
         "google runtime materialization requires a non-empty model setting"},
    };
    for (const auto& c : cases) {
        auto r = p.materialize_managed_runtime_config(c.input);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_FALSE(fs::exists(log_path())) << c.error;
    }
}

// Even an input with no provider gets the binary error, so the binary check comes before the
// provider check.
TEST_F(RuntimeConfigStep, NoRuntimeBinaryFailsFirst) {
    fs::remove(binary);
    auto r = p.materialize_managed_runtime_config({std::nullopt, "UTC", {}, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Cannot materialize the managed Velmar runtime config before the runtime binary exists.");
}

// Nine calls are logged: the seven base keys, model.provider and the failing model.default.
// Nothing after it runs, and although a webhook is enabled, no subscriptions file is written.
TEST_F(RuntimeConfigStep, FailingConfigCallStopsTheRest) {
    fail_key("model.default");
    ProvisioningInput input{std::nullopt, "UTC", {gateway("h", GatewayKind::webhook, {{"route_name", "r"}}, {{"secret", "s"}})},
                            provider(LlmProviderKind::open_ai, {{"model", "gpt-4o"}}, {{"api_key", "sk"}})};
    auto r = p.materialize_managed_runtime_config(input);
    ASSERT_FALSE(r.has_value());
    // For a config key the value appears both in the shown command and in the quoted stderr.
    EXPECT_EQ(r.error().display(), "Velmar managed config key 'model.default' command failed: " + binary.string() +
                                       " config set model.default gpt-4o (exit code 1): rejected gpt-4o");
    Entries got = calls();
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[7].key, "model.provider");
    EXPECT_EQ(got.back().key, "model.default");
    EXPECT_FALSE(fs::exists(p.paths.runtime_webhook_subscriptions_path()));
}

// An env key's failure drops the value from the command and replaces it in the quoted stderr with
// [redacted], yet the binary still received it. The 21 calls are 7 base keys, 3 openai model keys
// and the first 11 env keys, ending with OPENAI_API_KEY.
TEST_F(RuntimeConfigStep, FailingEnvCallShowsNoValue) {
    fail_key("OPENAI_API_KEY");
    ProvisioningInput input{std::nullopt, "UTC", {}, provider(LlmProviderKind::open_ai, {{"model", "m"}}, {{"api_key", "sk-live-123"}})};
    auto r = p.materialize_managed_runtime_config(input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Velmar managed env key 'OPENAI_API_KEY' command failed: " + binary.string() +
                                       " config set OPENAI_API_KEY (exit code 1): rejected [redacted]");
    EXPECT_EQ(r.error().display().find("sk-live-123"), std::string::npos);
    Entries got = calls();
    ASSERT_EQ(got.size(), 10u + 11u);
    EXPECT_EQ(got.back(), (RuntimeConfigEntry{"OPENAI_API_KEY", "sk-live-123"}));
}

// The replacement script logs nothing; when fail-<key> exists it copies that file to stderr. The
// file holds 225 'r' characters, a space, the key and " end", so the key starts at character 226
// and a cut at 240 would keep only its leading part.
TEST_F(RuntimeConfigStep, ASecretAcrossTheCutOfTheToolsOutputNeverShows) {
    const std::string key = "sk-live-zq3e7a1c9f5b2d8046e1c3a5f7b9d1e3a5";
    // The tool quotes a secret on stderr with the secret lying across the 240-character cut.
    testing::write_script(binary, "f='" + (dir / "fail-").string() + "'\"$3\"\n"
                                  "if [ -f \"$f\" ]; then cat \"$f\" >&2; exit 1; fi\nexit 0");
    struct Case {
        const char* name;
        const char* failing_key;
        bool knows_the_input;  // the step as the install runs it
    };
    // The first case fails on the env key whose value is the secret itself. The second fails
    // model.default while its stderr quotes the API key, which is not that call's value; here the
    // provisioner is given the input's secrets through knowing_secrets_of.
    const Case cases[] = {
        {"the key's own value", "OPENAI_API_KEY", false},
        {"another key's value, quoted by a config call", "model.default", true},
    };
    ProvisioningInput input{std::nullopt, "UTC", {}, provider(LlmProviderKind::open_ai, {{"model", "m"}}, {{"api_key", key}})};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears every marker left by the previous case so only this case's key fails.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("fail-")) fs::remove(entry.path());
        testing::write_file(dir / (std::string("fail-") + c.failing_key), std::string(225, 'r') + " " + key + " end");
        auto r = c.knows_the_input ? p.knowing_secrets_of(input).materialize_managed_runtime_config(input)
                                   : p.materialize_managed_runtime_config(input);
        ASSERT_FALSE(r.has_value());
        const std::string text = r.error().display();
        EXPECT_FALSE(zq::testing::leaks_part_of(text, key)) << text;
        EXPECT_NE(text.find("[redact"), std::string::npos) << text;
    }
}

// A non-secret env value is also kept out of the shown command, but the tool's own stderr,
// "rejected smtp.x", passes through unchanged.
TEST_F(RuntimeConfigStep, FailingNonSecretEnvCallAlsoLeavesTheValueOutOfTheCommand) {
    fail_key("EMAIL_SMTP_HOST");
    ProvisioningInput input{std::nullopt, "UTC", {gateway("e", GatewayKind::email, {{"smtp_host", "smtp.x"}})},
                            provider(LlmProviderKind::open_ai, {{"model", "m"}}, {{"api_key", "sk"}})};
    auto r = p.materialize_managed_runtime_config(input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Velmar managed env key 'EMAIL_SMTP_HOST' command failed: " + binary.string() +
                                       " config set EMAIL_SMTP_HOST (exit code 1): rejected smtp.x");
}

// Runs the real call sequence through the sim/ runtime with its state under ZQ_SIM_STATE_DIR. The
// step succeeds only if the sim accepts every call. Empty env values still become KEY= lines, as
// OPENAI_API_KEY shows.
TEST_F(RuntimeConfigStep, WorksWithTheSimulatedRuntime) {
    // The stand-in of sim/ stores dotted keys in config.json and upper-case keys in .env.
    testing::ScopedEnv state("ZQ_SIM_STATE_DIR", (dir / "sim").string());
    // exec hands all arguments through, so the sim receives exactly the config set calls the step
    // makes.
    testing::write_script(binary, "exec '" + (fs::path(ZQ_SOURCE_DIR) / "sim" / "velmar" / "velmar").string() + "' \"$@\"");
    ProvisioningInput input{std::nullopt, "Europe/Paris", {},
                            provider(LlmProviderKind::google, {{"model", "gemini"}}, {{"api_key", "gk-QvZk7-key"}})};
    auto r = p.materialize_managed_runtime_config(input);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Dotted keys are stored flat, so model.api_mode is read as a single key rather than a nested
    // path.
    auto config = json::read_document<json::Value>(testing::read_file(p.paths.runtime_data_dir / "config.json"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)["model.api_mode"], "google");
    EXPECT_EQ((*config)["timezone"], "Europe/Paris");
    std::string env = testing::read_file(p.paths.runtime_env_path());
    EXPECT_NE(env.find("GOOGLE_API_KEY=gk-QvZk7-key\n"), std::string::npos);
    EXPECT_NE(env.find("OPENAI_API_KEY=\n"), std::string::npos);
    std::string log = testing::read_file(dir / "sim" / "calls.log");
    // A key that no temporary path in the log can hold by chance.
    EXPECT_EQ(log.find("gk-QvZk7-key"), std::string::npos);
}

}  // namespace
}  // namespace zq::provisioner
