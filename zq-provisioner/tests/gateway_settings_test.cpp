/*
 * Tests the gateway setting rules: trimmed field lookup, sender address choice, webhook route
 * names, event filters, delivery kind and deliver_only, the delivery target resolved against a
 * list of gateways, and ManagedGatewayRuntimeSettings::from_input, which merges the enabled
 * gateways' values per platform. The single-field rules return a RuleResult holding either the
 * value or a message string, while from_input fails with a ProvisionerError of kind message. The
 * gateway helper fills in defaults so that each case states only kind, settings and secrets.
 */
#include "zq-provisioner/validation/detail/gateway_settings.hpp"

#include <gtest/gtest.h>

#include "zq-common/text.hpp"

namespace zq::provisioner {
namespace {

// enabled defaults to true and id to "gw". secrets holds the values that error messages call
// "secret", and settings those they call "setting".
GatewayInput gateway(GatewayKind kind, SettingMap settings, SettingMap secrets = {}, bool enabled = true,
                     std::string id = "gw") {
    GatewayInput g;
    g.id = std::move(id);
    g.kind = kind;
    g.enabled = enabled;
    g.settings = std::move(settings);
    g.secrets = std::move(secrets);
    return g;
}

TEST(GatewaySettings, RequiredFieldIsTrimmedAndBlankIsMissing) {
    // The trim removes tabs, newlines and the no-break space U+00A0, so "blank" counts as missing.
    // Key lookup is exact, so "case" does not find "Case".
    SettingMap m{{"chat_id", "  42 \t"}, {"blank", " \u00a0\n"}, {"Case", "x"}};
    EXPECT_EQ(*required_gateway_field(m, "chat_id"), "42");
    EXPECT_EQ(required_gateway_field(m, "blank").error(), "gateway validation requires 'blank'");
    EXPECT_EQ(required_gateway_field(m, "absent").error(), "gateway validation requires 'absent'");
    EXPECT_EQ(required_gateway_field(m, "case").error(), "gateway validation requires 'case'");  // exact keys
}

// Whenever "sender_email" is present it decides the result: a blank value is an error, and the
// code never falls back to "sender". Either value is trimmed.
TEST(GatewaySettings, SenderAddressPrefersSenderEmailWithoutFallback) {
    const std::string missing = "gateway validation requires either 'sender_email' or legacy 'sender'";
    struct Case {
        SettingMap settings;
        std::optional<std::string> address;
    } cases[] = {
        {{{"sender_email", " a@x.test "}, {"sender", "b@x.test"}}, "a@x.test"},
        {{{"sender_email", "   "}, {"sender", "b@x.test"}}, std::nullopt},  // blank: no fallback
        {{{"sender", " b@x.test "}}, "b@x.test"},
        {{{"sender", " "}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = email_sender_address(c.settings);
        if (c.address) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.address);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), missing);
        }
    }
}

// The first character must be a lowercase ASCII letter or digit, and the rest may also be '-' or
// '_'. Surrounding whitespace is trimmed before checking and left out of the result. Uppercase
// letters, dots, spaces, slashes and non-ASCII letters are all rejected.
TEST(GatewaySettings, RouteNames) {
    const std::string invalid =
        "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, "
        "digits, '-' or '_'";
    for (std::string ok : {"orders", "a", "9lives", "a-b_c9", "0", "  spaced-out  "}) {
        auto r = normalize_webhook_route_name(ok);
        ASSERT_TRUE(r.has_value()) << ok;
        EXPECT_EQ(*r, std::string(text::trim(ok)));
    }
    for (std::string bad : {"", "   ", "Orders", "orDers", "-lead", "_lead", "a.b", "a b", "a/b", "caf\u00e9",
                            "\u00e9t\u00e9", "a+b", "a:b"}) {
        auto r = normalize_webhook_route_name(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), invalid);
    }
}

// Values are split on commas, LF and CR, each part is trimmed, empty parts are dropped, and the
// rest is sorted by byte value without duplicates. For example, "b,B,a" gives B, a, b because 'B'
// is 0x42, and "10,9" keeps "10" first because '1' sorts before '9'. An absent key gives an empty
// list.
TEST(GatewaySettings, EventFiltersSplitTrimSortAndDeduplicate) {
    struct Case {
        std::optional<std::string> events;
        std::vector<std::string> want;
    } cases[] = {
        {" push , issues\npull_request\r\n,, push \r release ,", {"issues", "pull_request", "push", "release"}},
        {std::nullopt, {}},
        {" ,\n\r , ", {}},
        {"b,B,a", {"B", "a", "b"}},  // byte order, case kept
        {"10,9", {"10", "9"}},
    };
    for (const auto& c : cases) {
        SettingMap s;
        if (c.events) s["events"] = *c.events;
        EXPECT_EQ(webhook_event_filters(s), c.want) << c.events.value_or("(absent)");
    }
}

