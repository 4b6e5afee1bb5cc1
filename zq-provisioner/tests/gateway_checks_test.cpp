// The gateway checks against local peers (an HTTP server for Telegram and Discord, the
// scripted SMTP server for e-mail), the offline webhook check, and the step with its summary.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/refusing_port.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/tests/http_client_test_peer.hpp"
#include "tests/support/smtp_test_server.hpp"
#include "zq-provisioner/tests/test_support.hpp"
#include "zq-provisioner/tests/tree_listing.hpp"
#include "zq-provisioner/validation/detail/gateway_validation.hpp"

namespace zq::provisioner {
namespace {

using zq::test::PeerReply;
using zq::test::PeerRequest;
using zq::test::TestHttpPeer;
using zq::testing::RefusingPort;
using namespace zq::provisioner::testing;

// Unlike the struct order, enabled comes last and defaults to true, and secrets default to empty.
GatewayInput gateway(std::string id, GatewayKind kind, json::StringMap settings, json::StringMap secrets = {},
                     bool enabled = true) {
    return GatewayInput{std::move(id), kind, enabled, std::move(settings), std::move(secrets)};
}

// Bounds each request to five seconds so a stalled peer or connection ends the test.
HttpClientOptions quick_http() {
    HttpClientOptions o;
    o.timeout = std::chrono::seconds(5);
    return o;
}


// ---- Telegram ----

struct TelegramCase {
    const char* name;
    // What the local peer returns to any request.
    PeerReply reply;
    std::string chat_id;
    bool success;
    // The expected http_status; every case here gets an HTTP reply, so none is nullopt.
    std::optional<std::uint16_t> status;
    std::string detail;
};

TEST(TelegramCheck, LookupTable) {
    // String ids must equal the staged chat_id exactly, while integer ids are compared by their
    // decimal text. Fractional, boolean and missing ids, and an "ok" that is not JSON true, all
    // fail. The excerpt in the "token refused" case shows that the body is trimmed of surrounding
    // spaces.
    const std::vector<TelegramCase> cases = {
        {"found by user name", PeerReply::json(R"({"ok":true,"result":{"id":"@tavo_chat","type":"channel"}})"),
         "@tavo_chat", true, 200, "Validated Telegram bot access to chat '@tavo_chat'."},
        {"negative numeric id matches its decimal text",
         PeerReply::json(R"({"ok":true,"result":{"id":-1001234567890,"type":"supergroup"}})"), "-1001234567890", true,
         200, "Validated Telegram bot access to chat '-1001234567890'."},
        {"positive numeric id", PeerReply::json(R"({"ok":true,"result":{"id":42}})"), "42", true, 200,
         "Validated Telegram bot access to chat '42'."},
        {"user name staged, numeric id returned", PeerReply::json(R"({"ok":true,"result":{"id":42}})"), "@tavo_chat",
         false, 200, "telegram lookup returned chat '42' instead of expected '@tavo_chat'"},
        {"chat not found",
         PeerReply::json(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", 400), "@x",
         false, 400,
         R"(Telegram chat lookup returned HTTP 400. Body excerpt: {"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
        {"token refused", PeerReply::json(R"(  {"ok":false,"error_code":401,"description":"Unauthorized"}  )", 401),
         "@x", false, 401,
         R"(Telegram chat lookup returned HTTP 401. Body excerpt: {"ok":false,"error_code":401,"description":"Unauthorized"})"},
        {"body that is not JSON", PeerReply::json("<html>hello</html>"), "@x", false, 200,
         "telegram lookup returned invalid JSON: expected value at line 1 column 1"},
        {"ok false on a 200", PeerReply::json(R"({"ok":false,"result":{"id":"@x"}})"), "@x", false, 200,
         "telegram lookup response did not report ok=true"},
        {"ok as a string", PeerReply::json(R"({"ok":"true","result":{"id":"@x"}})"), "@x", false, 200,
         "telegram lookup response did not report ok=true"},
        {"no result", PeerReply::json(R"({"ok":true})"), "@x", false, 200,
         "telegram lookup response did not contain a result object"},
        {"result null", PeerReply::json(R"({"ok":true,"result":null})"), "@x", false, 200,
         "telegram lookup response did not contain a chat id"},
        {"result not an object", PeerReply::json(R"({"ok":true,"result":"@x"})"), "@x", false, 200,
         "telegram lookup response did not contain a chat id"},
        {"fractional id", PeerReply::json(R"({"ok":true,"result":{"id":4.5}})"), "4.5", false, 200,
         "telegram lookup response did not contain a chat id"},
        {"no id", PeerReply::json(R"({"ok":true,"result":{"type":"private"}})"), "@x", false, 200,
         "telegram lookup response did not contain a chat id"},
        {"id of another type", PeerReply::json(R"({"ok":true,"result":{"id":true}})"), "@x", false, 200,
         "telegram lookup response did not contain a chat id"},
    };
    for (const TelegramCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own peer, so every one of them sees exactly one request.
        TestHttpPeer peer([&](const PeerRequest&) { return c.reply; });
        GatewayInput g = gateway("tg", GatewayKind::telegram, {{"chat_id", c.chat_id}, {"api_base_url", peer.base_url()}},
                                 {{"bot_token", "123456:ABC-def_ghi"}});
        GatewayValidationResult r = validate_telegram_gateway(g, quick_http());
        // The expected query uses the same encoding as the check, where '@' becomes %40.
        std::string encoded_chat = percent_encode(c.chat_id);
        EXPECT_EQ(r.gateway_id, "tg");
        EXPECT_EQ(r.gateway_kind, "telegram");
        // The reported target keeps the base and path but shows the token as <redacted>.
        EXPECT_EQ(r.target, peer.base_url() + "/bot<redacted>/getChat?chat_id=" + encoded_chat);
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.http_status, c.status);
        EXPECT_EQ(r.detail, c.detail);

        auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        // The real request carries the raw token in the path; ':', '-' and '_' are left unencoded.
        EXPECT_EQ(requests[0].target, "/bot123456:ABC-def_ghi/getChat?chat_id=" + encoded_chat);
        EXPECT_EQ(requests[0].header("user-agent"), "tavo-velmar-phase3-validator/1");
        EXPECT_EQ(requests[0].header("accept"), "application/json");
        // Telegram authenticates through the path, so no Authorization header may be sent.
        EXPECT_FALSE(requests[0].has_header("authorization"));
    }
}

TEST(TelegramCheck, TokenNeedingPercentEncodingNeverShows) {
    const std::string token = "12:a/b?c#d%e&f g";
    // '/', '?', '#', '%', '&' and ' ' are encoded while ':' is kept, as percent_encode does for
    // the path.
    const std::string encoded = "12:a%2Fb%3Fc%23d%25e%26f%20g";
    // A server that echoes what it was asked for, token included.
    TestHttpPeer peer([&](const PeerRequest& req) {
        // The echo puts the encoded target, the raw token and percent_encode(token) into the body,
        // and all three must come out redacted.
        return PeerReply::json(R"({"ok":false,"description":"no route )" + req.target + " for " + token + " or " + percent_encode(token) + "\"}", 404);
    });
    GatewayInput g = gateway("tg", GatewayKind::telegram, {{"chat_id", "a&b=c"}, {"api_base_url", peer.base_url()}},
                             {{"bot_token", "  " + token + "  "}});
    GatewayValidationResult r = validate_telegram_gateway(g, quick_http());
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/bot" + encoded + "/getChat?chat_id=a%26b%3Dc");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.http_status, 404);
    EXPECT_EQ(r.target, peer.base_url() + "/bot<redacted>/getChat?chat_id=a%26b%3Dc");
    EXPECT_EQ(r.detail,
              R"(Telegram chat lookup returned HTTP 404. Body excerpt: {"ok":false,"description":"no route /bot<redacted>/getChat?chat_id=a%26b%3Dc for <redacted> or <redacted>"})");
    for (const std::string& text : {r.target, r.detail}) {
        EXPECT_EQ(text.find(token), std::string::npos);
        EXPECT_EQ(text.find(encoded), std::string::npos);
        // A spelling that also encodes the colon must not appear either.
        EXPECT_EQ(text.find("12%3Aa%2Fb%3Fc%23d%25e%26f%20g"), std::string::npos);
    }
}

TEST(TelegramCheck, LongBodyIsScrubbedBeforeItIsCut) {
    const std::string token = "777:ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The token straddles the 240-character cut.
    TestHttpPeer peer([&](const PeerRequest&) { return PeerReply::json(std::string(230, 'x') + token, 500); });
    GatewayInput g = gateway("tg", GatewayKind::telegram, {{"chat_id", "1"}, {"api_base_url", peer.base_url()}},
                             {{"bot_token", token}});
    GatewayValidationResult r = validate_telegram_gateway(g, quick_http());
    EXPECT_EQ(r.detail, "Telegram chat lookup returned HTTP 500. Body excerpt: " + std::string(230, 'x') + "<redacted>");
    EXPECT_EQ(r.detail.find("777:ABC"), std::string::npos);
}

TEST(TelegramCheck, TransportFailureHoldsNoToken) {
    // Connections to this port fail, which produces a transport error and no HTTP status.
    RefusingPort closed;
    const std::string base = closed.url();
    // Both halves of the token are too long to turn up by chance in a port or an error text.
    GatewayInput g = gateway("tg", GatewayKind::telegram, {{"chat_id", "@x"}, {"api_base_url", base}},
                             {{"bot_token", "48151623:SECRETtokenQvZk"}});
    GatewayValidationResult r = validate_telegram_gateway(g, quick_http());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.http_status, std::nullopt);
    EXPECT_EQ(r.target, base + "/bot<redacted>/getChat?chat_id=%40x");
    // The transport error text follows the fixed prefix, and neither half of the token may appear
    // in it.
    EXPECT_TRUE(r.detail.starts_with("Telegram chat lookup failed: ")) << r.detail;
    EXPECT_EQ(r.detail.find("SECRETtokenQvZk"), std::string::npos);
    EXPECT_EQ(r.detail.find("48151623"), std::string::npos);
}

TEST(TelegramCheck, BaseAddressLosesTrailingSlashesAndDefaultsToThePublicApi) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"ok":true,"result":{"id":"1"}})"); });
    GatewayInput g = gateway("tg", GatewayKind::telegram, {{"chat_id", "1"}, {"api_base_url", peer.base_url() + "///"}},
                             {{"bot_token", "t"}});
    GatewayValidationResult r = validate_telegram_gateway(g, quick_http());
    EXPECT_TRUE(r.success) << r.detail;
    // With the token "t" and the "///" removed, the path is /bott/getChat.
    EXPECT_EQ(peer.requests().at(0).target, "/bott/getChat?chat_id=1");

    // Surrounding spaces and trailing slashes are removed, but the /x path prefix is kept.
    EXPECT_EQ(telegram_api_base_url({{"api_base_url", " http://h:1/x// "}}), "http://h:1/x");
    // A value that is empty once trimmed and stripped of slashes falls back to the public API
    // base.
    EXPECT_EQ(telegram_api_base_url({{"api_base_url", " / "}}), "https://api.telegram.org");
    EXPECT_EQ(telegram_api_base_url({{"api_base_url", ""}}), "https://api.telegram.org");
    EXPECT_EQ(telegram_api_base_url({}), "https://api.telegram.org");
}

