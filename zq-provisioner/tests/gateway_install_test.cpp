// The gateway step inside a whole install on the sim/ stand-ins: a provider and a Telegram
// peer on loopback, an SMTP server with STARTTLS trusted through SSL_CERT_FILE, a webhook
// delivering to the Telegram chat; then a failed gateway step rolled back and retried.

#include <gtest/gtest.h>

#include <atomic>

#include "http_client_test_peer.hpp"
#include "sim_setup.hpp"
#include "tests/support/smtp_test_server.hpp"
#include "test_support.hpp"
#include "zq-provisioner/validation/detail/gateway_validation.hpp"

namespace zq::provisioner::testing {
namespace {

using test::PeerReply;
using test::PeerRequest;
using test::TestHttpPeer;

constexpr const char* bot_token = "424242:TOKEN-secret_value";

// Scripted SMTP session. Each hear() lines up with one client line in the transcript checked
// later: EHLO, STARTTLS, EHLO again after the TLS upgrade, AUTH, then QUIT. The server offers
// STARTTLS before the upgrade and AUTH PLAIN only after it.
std::vector<SmtpStep> starttls_login() {
    return {say("220 mx ready"), hear(),       say("250-mx"),     say("250 STARTTLS"), hear(), say("220 go"),
            start_tls(),         hear(),       say("250 AUTH PLAIN"), hear(),           say("235 ok"), hear(),
            say("221 bye")};
}

class GatewayInstall : public SimProvisionerTest {
protected:
    void SetUp() override {
        SimProvisionerTest::SetUp();
        cert = make_test_certificate(tmp.path(), "localhost", "IP:127.0.0.1");
    }

    // One loopback base URL serves both the provider (under /v1) and the Telegram API. The
    // disabled discord gateway should not appear in the validation summary, so only three results
    // are expected.
    static ProvisioningInput input_for(const std::string& base_url, std::uint16_t smtp_port) {
        ProvisioningInput input;
        input.device_name = "kitchen-pi";
        input.timezone = "Europe/Berlin";
        input.llm_provider = LlmProviderInput{LlmProviderKind::ollama, {{"base_url", base_url + "/v1"}, {"default", "llama3"}}, {}};
        input.gateways = {
            GatewayInput{"tg", GatewayKind::telegram, true, {{"chat_id", "-1001"}, {"api_base_url", base_url}},
                         {{"bot_token", bot_token}}},
            GatewayInput{"mail", GatewayKind::email, true,
                         {{"smtp_host", "127.0.0.1"},
                          {"smtp_port", std::to_string(smtp_port)},
                          {"smtp_tls_mode", "starttls"},
                          {"sender_email", "pi@example.test"}},
                         {{"smtp_password", "mail-pass"}}},
            GatewayInput{"hook", GatewayKind::webhook, true, {{"route_name", "orders"}, {"deliver", "telegram"}},
                         {{"secret", "whsec-123"}}},
            GatewayInput{"spare", GatewayKind::discord, false, {}, {}},
        };
        return input;
    }

    // Parse failures are recorded through EXPECT_TRUE. The function then returns an empty map so
    // callers' size() and contains() checks still run.
    std::map<std::string, std::uint64_t> completed_steps() const {
        auto record = json::read_document<CheckpointFile>(read_file(setup_root() / "phase3" / "checkpoints.json"));
        EXPECT_TRUE(record.has_value());
        return record.has_value() ? record->completed_steps : std::map<std::string, std::uint64_t>{};
    }

