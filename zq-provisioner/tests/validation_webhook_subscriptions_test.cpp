/*
 * Checks how enabled webhook gateways become the JSON route map written below a runtime root.
 * Routes are keyed by their trimmed name and sorted, optional keys appear only when set, and
 * delivery targets are filled from the matching Telegram or Discord gateway. Every write goes
 * through the fixture, which points the writer at a fresh temporary runtime root. A refused input
 * comes back as the rule's own message and leaves any earlier file untouched, and a set with no
 * enabled webhook removes the file.
 */
#include "zq-provisioner/validation/webhook_subscriptions.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tree_listing.hpp"

namespace zq::provisioner {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using zq::json::StringMap;

// Builds the aggregate in its field order (id, kind, enabled, settings, secrets), so callers may
// leave secrets empty and the gateway enabled.
GatewayInput gateway(std::string id, GatewayKind kind, StringMap settings, StringMap secrets = {}, bool enabled = true) {
    return GatewayInput{std::move(id), kind, enabled, std::move(settings), std::move(secrets)};
}

// A webhook gateway with `route` stored as route_name over anything `more` holds, and one secret
// under the key 'secret'; the default is the secret the expected files show when a test gives
// none.
GatewayInput hook(std::string id, std::string route, StringMap more = {}, std::string secret = "s3cret") {
    more["route_name"] = std::move(route);
    return gateway(std::move(id), GatewayKind::webhook, std::move(more), {{"secret", std::move(secret)}});
}

class WebhookSubscriptions : public ::testing::Test {
protected:
    // The data directory does not exist in a fresh TempDir, so the first write must create it; the
    // first test checks it comes out at 0750.
    fs::path target() const { return dir / "runtime" / "velmar" / "data" / "webhook_subscriptions.json"; }
    // Every test uses the same root and target, so the cases differ only in the gateway list.
    Status write(const std::vector<GatewayInput>& gateways) {
        return write_managed_webhook_subscriptions(dir / "runtime" / "velmar", target(), gateways);
    }
    TempDir dir;
};

// Expected: 'alerts' sorts before 'orders'; route, secret, prompt and chat_id are trimmed; events
// 'release, push\npush' are split on commas and line breaks, deduplicated and sorted to push,
// release; deliver_extra and deliver_only appear only for the hook that sets them.
TEST_F(WebhookSubscriptions, RoutesInByteOrderWithOptionalKeysOnlyWhenSet) {
    std::vector<GatewayInput> gws{
        gateway("tg", GatewayKind::telegram, {{"chat_id", " 100 "}}),
        hook("hook-1", " orders ",
             {{"events", "release, push\npush"}, {"prompt", "  Summarise {{body}}  "}, {"deliver", "telegram"},
              {"deliver_only", "true"}},
             "  padded  "),
        hook("hook-2", "alerts"),
        hook("hook-3", "alerts", {}, "other"),  // disabled below: never a duplicate
    };
    // Being disabled, hook-3 is skipped before the duplicate check, so 'alerts' keeps hook-2's
    // secret.
    gws[3].enabled = false;
    ASSERT_TRUE(write(gws).has_value());
    EXPECT_EQ(testing::read_file(target()),
              R"({
  "alerts": {
    "description": "tavo staged webhook route 'hook-2'",
    "events": [],
    "secret": "s3cret",
    "prompt": "",
    "deliver": "log"
  },
  "orders": {
    "description": "tavo staged webhook route 'hook-1'",
    "events": [
      "push",
      "release"
    ],
    "secret": "padded",
    "prompt": "Summarise {{body}}",
    "deliver": "telegram",
    "deliver_extra": {
      "chat_id": "100"
    },
    "deliver_only": true
  }
})");
    // The file is 0640 and its directory 0750, and the temporary name (target plus '.tmp') is gone
    // after the rename.
    EXPECT_EQ(testing::mode_of(target()), 0640u);
    EXPECT_EQ(testing::mode_of(target().parent_path()), 0750u);
    EXPECT_FALSE(fs::exists(target().parent_path() / "webhook_subscriptions.json.tmp"));
}