TEST(TelegramCheck, MissingValuesUseTheFixedTarget) {
    // A chat_id holding only a space counts as missing, and no request is built, so the target is
    // the fixed name.
    auto r = validate_telegram_gateway(gateway("tg", GatewayKind::telegram, {{"chat_id", " "}}, {{"bot_token", "t"}}));
    EXPECT_EQ(r.target, "telegram-chat-lookup");
    EXPECT_EQ(r.http_status, std::nullopt);
    EXPECT_EQ(r.detail, "gateway validation requires 'chat_id'");
    r = validate_telegram_gateway(gateway("tg", GatewayKind::telegram, {{"chat_id", "1"}}, {}));
    EXPECT_EQ(r.target, "telegram-chat-lookup");
    EXPECT_EQ(r.detail, "gateway validation requires 'bot_token'");
}

// ---- Discord ----

struct DiscordCase {
    const char* name;
    // The reply's own status is also the expected http_status, for both successes and failures.
    PeerReply reply;
    bool success;
    std::string detail;
};

TEST(DiscordCheck, LookupTable) {
    const std::vector<DiscordCase> cases = {
        {"found", PeerReply::json(R"({"id":"222","guild_id":"111","name":"general"})"), true,
         "Validated Discord bot access to channel '222' in guild '111'."},
        {"right channel, other guild", PeerReply::json(R"({"id":"222","guild_id":"999"})"), false,
         "Discord channel response returned guild '999' instead of the staged '111'"},
        {"other channel", PeerReply::json(R"({"id":"333","guild_id":"999"})"), false,
         "Discord channel response returned channel '333' instead of the staged '222'"},
        {"not found", PeerReply::json(R"({"message": "Unknown Channel", "code": 10003})", 404), false,
         R"(Discord channel lookup returned HTTP 404. Body excerpt: {"message": "Unknown Channel", "code": 10003})"},
        {"token refused", PeerReply::json(R"({"message": "401: Unauthorized", "code": 0})", 401), false,
         R"(Discord channel lookup returned HTTP 401. Body excerpt: {"message": "401: Unauthorized", "code": 0})"},
        {"body that is not JSON", PeerReply::json("not json"), false,
         "failed to parse Discord channel response: expected ident at line 1 column 2"},
        {"numeric id", PeerReply::json(R"({"id":222,"guild_id":"111"})"), false,
         "Discord channel response did not contain 'id'"},
        {"no guild", PeerReply::json(R"({"id":"222"})"), false,
         "Discord channel response did not contain 'guild_id'"},
        {"not an object", PeerReply::json(R"(["222"])"), false, "Discord channel response did not contain 'id'"},
    };
    for (const DiscordCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpPeer peer([&](const PeerRequest&) { return c.reply; });
        // The spaces around the channel_id are trimmed, as the target /channels/222 shows.
        GatewayInput g = gateway("dc", GatewayKind::discord, {{"guild_id", "111"}, {"channel_id", " 222 "}},
                                 {{"bot_token", "tok.en"}});
        // The base is passed explicitly, and its trailing "//" is dropped before /channels is
        // appended.
        GatewayValidationResult r = validate_discord_gateway(g, peer.base_url() + "/api/v10//", quick_http());
        EXPECT_EQ(r.gateway_kind, "discord");
        EXPECT_EQ(r.target, peer.base_url() + "/api/v10/channels/222");
        // When both ids differ, the channel mismatch is reported first; an integer id counts as
        // missing because it must be a string.
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.http_status, c.reply.status);
        EXPECT_EQ(r.detail, c.detail);
        auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/v10/channels/222");
        // Discord takes the token in the Authorization header, prefixed with "Bot ".
        EXPECT_EQ(requests[0].header("authorization"), "Bot tok.en");
        EXPECT_EQ(requests[0].header("user-agent"), "tavo-velmar-phase3-validator/1");
        EXPECT_EQ(requests[0].header("accept"), "application/json");
    }
}