    TestCertificate cert;
};

// Routing uses the request target alone. A models listing always succeeds, and every other request
// is answered as a Telegram chat lookup, with 401 when telegram_ok is false.
PeerReply provider_and_telegram(const PeerRequest& req, bool telegram_ok) {
    if (req.target.starts_with("/v1/models")) return PeerReply::json(R"({"data":[{"id":"llama3"}]})");
    if (!telegram_ok) return PeerReply::json(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401);
    return PeerReply::json(R"({"ok":true,"result":{"id":-1001,"type":"supergroup"}})");
}

TEST_F(GatewayInstall, AllElevenStepsCompleteWithTelegramEmailAndWebhook) {
    TestHttpPeer peer([](const PeerRequest& req) { return provider_and_telegram(req, true); });
    ScriptedSmtpServer smtp(starttls_login(), &cert);
    ScopedEnv trust("SSL_CERT_FILE", cert.cert);
    Provisioner p = provisioner();
    ProvisioningInput input = input_for(peer.base_url(), smtp.port());
    // Steps 0 through 10 make eleven checkpoints, which matches the size check below.
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(completed_steps().size(), 11u);

    auto summary = json::read_document<GatewayValidationSummary>(read_file(p.paths.gateway_validation_path));
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->success);
    ASSERT_EQ(summary->gateways.size(), 3u);
    // The summary redacts the bot token in the Telegram target, while the request actually sent
    // (checked below) carries it in full.
    EXPECT_EQ(summary->gateways[0].target, peer.base_url() + "/bot<redacted>/getChat?chat_id=-1001");
    EXPECT_EQ(summary->gateways[1].target, "smtp://127.0.0.1:" + std::to_string(smtp.port()) + " (starttls)");
    EXPECT_EQ(summary->gateways[1].detail,
              "Validated SMTP connectivity and AUTH PLAIN authentication for sender 'pi@example.test'.");
    EXPECT_EQ(summary->gateways[2].target, "POST /webhooks/orders");
    EXPECT_EQ(smtp.transcript(), (std::vector<std::string>{"EHLO tavo-velmar.local", "STARTTLS",
                                                          "EHLO tavo-velmar.local",
                                                          "AUTH PLAIN AHNqVDR7GR6tfMZsbRLhqWBlFJrrPXChn8H=", "QUIT"}));

    std::string text = read_file(p.paths.gateway_validation_path);
    // The encoded AUTH PLAIN argument counts as a secret too, because it embeds the SMTP password.
    for (const char* secret : {bot_token, "mail-pass", "AHNqVDR7GR6tfMZsbRLhqWBlFJrrPXChn8H=", "whsec-123"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    auto requests = peer.requests();
    // Two requests are expected: the models lookup first, then the chat lookup.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/bot424242:TOKEN-secret_value/getChat?chat_id=-1001");
    EXPECT_EQ(requests[1].header("user-agent"), "tavo-velmar-phase3-validator/1");
}

TEST_F(GatewayInstall, FailedGatewayStepIsRolledBackThenRetried) {
    // The flag is atomic because the peer's handler reads it while the test body writes it.
    std::atomic<bool> telegram_ok = false;
    TestHttpPeer peer([&](const PeerRequest& req) { return provider_and_telegram(req, telegram_ok); });
    Provisioner p = provisioner();
    // The port is irrelevant here because the email gateway is removed on the next line.
    ProvisioningInput input = input_for(peer.base_url(), 9);
    // Index 1 is the "mail" gateway, so only the Telegram and webhook gateways stay.
    input.gateways.erase(input.gateways.begin() + 1);  // no e-mail this time
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6, 7});

    // Step 8 is run through the recovery path so that a failure triggers the rollback. The error
    // message quotes the peer's 401 body.
    auto failed = p.run_step_with_recovery(input, ProvisionerStepId::validate_configured_gateways);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message,
              R"(Telegram chat lookup returned HTTP 401. Body excerpt: {"ok":false,"error_code":401,"description":"Unauthorized"})");
    // Recovery notes are also checked so that none of them leaks the bot token.
    for (const std::string& note : failed.error().recovery_notes) EXPECT_EQ(note.find(bot_token), std::string::npos);
    // The summary sits in the runtime root, which the rollback restores as it was.
    EXPECT_FALSE(fs::exists(p.paths.gateway_validation_path));
    EXPECT_FALSE(completed_steps().contains("validate-configured-gateways"));

    telegram_ok = true;
    // Step 8 is re-run after the rollback, and this time it succeeds. The summary then lists only
    // the two remaining enabled gateways.
    run_steps(p, input, {8, 9});
    auto summary = json::read_document<GatewayValidationSummary>(read_file(p.paths.gateway_validation_path));
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->success);
    EXPECT_EQ(summary->gateways.size(), 2u);
}

// With every gateway disabled, the step returns a value carrying a blocked reason rather than an
// error. It writes neither a checkpoint nor a summary file.
TEST_F(GatewayInstall, NoEnabledGatewayBlocksTheStep) {
    TestHttpPeer peer([](const PeerRequest& req) { return provider_and_telegram(req, true); });
    Provisioner p = provisioner();
    ProvisioningInput input = input_for(peer.base_url(), 9);
    for (GatewayInput& g : input.gateways) g.enabled = false;
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6, 7});
    auto outcome = p.run_step_with_recovery(input, ProvisionerStepId::validate_configured_gateways);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->blocked_reason, "No enabled gateways are available for validation yet.");
    EXPECT_FALSE(completed_steps().contains("validate-configured-gateways"));
    EXPECT_FALSE(fs::exists(p.paths.gateway_validation_path));
}

}  // namespace
}  // namespace zq::provisioner::testing