// An absent or blank value defaults to "log". Otherwise the trimmed value must match one of the
// three kinds exactly, case included.
TEST(GatewaySettings, DeliveryKind) {
    const std::string invalid = "webhook deliver must be one of 'log', 'telegram', or 'discord'";
    struct Case {
        std::optional<std::string> deliver;
        std::optional<std::string> kind;
    } cases[] = {
        {std::nullopt, "log"}, {"   ", "log"},       {"log", "log"},     {" telegram ", "telegram"},
        {"discord", "discord"}, {"Telegram", std::nullopt}, {"slack", std::nullopt}, {"LOG", std::nullopt},
    };
    for (const auto& c : cases) {
        SettingMap s;
        if (c.deliver) s["deliver"] = *c.deliver;
        auto r = webhook_delivery_kind(s);
        if (c.kind) {
            ASSERT_TRUE(r.has_value()) << *c.deliver;
            EXPECT_EQ(*r, *c.kind);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), invalid);
        }
    }
}

// The flag is checked first: absent or blank means false, and after trimming only "true" or
// "false" are accepted. "false" returns without reading deliver. "true" needs deliver to be a
// valid kind other than log, and an absent deliver defaults to log, which gives needs_target.
TEST(GatewaySettings, DeliverOnly) {
    const std::string invalid = "webhook deliver_only must be 'true' or 'false' when provided";
    const std::string needs_target = "webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'";
    const std::string bad_kind = "webhook deliver must be one of 'log', 'telegram', or 'discord'";
    struct Case {
        SettingMap settings;
        // RuleResult<bool> holds either the flag or an unexpected message, so one table covers
        // both outcomes.
        RuleResult<bool> want;
    } cases[] = {
        {{}, false},
        {{{"deliver_only", "  "}}, false},
        {{{"deliver_only", "false"}}, false},
        {{{"deliver_only", " false "}, {"deliver", "bogus"}}, false},  // the kind is not consulted
        {{{"deliver_only", "true"}, {"deliver", "telegram"}}, true},
        {{{"deliver_only", " true "}, {"deliver", "discord"}}, true},
        {{{"deliver_only", "true"}}, zq::unexpected(needs_target)},
        {{{"deliver_only", "true"}, {"deliver", "log"}}, zq::unexpected(needs_target)},
        {{{"deliver_only", "true"}, {"deliver", "slack"}}, zq::unexpected(bad_kind)},
        {{{"deliver_only", "True"}, {"deliver", "telegram"}}, zq::unexpected(invalid)},
        {{{"deliver_only", "FALSE"}}, zq::unexpected(invalid)},
        {{{"deliver_only", "yes"}}, zq::unexpected(invalid)},
    };
    for (const auto& c : cases) {
        auto r = webhook_deliver_only_enabled(c.settings);
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (r.has_value())
            EXPECT_EQ(*r, *c.want);
        else
            EXPECT_EQ(r.error(), c.want.error());
    }
}

TEST(GatewaySettings, DeliveryToTheLog) {
    // The log target needs no gateway: a blank deliver defaults to log, and no extra delivery
    // fields are produced.
    auto d = managed_webhook_delivery({}, {{"deliver", " "}});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->deliver, "log");
    EXPECT_EQ(d->description, "log the response locally");
    EXPECT_TRUE(d->deliver_extra.empty());
}

TEST(GatewaySettings, DeliveryToTelegramNeedsOneEnabledChat) {
    const SettingMap hook{{"deliver", "telegram"}};
    // Only enabled gateways of the target kind count. Their chat_id values are trimmed and
    // deduplicated, so "100" and " 100 " agree, and the disabled "999" is ignored.
    std::vector<GatewayInput> same{gateway(GatewayKind::telegram, {{"chat_id", "100"}}),
                                   gateway(GatewayKind::telegram, {{"chat_id", " 100 "}}),
                                   gateway(GatewayKind::telegram, {{"chat_id", "999"}}, {}, false)};
    auto d = managed_webhook_delivery(same, hook);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->deliver, "telegram");
    EXPECT_EQ(d->description, "forward the response to the staged Telegram chat");
    // The single agreed chat id is passed on as the "chat_id" extra.
    EXPECT_EQ(d->deliver_extra, (std::map<std::string, std::string>{{"chat_id", "100"}}));

    std::vector<GatewayInput> differ{gateway(GatewayKind::telegram, {{"chat_id", "100"}}),
                                     gateway(GatewayKind::telegram, {{"chat_id", "200"}})};
    EXPECT_EQ(managed_webhook_delivery(differ, hook).error(),
              "Managed runtime materialization currently supports at most one unique chat_id setting per gateway "
              "platform.");

    // A disabled gateway of the right kind and an enabled gateway of another kind both give
    // nothing, so the target has no chat.
    std::vector<GatewayInput> disabled{gateway(GatewayKind::telegram, {{"chat_id", "100"}}, {}, false),
                                       gateway(GatewayKind::discord, {{"chat_id", "100"}})};
    EXPECT_EQ(managed_webhook_delivery(disabled, hook).error(),
              "webhook delivery target 'telegram' requires an enabled Telegram gateway with chat_id");
}