TEST(DiscordCheck, EchoedTokenIsScrubbedBeforeItIsCut) {
    const std::string token = "zqdc.7f3a9c1e4b2d8a6f0e5c3b1a9d7f2e4c";
    // The body quotes the header it got; the token straddles the 240-character cut.
    TestHttpPeer peer([&](const PeerRequest& req) {
        // The body is 228 x's, then "Bot ", then the 37-character token that starts at position
        // 232. A cut at 240 would keep 8 token characters. The expected excerpt has no "Bot "
        // before <redacted>, so the whole header value is replaced.
        return PeerReply::json(std::string(228, 'x') + req.header("authorization"), 401);
    });
    GatewayInput g = gateway("dc", GatewayKind::discord, {{"guild_id", "1"}, {"channel_id", "2"}}, {{"bot_token", token}});
    GatewayValidationResult r = validate_discord_gateway(g, peer.base_url(), quick_http());
    EXPECT_EQ(r.detail, "Discord channel lookup returned HTTP 401. Body excerpt: " + std::string(228, 'x') + "<redacted>");
}

TEST(DiscordCheck, ChannelIdIsPercentEncoded) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"id":"a/b?c","guild_id":"g"})"); });
    GatewayInput g = gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "a/b?c"}},
                             {{"bot_token", "t"}});
    GatewayValidationResult r = validate_discord_gateway(g, peer.base_url(), quick_http());
    EXPECT_TRUE(r.success) << r.detail;
    // '/' and '?' in the channel id are encoded, so the id stays one path segment.
    EXPECT_EQ(peer.requests().at(0).target, "/channels/a%2Fb%3Fc");
    EXPECT_EQ(r.target, peer.base_url() + "/channels/a%2Fb%3Fc");
}