// Discord delivery takes the Discord gateway's channel_id as chat_id and ignores guild_id;
// deliver_only 'false' is accepted but written no more than an unset value.
TEST_F(WebhookSubscriptions, DiscordDeliveryUsesChatIdAndDeliverOnlyFalseIsLeftOut) {
    std::vector<GatewayInput> gws{gateway("dc", GatewayKind::discord, {{"channel_id", "555"}, {"guild_id", "1"}}),
                                  hook("h", "b", {{"deliver", "discord"}, {"deliver_only", "false"}}),
                                  hook("g", "a")};
    // Builds the map without touching disk; begin() being 'a' although 'g' came last shows the map
    // is ordered by route name.
    auto routes = build_managed_webhook_subscriptions(gws);
    ASSERT_TRUE(routes.has_value()) << routes.error().display();
    ASSERT_EQ(routes->size(), 2u);
    EXPECT_EQ(routes->begin()->first, "a");
    // The compact dump keeps the writer's fixed key order (description, events, secret, prompt,
    // deliver, deliver_extra), not an alphabetical one.
    json::Value b = routes->at("b").to_json();
    EXPECT_EQ(b.dump(), R"({"description":"tavo staged webhook route 'h'","events":[],"secret":"s3cret","prompt":"",)"
                        R"("deliver":"discord","deliver_extra":{"chat_id":"555"}})");
}

// '  orders ' trims to 'orders' and collides with the first hook; the error names the trimmed
// route, and the earlier file's bytes stay.
TEST_F(WebhookSubscriptions, DuplicateRouteAfterTrimmingIsRefusedAndTheFileKept) {
    testing::write_file(target(), "previous", 0640);
    auto st = write({hook("a", "orders"), hook("b", "  orders ")});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().display(),
              "Managed runtime materialization currently supports webhook route names only once. Duplicate route "
              "'orders'.");
    EXPECT_EQ(testing::read_file(target()), "previous");
}

TEST_F(WebhookSubscriptions, RuleMessagesPassThroughUnchanged) {
    // Copies of a valid hook with one required piece taken away: the secret map emptied, or
    // route_name erased.
    GatewayInput no_secret = hook("x", "r");
    no_secret.secrets.clear();
    GatewayInput no_route = hook("x", "r");
    no_route.settings.erase("route_name");
    // Cases cover an uppercase route, an unknown deliver value, a Telegram target whose gateway is
    // disabled, and deliver_only set for log delivery or spelled other than 'true' or 'false'.
    struct Case {
        std::vector<GatewayInput> gateways;
        std::string error;
    } cases[] = {
        {{no_route}, "gateway validation requires 'route_name'"},
        {{hook("x", "Orders")},
         "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, digits, "
         "'-' or '_'"},
        {{no_secret}, "gateway validation requires 'secret'"},
        {{hook("x", "r", {{"deliver", "slack"}})}, "webhook deliver must be one of 'log', 'telegram', or 'discord'"},
        {{hook("x", "r", {{"deliver", "telegram"}}), gateway("t", GatewayKind::telegram, {{"chat_id", "1"}}, {}, false)},
         "webhook delivery target 'telegram' requires an enabled Telegram gateway with chat_id"},
        {{hook("x", "r", {{"deliver_only", "true"}})},
         "webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'"},
        {{hook("x", "r", {{"deliver_only", "yes"}})}, "webhook deliver_only must be 'true' or 'false' when provided"},
    };
    // All cases share the fixture's one TempDir, so checking the target after each shows no case
    // left a file for the next.
    for (const auto& c : cases) {
        auto st = write(c.gateways);
        ASSERT_FALSE(st.has_value()) << c.error;
        EXPECT_EQ(st.error().kind, ProvisionerError::Kind::message);
        EXPECT_EQ(st.error().display(), c.error);
        EXPECT_FALSE(fs::exists(target()));
    }
}

// With nothing to write and no file there, the call succeeds and creates nothing.
TEST_F(WebhookSubscriptions, NoEnabledWebhookRemovesTheFile) {
    ASSERT_TRUE(write({}).has_value());  // nothing there: nothing to do
    EXPECT_FALSE(fs::exists(target()));
    testing::write_file(target(), "{}", 0640);
    GatewayInput off = hook("h", "orders");
    off.enabled = false;
    // A disabled webhook beside an enabled Telegram gateway still counts as no webhook: the file
    // goes, and its directory stays.
    ASSERT_TRUE(write({off, gateway("t", GatewayKind::telegram, {{"chat_id", "1"}})}).has_value());
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(fs::is_directory(target().parent_path()));
}

// A stale temporary at 0666 and an old target at 0644, written under umask 0, must not decide the
// result's mode.
TEST_F(WebhookSubscriptions, ModeIs0640WhateverTheUmaskAndAStaleTemporaryFile) {
    testing::write_file(target().parent_path() / "webhook_subscriptions.json.tmp", "stale", 0666);
    testing::write_file(target(), "old", 0644);
    // The umask is restored before the first assertion, since a failed ASSERT returns early and
    // would leave umask 0 for later tests.
    mode_t old = ::umask(0);
    auto st = write({hook("h", "orders")});
    ::umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(testing::mode_of(target()), 0640u);
    // The new route replaced the old contents.
    EXPECT_NE(testing::read_file(target()).find("\"orders\""), std::string::npos);
}

}  // namespace
}  // namespace zq::provisioner