TEST(GatewaySettings, DeliveryToDiscordUsesTheChatIdKey) {
    const SettingMap hook{{"deliver", "discord"}};
    // The channel's id is read from channel_id, trimmed, and emitted under the "chat_id" key.
    // guild_id plays no part.
    std::vector<GatewayInput> gws{gateway(GatewayKind::discord, {{"channel_id", " 555 "}, {"guild_id", "1"}})};
    auto d = managed_webhook_delivery(gws, hook);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->deliver, "discord");
    EXPECT_EQ(d->description, "forward the response to the staged Discord channel");
    EXPECT_EQ(d->deliver_extra, (std::map<std::string, std::string>{{"chat_id", "555"}}));

    EXPECT_EQ(managed_webhook_delivery({}, hook).error(),
              "webhook delivery target 'discord' requires an enabled Discord gateway with channel_id");
    std::vector<GatewayInput> two{gateway(GatewayKind::discord, {{"channel_id", "1"}}),
                                  gateway(GatewayKind::discord, {{"channel_id", "2"}})};
    EXPECT_EQ(managed_webhook_delivery(two, hook).error(),
              "Managed runtime materialization currently supports at most one unique channel_id setting per gateway "
              "platform.");
    // The kind is checked before gateways are searched, so a capitalised deliver fails even with a
    // usable gateway.
    EXPECT_EQ(managed_webhook_delivery(gws, {{"deliver", "Discord"}}).error(),
              "webhook deliver must be one of 'log', 'telegram', or 'discord'");
}

TEST(RuntimeSettings, NoEnabledGatewaysGiveEmptyListsAndNoValues) {
    // The disabled gateway's token and chat are skipped, and the webhook kind contributes nothing.
    // Lists come out as empty strings and single values as unset optionals.
    std::vector<GatewayInput> gws{gateway(GatewayKind::telegram, {{"chat_id", "1"}}, {{"bot_token", "t"}}, false),
                                  gateway(GatewayKind::webhook, {{"route_name", "r"}})};
    auto s = ManagedGatewayRuntimeSettings::from_input(gws);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->telegram_chat_ids, "");
    EXPECT_EQ(s->telegram_allowed_users, "");
    EXPECT_EQ(s->discord_channel_ids, "");
    EXPECT_EQ(s->discord_allowed_users, "");
    EXPECT_FALSE(s->telegram_bot_token);
    EXPECT_FALSE(s->discord_bot_token);
    EXPECT_FALSE(s->email_address);
    EXPECT_FALSE(s->email_password);
    EXPECT_FALSE(s->email_imap_host);
    EXPECT_FALSE(s->email_imap_port);
    EXPECT_FALSE(s->email_smtp_host);
    EXPECT_FALSE(s->email_smtp_port);
}

TEST(RuntimeSettings, ListsAreMergedSortedAndDeduplicated) {
    // Telegram chats " 100 ", "100" and "200" merge to "100,200". The disabled gateway's "300" and
    // token "other" are ignored. The tokens "tok" and "  tok " agree after trimming, and a gateway
    // without a token does not conflict. allowed_users is split on commas and newlines, so the
    // Discord users merge to "alice,bob,carol".
    std::vector<GatewayInput> gws{
        gateway(GatewayKind::telegram, {{"chat_id", "200"}, {"allowed_users", "zed"}}, {{"bot_token", "tok"}}),
        gateway(GatewayKind::telegram, {{"chat_id", " 100 "}}, {{"bot_token", "  tok "}}),
        gateway(GatewayKind::telegram, {{"chat_id", "100"}}),
        gateway(GatewayKind::telegram, {{"chat_id", "300"}}, {{"bot_token", "other"}}, false),
        gateway(GatewayKind::discord, {{"channel_id", "9"}, {"allowed_users", "bob, alice"}}),
        gateway(GatewayKind::discord, {{"channel_id", "10"}, {"allowed_users", "alice\ncarol"}}),
    };
    auto s = ManagedGatewayRuntimeSettings::from_input(gws);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(s->telegram_chat_ids, "100,200");
    EXPECT_EQ(s->telegram_allowed_users, "zed");
    EXPECT_EQ(s->telegram_bot_token, "tok");
    EXPECT_EQ(s->discord_channel_ids, "10,9");  // bytes: 10 before 9
    EXPECT_EQ(s->discord_allowed_users, "alice,bob,carol");
    EXPECT_FALSE(s->discord_bot_token);
}