TEST(DiscordCheck, TransportFailureAndMissingValues) {
    RefusingPort closed;
    const std::string base = closed.url();
    GatewayInput g = gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}},
                             {{"bot_token", "SECRETtokenQvZk"}});
    GatewayValidationResult r = validate_discord_gateway(g, base, quick_http());
    // Even on a transport failure the target is built from the base and the channel.
    EXPECT_EQ(r.target, base + "/channels/c");
    EXPECT_EQ(r.http_status, std::nullopt);
    EXPECT_TRUE(r.detail.starts_with("Discord channel lookup failed: ")) << r.detail;
    EXPECT_EQ(r.detail.find("SECRETtokenQvZk"), std::string::npos);

    // A token with a control byte inside is never sent.
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"id":"c","guild_id":"g"})"); });
    // CR and LF in the token make the Authorization value unsendable, so the check fails before
    // any connection and the peer receives nothing.
    r = validate_discord_gateway(
        gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}}, {{"bot_token", "ab\r\nX-Evil: 1"}}),
        peer.base_url(), quick_http());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail,
              "Discord channel lookup failed: request header 'Authorization' holds a control character and was not sent");
    EXPECT_EQ(peer.requests().size(), 0u);

    // Guild first, then channel, then the token.
    r = validate_discord_gateway(gateway("dc", GatewayKind::discord, {}, {}), base);
    EXPECT_EQ(r.target, "discord-channel-lookup");
    EXPECT_EQ(r.detail, "gateway validation requires 'guild_id'");
    r = validate_discord_gateway(gateway("dc", GatewayKind::discord, {{"guild_id", "g"}}, {}), base);
    EXPECT_EQ(r.detail, "gateway validation requires 'channel_id'");
    r = validate_discord_gateway(gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}}, {}),
                                 base);
    EXPECT_EQ(r.detail, "gateway validation requires 'bot_token'");
    EXPECT_EQ(r.http_status, std::nullopt);
}

