// A whole install from the wizard's draft to the running gateway, through the HTTP API:
// a provider, a Telegram gateway, an e-mail gateway over STARTTLS and a webhook, every
// peer on loopback, all eleven steps to "completed".
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install_support.hpp"
#include "tests/support/smtp_test_server.hpp"

namespace {

using namespace zq::install_test;
namespace smtp = zq::provisioner::testing;

TEST(InstallFull, ProviderTelegramEmailAndWebhookRunToCompleted) {
    // Completion writes under /var/lib, which the daemon reaches only through unshare with a
    // private tmpfs there (own_var_lib below), so without mount namespaces the test is skipped
    // rather than failed.
    if (!namespaces_available()) GTEST_SKIP() << "needs unshare -m (root): completion writes under /var/lib";
    zq::test::TempDir certs;
    smtp::TestCertificate cert = smtp::make_test_certificate(certs.path(), "localhost", "IP:127.0.0.1");
    JsonPeer provider(R"({"object":"list","data":[{"id":"local-model","object":"model"}]})");
    JsonPeer telegram(R"({"ok":true,"result":{"id":-1001234567890,"type":"supergroup","title":"Home"}})");
    // Each hear() records one client line in the transcript and each say() sends one reply:
    // greeting, EHLO, the STARTTLS offer, STARTTLS, the handshake, a second EHLO, the AUTH offer,
    // AUTH, then QUIT. A client that sends its lines in another order gets the wrong replies.
    smtp::ScriptedSmtpServer mail({smtp::say("220 mx ready"), smtp::hear(), smtp::say("250-mx"),
                                   smtp::say("250 STARTTLS"), smtp::hear(), smtp::say("220 go ahead"),
                                   smtp::start_tls(), smtp::hear(), smtp::say("250-mx"),
                                   smtp::say("250 AUTH PLAIN LOGIN"), smtp::hear(), smtp::say("235 accepted"),
                                   smtp::hear(), smtp::say("221 bye")},
                                  &cert);

    // The daemon trusts the test certificate as its whole trust store.
    InstallDaemon d({.installer = true, .env = {{"SSL_CERT_FILE", cert.cert}}, .own_var_lib = true});
    // The state starts with setup_complete false, and completion is expected to flip it, which is
    // read back at the end.
    d.write_bootstrap_state();
    const std::string bot_token = "123456:AAF-secret-token";
    const std::string smtp_password = "mail-password-42";
    // The peers' ports are spliced into the settings, so the provider and every gateway talk only
    // to loopback; both secrets sit in variables so they can be searched for afterwards.
    const std::string draft =
        R"({"device_name":"kitchen-pi","timezone":"Europe/Berlin","gateways":[)"
        R"({"id":"family","kind":"telegram","enabled":true,)"
        R"("settings":{"chat_id":"-1001234567890","api_base_url":"http://127.0.0.1:)" +
        std::to_string(telegram.port()) + R"("},"secrets":{"bot_token":")" + bot_token + R"("}},)"
        R"({"id":"mail","kind":"email","enabled":true,"settings":{"imap_host":"127.0.0.1","imap_port":"993",)"
        R"("smtp_host":"127.0.0.1","smtp_port":")" + std::to_string(mail.port()) +
        R"(","smtp_tls_mode":"starttls","sender_email":"pi@example.test"},)"
        R"("secrets":{"smtp_password":")" + smtp_password + R"("}},)"
        R"({"id":"hooks","kind":"webhook","enabled":true,"settings":{"route_name":"alerts","deliver":"telegram"},)"
        R"("secrets":{"secret":"whsec-1"}}],)"
        R"("llm_provider":{"kind":"open-ai-compatible","settings":{"base_url":"http://127.0.0.1:)" +
        std::to_string(provider.port()) + R"(/v1","model":"local-model"}}})";
    ASSERT_EQ(d.put_draft(draft).status, 200);

    // The stream opens before the start and its first event, the current value, is consumed, so
    // until_final sees the install from its first step.
    EventStream events(d.port());
    ASSERT_TRUE(events.next_event(30s));
    zq::test::HttpResponse started = d.start();
    ASSERT_EQ(started.status, 202) << started.body;
    std::vector<Progress> seen = events.until_final();
    ASSERT_FALSE(seen.empty());
    // A blocked or failed value would also end until_final, so the last value is compared in full
    // and its detail is printed when it differs.
    ASSERT_EQ(seen.back().line(), "completed phase-3-managed-gateway-active") << seen.back().detail;

    EXPECT_GE(provider.requests(), 1);
    EXPECT_GE(telegram.requests(), 1);
    std::vector<std::string> said = mail.transcript();
    // Four lines are needed before indexing: both EHLOs, STARTTLS and AUTH; QUIT is checked
    // separately as the last line.
    ASSERT_GE(said.size(), 4u);
    EXPECT_EQ(said[0], "EHLO tavo-velmar.local");
    EXPECT_EQ(said[1], "STARTTLS");
    EXPECT_EQ(said[2], "EHLO tavo-velmar.local");
    // rfind at position 0 tests a prefix, so only the mechanism is fixed and not the encoded
    // credentials after it.
    EXPECT_EQ(said[3].rfind("AUTH PLAIN ", 0), 0u);
    EXPECT_EQ(said.back(), "QUIT");

    auto state = nlohmann::json::parse(std::ifstream(d.file("bootstrap-state.json")));
    EXPECT_EQ(state.at("setup_complete"), true);
    auto summary = nlohmann::json::parse(
        std::ifstream(d.setup_dir() / "runtime" / "velmar" / "config" / "gateway-validation.json"));
    // The whole summary is dumped and searched as text, so the token may appear in no field at any
    // depth.
    EXPECT_EQ(summary.dump().find(bot_token), std::string::npos);

    // No secret in any progress value the wizard saw.
    for (const Progress& p : seen) {
        // Details are free text shown to the wizard, so each one is searched for both secrets.
        EXPECT_EQ(p.detail.find(bot_token), std::string::npos) << p.line();
        EXPECT_EQ(p.detail.find(smtp_password), std::string::npos) << p.line();
    }
}

}  // namespace