TEST(RuntimeSettings, SingleValuesMustAgree) {
    // The message names the key and says "secret" for values taken from secrets or "setting" for
    // values taken from settings.
    auto msg = [](std::string key, std::string what) {
        return "Managed runtime materialization currently supports at most one unique " + key + " " + what +
               " per gateway platform.";
    };
    struct Case {
        std::vector<GatewayInput> gateways;
        std::string error;
    } cases[] = {
        {{gateway(GatewayKind::telegram, {}, {{"bot_token", "a"}}), gateway(GatewayKind::telegram, {}, {{"bot_token", "b"}})},
         msg("bot_token", "secret")},
        {{gateway(GatewayKind::discord, {}, {{"bot_token", "a"}}), gateway(GatewayKind::discord, {}, {{"bot_token", "b"}})},
         msg("bot_token", "secret")},
        {{gateway(GatewayKind::email, {{"imap_port", "993"}}), gateway(GatewayKind::email, {{"imap_port", "0993"}})},
         msg("imap_port", "setting")},
        {{gateway(GatewayKind::email, {{"imap_host", "a"}}), gateway(GatewayKind::email, {{"imap_host", "b"}})},
         msg("imap_host", "setting")},
        {{gateway(GatewayKind::email, {{"smtp_host", "a"}}), gateway(GatewayKind::email, {{"smtp_host", "b"}})},
         msg("smtp_host", "setting")},
        {{gateway(GatewayKind::email, {{"smtp_port", "25"}}), gateway(GatewayKind::email, {{"smtp_port", "587"}})},
         msg("smtp_port", "setting")},
        {{gateway(GatewayKind::email, {}, {{"smtp_password", "p"}}), gateway(GatewayKind::email, {}, {{"smtp_password", "q"}})},
         msg("smtp_password", "secret")},
        {{gateway(GatewayKind::email, {{"sender_email", "Me@x.test"}}), gateway(GatewayKind::email, {{"sender", "me@x.test"}})},
         "Managed runtime materialization currently supports at most one unique email inbox address per gateway "
         "platform."},
        // The first disagreement in table order wins: the Telegram token before the e-mail port.
        {{gateway(GatewayKind::email, {{"smtp_port", "25"}}), gateway(GatewayKind::email, {{"smtp_port", "587"}}),
          gateway(GatewayKind::telegram, {}, {{"bot_token", "a"}}), gateway(GatewayKind::telegram, {}, {{"bot_token", "b"}})},
         msg("bot_token", "secret")},
    };
    for (const auto& c : cases) {
        auto s = ManagedGatewayRuntimeSettings::from_input(c.gateways);
        ASSERT_FALSE(s.has_value()) << c.error;
        EXPECT_EQ(s.error().kind, ProvisionerError::Kind::message);
        EXPECT_EQ(s.error().display(), c.error);
    }
}

TEST(RuntimeSettings, EmailSlotTakesTheOneAddressAndSettings) {
    // A gateway whose address rule fails, here a blank sender_email with no fallback, is left out
    // of the e-mail slot entirely, so its sender causes no conflict. The other gateway's values
    // are taken after trimming, for example " 587 " becomes "587".
    std::vector<GatewayInput> gws{
        gateway(GatewayKind::email, {{"sender_email", " "}, {"sender", "ignored@x.test"}}),  // no address: left out
        gateway(GatewayKind::email,
                {{"sender", " me@x.test "}, {"imap_host", "imap.x.test"}, {"imap_port", "993"},
                 {"smtp_host", "smtp.x.test"}, {"smtp_port", " 587 "}},
                {{"smtp_password", " pw "}}),
    };
    auto s = ManagedGatewayRuntimeSettings::from_input(gws);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(s->email_address, "me@x.test");
    EXPECT_EQ(s->email_password, "pw");
    EXPECT_EQ(s->email_imap_host, "imap.x.test");
    EXPECT_EQ(s->email_imap_port, "993");
    EXPECT_EQ(s->email_smtp_host, "smtp.x.test");
    EXPECT_EQ(s->email_smtp_port, "587");
}

}  // namespace
}  // namespace zq::provisioner