// ---- webhook, offline ----

struct WebhookCase {
    const char* name;
    // Gateways staged alongside the webhook, which the deliver setting is checked against.
    std::vector<GatewayInput> others;
    json::StringMap settings;
    json::StringMap secrets;
    std::string target;
    std::string detail;
    bool success;
};

TEST(WebhookCheck, OfflineTable) {
    const GatewayInput tg = gateway("tg", GatewayKind::telegram, {{"chat_id", "-100"}});
    // Disabled, so it does not satisfy deliver=telegram.
    const GatewayInput tg_off = gateway("tg", GatewayKind::telegram, {{"chat_id", "-100"}}, {}, false);
    const GatewayInput dc = gateway("dc", GatewayKind::discord, {{"channel_id", "c9"}});
    // Described as a 16-byte secret, so the surrounding spaces are trimmed before the length is
    // counted.
    const json::StringMap secret = {{"secret", "  0123456789abcdef  "}};
    // route_name is trimmed. events are split on commas and newlines, trimmed, deduplicated and
    // sorted. A blank prompt means the full payload, and deliver is case-sensitive. deliver_only
    // must be "true" or "false" and needs telegram or discord. Failures of the route or the secret
    // report the fixed target "webhook-route", while later failures report the POST target.
    const std::vector<WebhookCase> cases = {
        {"log, every event, full payload", {}, {{"route_name", " hooks-1 "}}, secret, "POST /webhooks/hooks-1",
         "Validated inbound webhook route 'hooks-1' with a 16-byte HMAC secret. The managed runtime will accept all "
         "event types and invoke the agent with the full JSON payload, then log the response locally.",
         true},
        {"events and a prompt",
         {},
         {{"route_name", "gh"}, {"events", "push, issues\nrelease,push"}, {"prompt", "Summarise {{body}}"}},
         secret,
         "POST /webhooks/gh",
         "Validated inbound webhook route 'gh' with a 16-byte HMAC secret. The managed runtime will accept events "
         "[issues, push, release] and invoke the agent with the rendered prompt template, then log the response "
         "locally.",
         true},
        {"blank prompt is the full payload", {}, {{"route_name", "gh"}, {"prompt", "  "}}, {{"secret", "s"}},
         "POST /webhooks/gh",
         "Validated inbound webhook route 'gh' with a 1-byte HMAC secret. The managed runtime will accept all event "
         "types and invoke the agent with the full JSON payload, then log the response locally.",
         true},
        {"deliver only to Telegram",
         {tg},
         {{"route_name", "alerts"}, {"deliver", "telegram"}, {"deliver_only", "true"}},
         secret,
         "POST /webhooks/alerts",
         "Validated inbound webhook route 'alerts' with a 16-byte HMAC secret. The managed runtime will accept all "
         "event types and deliver the full JSON payload directly with no agent run, then forward the response to the "
         "staged Telegram chat.",
         true},
        {"Discord delivery", {dc}, {{"route_name", "alerts"}, {"deliver", "discord"}}, secret, "POST /webhooks/alerts",
         "Validated inbound webhook route 'alerts' with a 16-byte HMAC secret. The managed runtime will accept all "
         "event types and invoke the agent with the full JSON payload, then forward the response to the staged "
         "Discord channel.",
         true},
        {"Telegram delivery while the only Telegram gateway is disabled",
         {tg_off},
         {{"route_name", "alerts"}, {"deliver", "telegram"}},
         secret,
         "POST /webhooks/alerts",
         "webhook delivery target 'telegram' requires an enabled Telegram gateway with chat_id",
         false},
        {"unknown delivery", {}, {{"route_name", "a"}, {"deliver", "Telegram"}}, secret, "POST /webhooks/a",
         "webhook deliver must be one of 'log', 'telegram', or 'discord'", false},
        {"deliver only with log", {}, {{"route_name", "a"}, {"deliver_only", "true"}}, secret, "POST /webhooks/a",
         "webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'", false},
        {"deliver only not a flag", {}, {{"route_name", "a"}, {"deliver_only", "yes"}}, secret, "POST /webhooks/a",
         "webhook deliver_only must be 'true' or 'false' when provided", false},
        {"no route", {}, {}, secret, "webhook-route", "gateway validation requires 'route_name'", false},
        {"bad route", {}, {{"route_name", "Hooks"}}, secret, "webhook-route",
         "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, "
         "digits, '-' or '_'",
         false},
        {"no secret", {}, {{"route_name", "a"}}, {{"secret", " "}}, "webhook-route",
         "gateway validation requires 'secret'", false},
    };
    for (const WebhookCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The webhook goes last, and the whole list, including the webhook itself, is passed as
        // the staged gateways.
        std::vector<GatewayInput> all = c.others;
        all.push_back(gateway("wh", GatewayKind::webhook, c.settings, c.secrets));
        GatewayValidationResult r = validate_webhook_gateway(all, all.back());
        EXPECT_EQ(r.gateway_id, "wh");
        EXPECT_EQ(r.gateway_kind, "webhook");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.success, c.success);
        // The webhook check never uses the network, so it never has an HTTP status.
        EXPECT_EQ(r.http_status, std::nullopt);
    }
}

