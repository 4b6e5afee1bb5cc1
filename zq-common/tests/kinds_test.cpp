/*
 * Checks the provider-kind catalogue rows returned by kind_row, covering model keys, required
 * settings and display labels. It also checks when an API key is required for a kind and its
 * "provider" setting, and how a webhook's "deliver" setting maps to a forwarding platform and
 * target setting. Each test reads the catalogue through free functions only, with no shared state
 * between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "zq-common/kinds.hpp"

namespace zq::common {
namespace {

// Linear search of a key list for an exact, case-sensitive match.
bool holds(KindKeys keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// Readiness asks for "model" alone; the check and the runtime configuration also take "default".
TEST(KindCatalogue, ReadinessAsksForTheFirstModelKeyOnly) {
    // For these kinds the first model key is required in settings, while the second is an accepted
    // alternative only.
    for (LlmProviderKind kind : {LlmProviderKind::open_ai, LlmProviderKind::google, LlmProviderKind::open_ai_compatible}) {
        const LlmProviderKindRow& row = kind_row(kind);
        EXPECT_EQ(row.model_keys.first, "model");
        EXPECT_EQ(row.model_keys.second, "default");
        EXPECT_TRUE(holds(row.settings, "model"));
        EXPECT_FALSE(holds(row.settings, "default"));
    }
    // Ollama's model has its own rule at readiness, so neither key is among its settings.
    const LlmProviderKindRow& ollama = kind_row(LlmProviderKind::ollama);
    EXPECT_EQ(ollama.model_keys.first, "default");
    EXPECT_EQ(ollama.model_keys.second, "model");
    EXPECT_FALSE(holds(ollama.settings, "default"));
    EXPECT_FALSE(holds(ollama.settings, "model"));
    EXPECT_TRUE(holds(ollama.settings, "base_url"));
    // Azure OpenAI's deployment stands for the model and is needed itself.
    EXPECT_EQ(kind_row(LlmProviderKind::azure_open_ai).model_keys.first, "deployment");
    EXPECT_TRUE(holds(kind_row(LlmProviderKind::azure_open_ai).settings, "deployment"));
}

// The option list speaks to people; the check's texts keep their own words.
TEST(KindCatalogue, OptionLabelAndCheckLabelDifferWhereTheirTextsDo) {
    // Only the OpenAI-compatible kind has a check label that differs from its option label.
    EXPECT_EQ(kind_row(LlmProviderKind::open_ai_compatible).label, "OpenAI-Compatible");
    EXPECT_EQ(kind_row(LlmProviderKind::open_ai_compatible).check_label, "OpenAI-compatible provider");
    for (LlmProviderKind kind : {LlmProviderKind::ollama, LlmProviderKind::open_ai, LlmProviderKind::azure_open_ai,
                                 LlmProviderKind::google})
        EXPECT_EQ(kind_row(kind).label, kind_row(kind).check_label);
}

TEST(KindCatalogue, ApiKeyIsNeededByTheHostedKindsAndOllamaCloudOnly) {
    struct Case {
        LlmProviderKind kind;
        std::optional<std::string> mode;  // the setting "provider"
        bool needed;
    };
    // Mode matching trims surrounding whitespace, so " ollama-cloud\n" counts, but it is
    // case-sensitive, so "Ollama-Cloud" does not. An empty mode behaves like no mode.
    const Case cases[] = {
        {LlmProviderKind::open_ai, std::nullopt, true},
        {LlmProviderKind::azure_open_ai, std::nullopt, true},
        {LlmProviderKind::google, std::nullopt, true},
        // Optional in the check and the runtime, but never kept, so never needed.
        {LlmProviderKind::open_ai_compatible, std::nullopt, false},
        {LlmProviderKind::open_ai_compatible, "ollama-cloud", false},
        {LlmProviderKind::ollama, std::nullopt, false},
        {LlmProviderKind::ollama, "ollama", false},
        {LlmProviderKind::ollama, "", false},
        {LlmProviderKind::ollama, "ollama-cloud", true},
        {LlmProviderKind::ollama, " ollama-cloud\n", true},
        {LlmProviderKind::ollama, "Ollama-Cloud", false},
    };
    for (const Case& c : cases) {
        KindSettings settings;
        // No mode leaves the "provider" key out entirely, which is distinct from an empty string.
        if (c.mode) settings["provider"] = *c.mode;
        // The enumerator's numeric value indexes the kind's name array to label failures.
        const std::string what = std::string(json_names(c.kind)[static_cast<std::size_t>(c.kind)]) + " mode '" +
                                 c.mode.value_or("(none)") + "'";
        EXPECT_EQ(needs_api_key(c.kind, settings), c.needed) << what;
        // The secret-key list must agree with needs_api_key: just "api_key" when needed, otherwise
        // empty.
        KindKeys keys = needed_secret_keys(c.kind, settings);
        EXPECT_EQ(keys.size(), c.needed ? 1u : 0u) << what;
        if (!keys.empty()) {
            EXPECT_EQ(keys.front(), "api_key") << what;
        }
    }
}

// A missing or blank "deliver" setting falls back to "log", and a value is trimmed before
// matching. A differently cased name yields no delivery.
TEST(KindCatalogue, WebhookDeliveryForwardsToItsPlatformsTarget) {
    EXPECT_EQ(webhook_delivery({}), "log");
    EXPECT_EQ(webhook_delivery({{"deliver", " \t"}}), "log");
    EXPECT_EQ(webhook_delivery({{"deliver", " discord "}}), "discord");
    EXPECT_EQ(webhook_delivery({{"deliver", "Telegram"}}), std::nullopt);
    // "log" has no forward. Telegram and Discord each name their platform and the setting that
    // holds the target.
    EXPECT_FALSE(webhook_forward("log"));
    ASSERT_TRUE(webhook_forward("telegram"));
    EXPECT_EQ(webhook_forward("telegram")->platform, GatewayKind::telegram);
    EXPECT_EQ(webhook_forward("telegram")->target_setting, "chat_id");
    ASSERT_TRUE(webhook_forward("discord"));
    EXPECT_EQ(webhook_forward("discord")->platform, GatewayKind::discord);
    EXPECT_EQ(webhook_forward("discord")->target_setting, "channel_id");
}

}  // namespace
}  // namespace zq::common