// ---- e-mail ----

TEST(EmailCheck, PassesAndFailsWithTheSmtpTarget) {
    TempDir dir;
    TestCertificate cert = make_test_certificate(dir.path(), "localhost", "IP:127.0.0.1");
    SmtpOptions smtp;
    // The client trusts the test certificate through this extra CA file.
    smtp.extra_ca_file = cert.cert;
    {
        // Greeting, EHLO reply offering STARTTLS, go-ahead, TLS handshake, second EHLO offering
        // AUTH LOGIN, two 334 prompts answered by the client, 235 success, then 221 after QUIT.
        // Each hear() reads one client line. The inner scope ends the server before the next
        // check.
        ScriptedSmtpServer server({say("220 ready"), hear(), say("250-mx"), say("250 STARTTLS"), hear(), say("220 go"),
                                   start_tls(), hear(), say("250 AUTH LOGIN"), hear(), say("334 VXNlcm5hbWU6"), hear(),
                                   say("334 UGFzc3dvcmQ6"), hear(), say("235 ok"), hear(), say("221 bye")},
                                  &cert);
        GatewayInput g = gateway("mail", GatewayKind::email,
                                 {{"smtp_host", "127.0.0.1"},
                                  {"smtp_port", std::to_string(server.port())},
                                  {"smtp_tls_mode", "starttls"},
                                  {"sender_email", "bot@example.test"}},
                                 {{"smtp_password", "pw"}});
        GatewayValidationResult r = validate_email_gateway(g, smtp);
        EXPECT_TRUE(r.success) << r.detail;
        EXPECT_EQ(r.gateway_kind, "email");
        EXPECT_EQ(r.target, "smtp://127.0.0.1:" + std::to_string(server.port()) + " (starttls)");
        EXPECT_EQ(r.http_status, std::nullopt);
        EXPECT_EQ(r.detail, "Validated SMTP connectivity and AUTH LOGIN authentication for sender 'bot@example.test'.");
    }
    GatewayValidationResult r = validate_email_gateway(
        gateway("mail", GatewayKind::email, {{"smtp_host", "mx"}, {"smtp_port", "x"}}, {}), smtp);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.target, "smtp-auth");
    EXPECT_EQ(r.detail, "gateway validation requires 'smtp_port' to be a valid integer");
}

// ---- the step ----

class GatewayStepTest : public ::testing::Test {
protected:
    TempDir dir;
    // The report sits under directories that do not exist yet, so the step has to create them;
    // their modes are checked later.
    fs::path report = dir / "runtime" / "velmar" / "config" / "gateway-validation.json";
    RefusingPort closed;
    // Discord calls go to a refusing port unless a test points them at a peer.
    GatewayValidationOptions options{closed.url(), quick_http(), {}};
};

TEST_F(GatewayStepTest, NoEnabledGatewayBlocksAndWritesNothing) {
    write_file(report, "earlier");
    std::vector<GatewayInput> gateways = {gateway("tg", GatewayKind::telegram, {}, {}, false)};
    // The third argument is the draft fingerprint recorded in the summary.
    auto r = run_gateway_validation(report, gateways, 7, options);
    ASSERT_TRUE(r.has_value());
    // A block comes back as a reason in the value, not as an error.
    EXPECT_EQ(*r, "No enabled gateways are available for validation yet.");
    // With nothing to validate, the earlier report is left unchanged.
    EXPECT_EQ(read_file(report), "earlier");
    EXPECT_EQ(*run_gateway_validation(report, {}, 7, options), "No enabled gateways are available for validation yet.");
}

TEST_F(GatewayStepTest, FirstFailureEndsTheStepAndLaterGatewaysAreNotContacted) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"id":"c","guild_id":"g"})"); });
    options.discord_api_base_url = peer.base_url();
    std::vector<GatewayInput> gateways = {
        gateway("off", GatewayKind::telegram, {}, {}, false),  // invalid, but disabled
        gateway("hook", GatewayKind::webhook, {{"route_name", "Bad Route"}}, {{"secret", "s"}}),
        gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}}, {{"bot_token", "t"}}),
    };
    // The webhook fails, so the step stops before the Discord gateway, and the peer sees no
    // request.
    auto r = run_gateway_validation(report, gateways, 42, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, "
              "digits, '-' or '_'");
    EXPECT_EQ(peer.requests().size(), 0u);

    // The summary is still written and holds only the entries checked so far.
    auto summary = json::read_document<GatewayValidationSummary>(read_file(report));
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(summary->success);
    EXPECT_EQ(summary->draft_fingerprint, 42u);
    ASSERT_EQ(summary->gateways.size(), 1u);
    EXPECT_EQ(summary->gateways[0].gateway_id, "hook");
    EXPECT_EQ(summary->gateways[0].target, "webhook-route");
}

TEST_F(GatewayStepTest, AllPassWritesTheSummaryInKeyOrder) {
    TestHttpPeer peer([](const PeerRequest& req) {
        if (req.target.starts_with("/channels/")) return PeerReply::json(R"({"id":"c","guild_id":"g"})");
        return PeerReply::json(R"({"ok":true,"result":{"id":-5}})");
    });
    options.discord_api_base_url = peer.base_url();
    std::vector<GatewayInput> gateways = {
        gateway("tg", GatewayKind::telegram, {{"chat_id", "-5"}, {"api_base_url", peer.base_url()}},
                {{"bot_token", "T0KEN"}}),
        gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}}, {{"bot_token", "t"}}),
        gateway("wh", GatewayKind::webhook, {{"route_name", "in"}, {"deliver", "telegram"}}, {{"secret", "abc"}}),
        gateway("off", GatewayKind::email, {}, {}, false),
    };
    // Taken before the run, as a lower bound for validated_at_unix.
    std::uint64_t before = common::unix_now();
    // The largest uint64 fingerprint must come back as the exact integer text.
    auto r = run_gateway_validation(report, gateways, 18446744073709551615ull, options);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A value of nullopt means the step passed with no block.
    EXPECT_EQ(*r, std::nullopt);
    // Only Telegram and Discord make requests; the webhook is checked offline and the disabled
    // e-mail gateway is left out.
    EXPECT_EQ(peer.requests().size(), 2u);

    std::string text = read_file(report);
    auto summary = json::read_document<GatewayValidationSummary>(text);
    ASSERT_TRUE(summary.has_value());
    EXPECT_GE(summary->validated_at_unix, before);
    std::string at = std::to_string(summary->validated_at_unix);
    std::string tg_target = peer.base_url() + "/bot<redacted>/getChat?chat_id=-5";
    // Pretty-printed with two-space indents, the keys in fixed order, and a null http_status for
    // the webhook.
    EXPECT_EQ(text, R"({
  "version": 1,
  "draft_fingerprint": 18446744073709551615,
  "validated_at_unix": )" + at + R"(,
  "success": true,
  "gateways": [
    {
      "gateway_id": "tg",
      "gateway_kind": "telegram",
      "target": ")" + tg_target + R"(",
      "success": true,
      "http_status": 200,
      "detail": "Validated Telegram bot access to chat '-5'."
    },
    {
      "gateway_id": "dc",
      "gateway_kind": "discord",
      "target": ")" + peer.base_url() + R"(/channels/c",
      "success": true,
      "http_status": 200,
      "detail": "Validated Discord bot access to channel 'c' in guild 'g'."
    },
    {
      "gateway_id": "wh",
      "gateway_kind": "webhook",
      "target": "POST /webhooks/in",
      "success": true,
      "http_status": null,
      "detail": "Validated inbound webhook route 'in' with a 3-byte HMAC secret. The managed runtime will accept all event types and invoke the agent with the full JSON payload, then forward the response to the staged Telegram chat."
    }
  ]
})");
    EXPECT_EQ(text.find("T0KEN"), std::string::npos);
    // The report is written with mode 0640 and its created parent with 0750.
    EXPECT_EQ(mode_of(report) & 07777, 0640u);
    EXPECT_EQ(mode_of(report.parent_path()) & 07777, 0750u);
}

TEST_F(GatewayStepTest, FailedTelegramLookupFailsTheStepWithoutTheToken) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"ok":false})", 401); });
    std::vector<GatewayInput> gateways = {gateway(
        "tg", GatewayKind::telegram, {{"chat_id", "1"}, {"api_base_url", peer.base_url()}}, {{"bot_token", "T0KEN"}})};
    auto r = run_gateway_validation(report, gateways, 1, options);
    ASSERT_FALSE(r.has_value());
    // A failed check becomes a message error carrying the check's detail, after the summary is
    // written.
    EXPECT_EQ(r.error().kind, ProvisionerError::Kind::message);
    EXPECT_EQ(r.error().display(), R"(Telegram chat lookup returned HTTP 401. Body excerpt: {"ok":false})");
    std::string text = read_file(report);
    EXPECT_NE(text.find(R"("http_status": 401)"), std::string::npos);
    EXPECT_NE(text.find(R"("success": false)"), std::string::npos);
    EXPECT_EQ(text.find("T0KEN"), std::string::npos);
}

TEST_F(GatewayStepTest, KindWithoutACheckBlocksAfterWritingTheSummary) {
    std::vector<GatewayInput> gateways = {
        gateway("wh", GatewayKind::webhook, {{"route_name", "in"}}, {{"secret", "abc"}}),
        gateway("x", static_cast<GatewayKind>(9), {}),
        gateway("never", GatewayKind::telegram, {}),
    };
    auto r = run_gateway_validation(report, gateways, 3, options);
    ASSERT_TRUE(r.has_value());
    const std::string reason =
        "Gateway validation is currently wired for Telegram, Discord, email, and webhook gateways. 'unknown' remains "
        "pending later Phase 3 work.";
    // The block reason is returned as a value and is also stored as that entry's detail.
    EXPECT_EQ(*r, reason);
    auto summary = json::read_document<GatewayValidationSummary>(read_file(report));
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(summary->success);
    // Only the two gateways reached are recorded.
    ASSERT_EQ(summary->gateways.size(), 2u);
    EXPECT_TRUE(summary->gateways[0].success);
    EXPECT_EQ(summary->gateways[1].gateway_kind, "unknown");
    EXPECT_EQ(summary->gateways[1].target, "unknown");
    EXPECT_EQ(summary->gateways[1].http_status, std::nullopt);
    EXPECT_EQ(summary->gateways[1].detail, reason);
}

TEST_F(GatewayStepTest, SummaryWriteErrorFailsTheStep) {
    // A regular file stands where the report's parent directory should be, so the write fails.
    write_file(dir / "file", "x");
    fs::path bad = dir / "file" / "gateway-validation.json";
    std::vector<GatewayInput> ok = {gateway("wh", GatewayKind::webhook, {{"route_name", "in"}}, {{"secret", "s"}})};
    auto r = run_gateway_validation(bad, ok, 1, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io()) << r.error().display();
    std::vector<GatewayInput> failing = {gateway("wh", GatewayKind::webhook, {}, {})};
    // Even when a gateway fails, the I/O error of the summary write is what the step returns.
    r = run_gateway_validation(bad, failing, 1, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io()) << r.error().display();
}

TEST_F(GatewayStepTest, StepEightRunsThroughTheProvisionerWithItsDiscordBase) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"id":"c","guild_id":"g"})"); });
    ProvisionerConfig config;
    // The trailing slash in the configured Discord base is dropped, as the request target
    // /channels/c shows.
    config.discord_api_base_url = peer.base_url() + "/";
    Provisioner p(ProvisionerPaths(dir / "phase3"), config);
    ProvisioningInput input;
    input.gateways = {gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}}, {{"bot_token", "t"}})};
    // The step body runs through the provisioner with fingerprint 5, which is recorded in the
    // summary at the provisioner's path.
    auto r = p.run_step_body(input, ProvisionerStepId::validate_configured_gateways, 5);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(peer.requests().at(0).target, "/channels/c");
    auto summary = json::read_document<GatewayValidationSummary>(read_file(p.paths.gateway_validation_path));
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->success);
    EXPECT_EQ(summary->draft_fingerprint, 5u);
}

TEST_F(GatewayStepTest, DiscordBaseComesFromTheEnvironmentWhenTheProvisionerIsBuilt) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"id":"c","guild_id":"g"})"); });
    // The spaces around the value are trimmed and the /api/v10 path prefix is kept.
    ScopedEnv base("TAVO_VELMAR_DISCORD_API_BASE_URL", "  " + peer.base_url() + "/api/v10  ");
    // Built without a config, so the Discord base is read from the environment variable set above.
    Provisioner p(ProvisionerPaths(dir / "phase3"));
    std::vector<GatewayInput> gateways = {
        gateway("dc", GatewayKind::discord, {{"guild_id", "g"}, {"channel_id", "c"}}, {{"bot_token", "t"}})};
    auto r = p.validate_configured_gateways(gateways, 9);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(peer.requests().at(0).target, "/api/v10/channels/c");
}

}  // namespace
}  // namespace zq::provisioner
