// The SMTP client against a scripted peer on loopback: plain, STARTTLS and implicit TLS,
// and a peer that misbehaves on cue. Each failure text is pinned.

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/refusing_port.hpp"
#include "tests/support/smtp_test_server.hpp"
#include "zq-provisioner/tests/test_support.hpp"
#include "zq-provisioner/tests/tree_listing.hpp"
#include "zq-provisioner/validation/detail/smtp.hpp"

namespace zq::provisioner {
namespace {

using namespace zq::provisioner::testing;

// "\0alice\0s3cret" and its parts in Base64.
constexpr const char* plain_b64 = "AGFsaWNlAHMzY3JldA==";
// user_b64 and pass_b64 are sent one per line in the AUTH LOGIN exchange, so transcripts can be
// compared. pass_b64 and plain_b64 are also searched for in every failure text, together with the
// raw password, to show that no form of the secret leaks into an error.
constexpr const char* user_b64 = "YWxpY2U=";
constexpr const char* pass_b64 = "czNjcmV0";

class SmtpClientTest : public ::testing::Test {
protected:
    // The pointers are static so they outlive each test. The directory is created first because
    // make_test_certificate writes its files into it.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        good_ = new TestCertificate(make_test_certificate(dir_->path(), "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1"));
        wrong_ = new TestCertificate(make_test_certificate(dir_->path(), "other.test", "DNS:other.test"));
    }
    // The certificates are deleted before the directory that holds their files.
    static void TearDownTestSuite() {
        delete good_;
        delete wrong_;
        delete dir_;
    }

    static SmtpSettings settings(std::uint16_t port, SmtpTlsMode mode, std::string host = "127.0.0.1") {
        return SmtpSettings{std::move(host), port, "bot@example.test", "alice", "s3cret", mode};
    }

    // Connect and write time-outs are 5 s each. read_timeout can be lowered so that cases whose
    // peer hangs end in 200 ms instead of waiting out a full read.
    static SmtpOptions options(std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
        SmtpOptions o;
        o.read_timeout = read_timeout;
        o.write_timeout = std::chrono::seconds(5);
        o.connect_timeout = std::chrono::seconds(5);
        // Only good_ is trusted by default. Tests that need wrong_ or no extra CA overwrite or
        // clear this field on their own copy.
        o.extra_ca_file = good_->cert;
        return o;
    }

    // These stay null outside the suite's lifetime.
    static inline TempDir* dir_ = nullptr;
    static inline TestCertificate* good_ = nullptr;
    static inline TestCertificate* wrong_ = nullptr;
};

// Concatenates peer scripts: a is taken by value, b is appended, and the result is returned. This
// lets a case read as greet + middle steps + auth_plain_ok.
std::vector<SmtpStep> operator+(std::vector<SmtpStep> a, const std::vector<SmtpStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// greet sends the 220 greeting and then reads the client's EHLO. auth_plain_ok reads AUTH, accepts
// it with 235, reads QUIT and answers 221. Both expect the capability lines to come between them.
const std::vector<SmtpStep> greet = {say("220 mail.test ESMTP ready"), hear()};
const std::vector<SmtpStep> auth_plain_ok = {hear(), say("235 2.7.0 accepted"), hear(), say("221 bye")};

// One scripted conversation. name feeds SCOPED_TRACE. script drives the peer. mechanism and the
// success text are checked only when failure is empty. read_timeout goes into the client's
// options.
struct Case {
    const char* name;
    SmtpTlsMode mode;
    std::vector<SmtpStep> script;
    // Empty when the check passes; else the detail with "{hp}" for host:port.
    std::string failure;
    // Only checked on success. The default matches the cases where PLAIN is offered.
    std::string mechanism = "AUTH PLAIN";
    // An empty list skips the transcript comparison, so most failure cases do not pin what the
    // peer heard.
    std::vector<std::string> heard = {};
    std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
};

std::string fill(std::string text, std::uint16_t port) {
    std::string hp = "127.0.0.1:" + std::to_string(port);
    for (std::size_t at; (at = text.find("{hp}")) != std::string::npos;) text.replace(at, 4, hp);
    return text;
}

TEST_F(SmtpClientTest, ConversationTable) {
    using M = SmtpTlsMode;
    // The client sends this same EHLO line every time, so the STARTTLS transcript lists it twice:
    // once in plain text and once more inside TLS.
    const std::string ehlo = "EHLO tavo-velmar.local";
    // The expected AUTH PLAIN command carries the Base64 blob inline, with no separate challenge
    // round.
    const std::string plain = std::string("AUTH PLAIN ") + plain_b64;
    // Rules these rows pin. STARTTLS is matched case-insensitively after trimming, but only as a
    // whole capability. The AUTH keyword is case-sensitive, and only the first AUTH capability is
    // consulted. A bare three-byte "250" ends a reply and yields no capability. A leading plus
    // with two digits parses as a code. Time-outs surface as the OS error text. Bytes the peer
    // sends before the TLS upgrade are discarded, so the capabilities read inside TLS decide the
    // mechanism.
    const std::vector<Case> cases = {
        {"plain login with PLAIN", M::none,
         greet + std::vector{say("250-mail.test"), say("250-AUTH PLAIN LOGIN"), say("250 SIZE 1000")} + auth_plain_ok,
         "", "AUTH PLAIN", {ehlo, plain, "QUIT"}},
        {"STARTTLS, then EHLO again inside TLS", M::starttls,
         greet + std::vector{say("250-mail.test"), say("250 STARTTLS"), hear(), say("220 go ahead"), start_tls(),
                             hear(), say("250-mail.test"), say("250 AUTH PLAIN")} +
             auth_plain_ok,
         "", "AUTH PLAIN", {ehlo, "STARTTLS", ehlo, plain, "QUIT"}},
        {"implicit TLS", M::tls,
         std::vector{start_tls()} + greet + std::vector{say("250-mail.test"), say("250 AUTH LOGIN PLAIN")} +
             auth_plain_ok,
         "", "AUTH PLAIN", {ehlo, plain, "QUIT"}},
        {"no STARTTLS offered", M::starttls, greet + std::vector{say("250-mail.test"), say("250 AUTH PLAIN"), hang()},
         "SMTP server {hp} does not advertise STARTTLS.", "", {ehlo}},
        {"STARTTLS followed by further words is not STARTTLS", M::starttls,
         greet + std::vector{say("250-mail.test"), say("250 STARTTLS now"), hang()},
         "SMTP server {hp} does not advertise STARTTLS."},
        {"STARTTLS in mixed case with trailing spaces", M::starttls,
         greet + std::vector{say("250-mail.test"), say("250 StartTls   "), hear(), say("220 go"), start_tls(), hear(),
                             say("250 AUTH PLAIN")} +
             auth_plain_ok,
         ""},
        {"STARTTLS refused", M::starttls,
         greet + std::vector{say("250 STARTTLS"), hear(), say("454 TLS not available")},
         "SMTP STARTTLS failed for {hp} with status 454."},
        {"AUTH refused with 535", M::none,
         greet + std::vector{say("250 AUTH PLAIN"), hear(), say("535 5.7.8 bad credentials")},
         "SMTP authentication rejected: check username/password and TLS mode.", "", {ehlo, plain}},
        {"AUTH refused with 534", M::none, greet + std::vector{say("250 AUTH PLAIN"), hear(), say("534 weak")},
         "SMTP authentication rejected: check username/password and TLS mode."},
        {"AUTH PLAIN other status", M::none,
         greet + std::vector{say("250 AUTH PLAIN"), hear(), say("454 try later")},
         "SMTP AUTH PLAIN failed with status 454."},
        {"only LOGIN offered", M::none,
         greet + std::vector{say("250-mail.test"), say("250 AUTH LOGIN"), hear(), say("334 VXNlcm5hbWU6"), hear(),
                             say("334 UGFzc3dvcmQ6"), hear(), say("235 ok"), hear(), say("221 bye")},
         "", "AUTH LOGIN", {ehlo, "AUTH LOGIN", user_b64, pass_b64, "QUIT"}},
        {"LOGIN without a prompt", M::none, greet + std::vector{say("250 AUTH LOGIN"), hear(), say("503 no")},
         "SMTP AUTH LOGIN did not prompt for credentials (status 503)."},
        {"LOGIN refuses the user name", M::none,
         greet + std::vector{say("250 AUTH LOGIN"), hear(), say("334 VXNlcm5hbWU6"), hear(), say("535 who")},
         "SMTP AUTH LOGIN did not accept the staged username (status 535)."},
        {"LOGIN refuses the password", M::none,
         greet + std::vector{say("250 AUTH LOGIN"), hear(), say("334 a"), hear(), say("334 b"), hear(), say("535 no")},
         "SMTP authentication rejected: check username/password and TLS mode."},
        {"LOGIN other status", M::none,
         greet + std::vector{say("250 AUTH LOGIN"), hear(), say("334 a"), hear(), say("334 b"), hear(), say("454 no")},
         "SMTP AUTH LOGIN failed with status 454."},
        {"PLAIN wins over LOGIN in either order", M::none,
         greet + std::vector{say("250 AUTH LOGIN CRAM-MD5 plain")} + auth_plain_ok, "", "AUTH PLAIN"},
        {"lower-case AUTH keyword is no capability", M::none,
         greet + std::vector{say("250-mail.test"), say("250 auth PLAIN LOGIN")},
         "SMTP server {hp} does not advertise AUTH PLAIN or LOGIN."},
        {"only the first AUTH capability counts", M::none,
         greet + std::vector{say("250-AUTH CRAM-MD5"), say("250 AUTH PLAIN")},
         "SMTP server {hp} does not advertise AUTH PLAIN or LOGIN."},
        {"a line of 3 bytes ends the reply", M::none,
         greet + std::vector{say("250-AUTH PLAIN"), say("250"), hear(), say("235"), hear(), say("221")}, ""},
        {"a line of 3 bytes gives no capability", M::none, greet + std::vector{say("250-mail.test"), say("250")},
         "SMTP server {hp} does not advertise AUTH PLAIN or LOGIN."},
        {"a line of 2 bytes is too short", M::none, greet + std::vector{say("25")},
         "SMTP response line was too short: 25"},
        {"a greeting of 2 characters is too short", M::none, std::vector{raw("2\xc3\xa9\r\n")},
         "SMTP response line was too short: 2\xc3\xa9"},
        {"a line without a status code", M::none, std::vector{say("hello there")},
         "SMTP response line did not start with a status code: hello there"},
        {"a sign and two digits read as a code", M::none, std::vector{say("+20 odd")},
         "SMTP server {hp} did not send a ready greeting (expected 220, got 20)."},
        {"a line that is not UTF-8", M::none, std::vector{raw("220 \xff\r\n")},
         "SMTP response read failed: stream did not contain valid UTF-8"},
        {"closing mid-reply", M::none, greet + std::vector{say("250-mail.test"), close_now()},
         "SMTP server closed the connection unexpectedly."},
        {"closing mid-reply inside TLS", M::tls,
         std::vector{start_tls()} + greet + std::vector{say("250-mail.test"), close_now()},
         "SMTP server closed the connection unexpectedly."},
        // The peer reads the EHLO before it closes: closing on unread input would reset the
        // connection instead, depending on which side the scheduler runs first.
        {"closing after the greeting", M::none, std::vector{say("220 ready"), hear(), close_now()},
         "SMTP server closed the connection unexpectedly."},
        {"greeting that is not 220", M::none, std::vector{say("554 go away")},
         "SMTP server {hp} did not send a ready greeting (expected 220, got 554)."},
        {"EHLO refused", M::none, greet + std::vector{say("500 what")}, "SMTP EHLO failed with status 500."},
        {"a greeting that never comes", M::none, std::vector{hang()},
         "SMTP response read failed: Resource temporarily unavailable (os error 11)", "", {},
         std::chrono::milliseconds(200)},
        {"an implicit TLS handshake that never comes", M::tls, std::vector{hang()},
         "SMTP TLS handshake failed for {hp}: the TLS handshake would block", "", {}, std::chrono::milliseconds(200)},
        {"a STARTTLS handshake that never comes", M::starttls,
         greet + std::vector{say("250 STARTTLS"), hear(), say("220 go"), hang()},
         "SMTP STARTTLS handshake failed for {hp}: the TLS handshake would block.", "", {},
         std::chrono::milliseconds(200)},
        {"a plain server on an implicit TLS port", M::tls, std::vector{say("220 plain ready"), hang()},
         "SMTP TLS handshake failed for {hp}: error:0A00010B:SSL routines::wrong version number"},
        {"bytes sent before the upgrade are discarded", M::starttls,
         greet + std::vector{say("250 STARTTLS"), hear(), raw("220 go\r\n250 AUTH PLAIN\r\n"), start_tls(), hear(),
                             say("250 AUTH LOGIN"), hear(), say("334 a"), hear(), say("334 b"), hear(), say("235 ok"),
                             hear(), say("221 bye")},
         "", "AUTH LOGIN"},
    };

    // A small trust file in place of the system bundle keeps each check quick.
    ScopedEnv trust("SSL_CERT_FILE", good_->cert);
    // Each case gets a new peer on a fresh port, and SCOPED_TRACE labels any failed expectation
    // with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // good_ is the certificate the peer presents at each start_tls step in its script.
        ScriptedSmtpServer server(c.script, good_);
        // The port comes from the peer. The mode and read time-out come from the case.
        auto result = check_smtp_server(settings(server.port(), c.mode), options(c.read_timeout));
        std::string target = "smtp://127.0.0.1:" + std::to_string(server.port()) + " (" +
                             std::string(smtp_tls_mode_name(c.mode)) + ")";
        // On success the detail text is built from the chosen mechanism and the sender, so a wrong
        // mechanism fails two expectations.
        if (c.failure.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().detail;
            EXPECT_EQ(result->target, target);
            EXPECT_EQ(result->mechanism, c.mechanism);
            EXPECT_EQ(result->detail, "Validated SMTP connectivity and " + c.mechanism +
                                          " authentication for sender 'bot@example.test'.");
        } else {
            // On failure the target is still set, and the detail must equal the case text after
            // "{hp}" is filled with this peer's port.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().target, target);
            EXPECT_EQ(result.error().detail, fill(c.failure, server.port()));
            // None of the raw password, the PLAIN blob or the encoded password may appear in the
            // failure text.
            for (const char* secret : {"s3cret", plain_b64, pass_b64})
                EXPECT_EQ(result.error().detail.find(secret), std::string::npos);
        }
        // The transcript holds the lines the peer read, in order. It is compared only when the
        // case lists lines.
        auto heard = server.transcript();
        if (!c.heard.empty()) {
            EXPECT_EQ(heard, c.heard);
        }
    }
}

// With a host name, the client sends that name as SNI and verifies the certificate against it.
// With wrong_ presented and trusted, the chain is accepted, so the failure comes from the name
// check alone.
TEST_F(SmtpClientTest, ImplicitTlsSendsTheHostNameAsServerNameAndChecksIt) {
    // The first address "localhost" resolves to is the one the client uses.
    addrinfo hints{};
    // Only the socket type is set, so any address family may come first. The peer must listen on
    // whatever address the client will reach.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The service "25" only fills in a port for the lookup. No connection is made here.
    ASSERT_EQ(::getaddrinfo("localhost", "25", &hints, &found), 0);
    char host[NI_MAXHOST];
    ASSERT_EQ(::getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST), 0);
    ::freeaddrinfo(found);

    {
        // The peer listens on the address the client will pick for "localhost" and records the SNI
        // it receives.
        ScriptedSmtpServer server(std::vector{start_tls()} + greet + std::vector{say("250 AUTH PLAIN")} + auth_plain_ok,
                                  good_, host);
        auto result = check_smtp_server(settings(server.port(), SmtpTlsMode::tls, "localhost"), options());
        ASSERT_TRUE(result.has_value()) << result.error().detail;
        // The name the client sent equals the configured host, not the address it resolved to.
        EXPECT_EQ(server.sni(), "localhost");
    }
    {
        // A copy of the options trusts wrong_ only, so the chain verifies and only the name
        // differs.
        SmtpOptions o = options();
        o.extra_ca_file = wrong_->cert;
        // The peer stops after its side of the handshake, so the client's verification failure is
        // the only way out.
        ScriptedSmtpServer server(std::vector{start_tls(), hang()}, wrong_, host);
        auto result = check_smtp_server(settings(server.port(), SmtpTlsMode::tls, "localhost"), o);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().detail,
                  "SMTP TLS handshake failed for localhost:" + std::to_string(server.port()) +
                      ": error:0A000086:SSL routines::certificate verify failed (hostname mismatch)");
    }
}

// An address literal gets no SNI, which the peer records as an empty string. Verification checks
// the IP address instead, so trusting wrong_ fails with "IP address mismatch".
TEST_F(SmtpClientTest, AddressLiteralGetsNoServerNameAndAnAddressCheck) {
    {
        ScriptedSmtpServer server(std::vector{start_tls()} + greet + std::vector{say("250 AUTH PLAIN")} + auth_plain_ok,
                                  good_);
        auto result = check_smtp_server(settings(server.port(), SmtpTlsMode::tls), options());
        ASSERT_TRUE(result.has_value()) << result.error().detail;
        // An empty string here means no server name was sent at all.
        EXPECT_EQ(server.sni(), "");
    }
    {
        SmtpOptions o = options();
        o.extra_ca_file = wrong_->cert;
        ScriptedSmtpServer server(std::vector{start_tls(), hang()}, wrong_);
        auto result = check_smtp_server(settings(server.port(), SmtpTlsMode::tls), o);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().detail, "SMTP TLS handshake failed for 127.0.0.1:" + std::to_string(server.port()) +
                                             ": error:0A000086:SSL routines::certificate verify failed (IP address "
                                             "mismatch)");
    }
}

// STARTTLS runs the same certificate checks as implicit TLS. Its failure text begins "SMTP
// STARTTLS handshake failed" instead of "SMTP TLS handshake failed", which tells the two paths
// apart.
TEST_F(SmtpClientTest, WrongHostCertificateFailsTheStartTlsHandshake) {
    SmtpOptions o = options();
    o.extra_ca_file = wrong_->cert;
    ScriptedSmtpServer server(greet + std::vector{say("250 STARTTLS"), hear(), say("220 go"), start_tls(), hang()},
                              wrong_);
    auto result = check_smtp_server(settings(server.port(), SmtpTlsMode::starttls), o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail, "SMTP STARTTLS handshake failed for 127.0.0.1:" + std::to_string(server.port()) +
                                         ": error:0A000086:SSL routines::certificate verify failed (IP address "
                                         "mismatch)");
}

// With no extra CA file, and no SSL_CERT_FILE set in this test, good_ is not trusted, and its
// self-signed chain is rejected during the handshake.
TEST_F(SmtpClientTest, UntrustedCertificateFailsWithoutTheTestCa) {
    SmtpOptions o = options();
    o.extra_ca_file.clear();
    ScriptedSmtpServer server(std::vector{start_tls(), hang()}, good_);
    auto result = check_smtp_server(settings(server.port(), SmtpTlsMode::tls), o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail, "SMTP TLS handshake failed for 127.0.0.1:" + std::to_string(server.port()) +
                                         ": error:0A000086:SSL routines::certificate verify failed (self-signed "
                                         "certificate)");
}

// With extra_ca_file cleared, trust comes only from the default verify paths. Setting
// SSL_CERT_FILE to good_ is enough for the handshake to succeed.
TEST_F(SmtpClientTest, SystemTrustStoreIsFoundThroughTheUsualVariables) {
    SmtpOptions o = options();
    o.extra_ca_file.clear();
    ScopedEnv trust("SSL_CERT_FILE", good_->cert);
    ScriptedSmtpServer server(std::vector{start_tls()} + greet + std::vector{say("250 AUTH PLAIN")} + auth_plain_ok,
                              good_);
    auto result = check_smtp_server(settings(server.port(), SmtpTlsMode::tls), o);
    ASSERT_TRUE(result.has_value()) << result.error().detail;
}

// Checks that connect_timeout bounds the connect itself. The client must report ETIMEDOUT and
// return well before the 5 s read and write time-outs could matter.
TEST_F(SmtpClientTest, ConnectTimeOut) {
    // A listener whose accept queue is full drops further SYNs, so the next connect hangs.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address is zero-initialised apart from family and host, so port 0 lets the kernel choose
    // a port. getsockname reads the chosen port back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // A backlog of 0 leaves room for one queued connection at most, and the filler takes it.
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The filler is never accepted. It stays in the queue until it is closed after the check.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);

    SmtpOptions o = options();
    o.connect_timeout = std::chrono::milliseconds(200);
    // sin_port is in network byte order and must be converted before it is used as a number.
    std::uint16_t port = ntohs(addr.sin_port);
    auto started = std::chrono::steady_clock::now();
    // Plain mode, so the failure can only come from connecting.
    auto result = check_smtp_server(settings(port, SmtpTlsMode::none), o);
    auto took = std::chrono::steady_clock::now() - started;
    ::close(filler);
    ::close(listener);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail,
              "SMTP connection failed for 127.0.0.1:" + std::to_string(port) + ": Connection timed out (os error 110)");
    // The 2 s bound is far under the 5 s default of options(), which shows the 200 ms connect
    // time-out took effect.
    EXPECT_LT(took, std::chrono::seconds(2));
}

// RefusingPort yields a port with nothing listening. The target still names the host, port and
// "(none)" mode, and the detail carries the OS error text for refusal.
TEST_F(SmtpClientTest, RefusedConnectionNamesHostAndPort) {
    zq::testing::RefusingPort closed;
    const std::uint16_t port = closed.port();
    auto result = check_smtp_server(settings(port, SmtpTlsMode::none), options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().target, "smtp://127.0.0.1:" + std::to_string(port) + " (none)");
    EXPECT_EQ(result.error().detail,
              "SMTP connection failed for 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
}

// validate_smtp_gateway reads the settings and secrets maps, trims host and password, and then
// runs the same conversation as check_smtp_server against the scripted peer.
TEST_F(SmtpClientTest, GatewayCheckReadsTheSettingsThenTalks) {
    ScriptedSmtpServer server(greet + std::vector{say("250 AUTH PLAIN")} + auth_plain_ok, good_);
    // The host carries surrounding spaces and the port arrives as text. Both must be normalised
    // before the target string is built.
    json::StringMap settings_map = {{"smtp_host", " 127.0.0.1 "},
                                    {"smtp_port", std::to_string(server.port())},
                                    {"sender_email", "bot@example.test"},
                                    {"smtp_username", "alice"}};
    // The password comes from the secrets map, with leading spaces and a trailing newline that
    // must not reach the wire.
    auto result = validate_smtp_gateway(settings_map, {{"smtp_password", "  s3cret\n"}}, options());
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    // The trimmed host appears in the target. The default mode for a port that is neither 587 nor
    // 465 is none.
    EXPECT_EQ(result->target, "smtp://127.0.0.1:" + std::to_string(server.port()) + " (none)");
    EXPECT_EQ(result->detail, "Validated SMTP connectivity and AUTH PLAIN authentication for sender 'bot@example.test'.");
    // The trimmed password went into AUTH PLAIN.
    EXPECT_EQ(server.transcript().at(1), std::string("AUTH PLAIN ") + plain_b64);
}

// A peer that greets "220-still here" at a steady pace and never finishes its reply, until
// the client hangs up (or ten minutes have passed).
class DrippingPeer {
public:
    // Binds loopback on a kernel-chosen port with a backlog of 1, and throws if binding or
    // listening fails. It then starts serve on its own thread to handle a single client.
    explicit DrippingPeer(std::chrono::milliseconds pace) : pace_(pace) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, after port_ is known, so callers may connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    // The destructor blocks until serve returns: after the client hangs up, after ten minutes, or
    // after 10 s with no connection.
    ~DrippingPeer() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Joining first makes sent_ final before it is read from this thread. The no-op thread left in
    // thread_ keeps the destructor's second join valid.
    int lines_sent() {
        thread_.join();
        thread_ = std::thread([] {});
        return sent_;
    }

private:
    // Waits up to 10 s for one connection. It then repeats: send one continuation line, wait pace_
    // for any event on the socket. A timeout means the client is still there; data, hang-up or an
    // error ends the loop.
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        // poll returns 1 only when the listener has a pending connection. A timeout or an error
        // gives up without accepting.
        if (::poll(&p, 1, 10000) != 1) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (std::chrono::steady_clock::now() < give_up) {
            // 16 is the byte length of the line. MSG_NOSIGNAL turns a write to a closed peer into
            // an error return instead of SIGPIPE, and any short write stops the drip.
            if (::send(fd, "220-still here\r\n", 16, MSG_NOSIGNAL) != 16) break;
            ++sent_;
            pollfd c{fd, POLLIN, 0};
            // Zero means the pace elapsed quietly. A client close shows up as readable (EOF) or
            // hang-up, and any nonzero result stops.
            if (::poll(&c, 1, static_cast<int>(pace_.count())) != 0) break;  // the client hung up
        }
        ::close(fd);
    }

    std::chrono::milliseconds pace_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written only by the serve thread, and read only after a join.
    int sent_ = 0;
    std::thread thread_;
};

// Checks the limits that keep memory bounded: the line size, the line count per reply, and the
// redaction of echoed credentials. Then it checks that the overall deadline, not the read
// time-out, stops a peer that keeps a reply open.
TEST_F(SmtpClientTest, AFloodingOrDrippingPeerEndsTheCheckWithBoundedMemory) {
    using M = SmtpTlsMode;
    // "250-" plus 4092 bytes is exactly 4096 bytes, which is allowed because the limit does not
    // count the CRLF.
    const std::string ehlo_line = "250-" + std::string(4092, 'e');  // 4,096 bytes: still fine
    // 4 << 20 bytes with no line end must fail at the limit instead of being buffered whole. "220
    // " plus 4093 bytes is 4097, one over. 100 continuation lines plus "220 ready" make 101 lines
    // and fail, while 99 lines plus greet's line make exactly 100 and pass. Echoed credentials,
    // both the PLAIN blob and the raw password, appear as "[redacted]".
    const std::vector<Case> cases = {
        {"greeting line without an end", M::none, {raw("220" + std::string(4 << 20, 'x'))},
         "SMTP response line was longer than 4096 bytes."},
        {"one byte over the line limit", M::none, {say("220 " + std::string(4093, 'y')), hang()},
         "SMTP response line was longer than 4096 bytes."},
        {"line limit counts without the line ending", M::none,
         greet + std::vector{say(ehlo_line), say("250 AUTH PLAIN")} + auth_plain_ok, ""},
        {"101 lines in one reply", M::none,
         std::vector<SmtpStep>(100, say("220-again")) + std::vector{say("220 ready"), hang()},
         "SMTP response had more than 100 lines."},
        {"100 lines in one reply", M::none,
         std::vector<SmtpStep>(99, say("220-again")) + greet + std::vector{say("250 AUTH PLAIN")} + auth_plain_ok, ""},
        {"a peer quoting the credentials back", M::none,
         greet + std::vector{say("250 AUTH PLAIN"), hear(), say(std::string("xx ") + plain_b64 + " s3cret")},
         "SMTP response line did not start with a status code: xx [redacted] [redacted]"},
    };
    // Same loop as the conversation table, but only the outcome and the detail are checked. The
    // default 5 s read time-out applies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script, good_);
        auto result = check_smtp_server(settings(server.port(), c.mode), options());
        if (c.failure.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().detail;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().detail, fill(c.failure, server.port()));
        }
    }

    // A peer that keeps a reply open for ever meets the whole check's deadline, shortened
    // here; each of its lines comes well within the read time-out.
    DrippingPeer dripping(std::chrono::milliseconds(100));
    // One line every 100 ms always arrives within the 5 s read time-out, so only the 600 ms
    // deadline can end the check. The message names that figure in milliseconds.
    SmtpOptions o = options();
    o.deadline = std::chrono::milliseconds(600);
    auto started = std::chrono::steady_clock::now();
    auto result = check_smtp_server(settings(dripping.port(), M::none), o);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail, "SMTP validation for 127.0.0.1:" + std::to_string(dripping.port()) +
                                         " did not finish within 600 milliseconds.");
    // The 30 s bound is loose. A line count under 100, at a 100 ms pace, shows the client hung up
    // soon after the deadline and the peer saw it.
    EXPECT_LT(took, std::chrono::seconds(30));
    // lines_sent joins the peer thread, so this line also waits for the peer to notice the
    // hang-up.
    EXPECT_LT(dripping.lines_sent(), 100);
}

// Pins the built-in defaults: a 60 s deadline for the whole check, 4096 bytes per response line,
// and 100 lines per reply.
TEST(SmtpSettingsTest, TheWholeCheckHasAOneMinuteDeadline) {
    EXPECT_EQ(SmtpOptions{}.deadline, std::chrono::seconds(60));
    EXPECT_EQ(smtp_max_line_bytes, 4096u);
    EXPECT_EQ(smtp_max_reply_lines, 100u);
}

// A default SmtpOptions uses 8 s for connect, read and write, and has no extra CA file.
TEST(SmtpSettingsTest, DefaultTimeOutsAreEightSecondsEach) {
    const SmtpOptions o;
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(8));
    EXPECT_EQ(o.read_timeout, std::chrono::seconds(8));
    EXPECT_EQ(o.write_timeout, std::chrono::seconds(8));
    EXPECT_TRUE(o.extra_ca_file.empty());
}

// read_smtp_settings turns the two maps into SmtpSettings or an error text. For each error row,
// validate_smtp_gateway must report the same text with target "smtp-auth", since no host and port
// are known yet.
TEST(SmtpSettingsTest, SettingsTable) {
    struct Row {
        const char* name;
        json::StringMap settings;
        json::StringMap secrets;
        std::string target_or_error;  // "smtp://..." when read, else the error
        // Empty means the user name is not checked for that row.
        std::string username = "";
    };
    // Every success row expects " pw " trimmed to "pw".
    const json::StringMap pw = {{"smtp_password", " pw "}};
    // Rules pinned here. The mode defaults by port: 587 gives starttls, 465 gives tls, any other
    // port gives none; a blank mode also takes the default. A given mode is trimmed but must be
    // lower case. A port may have a leading plus and leading zeros but must fit 0..65535. The port
    // is checked before the sender, and the password before the mode. A blank sender_email does
    // not fall back to sender, while a blank user name falls back to the sender.
    const std::vector<Row> rows = {
        {"587 defaults to STARTTLS", {{"smtp_host", "mx"}, {"smtp_port", "587"}, {"sender", "a@b"}}, pw,
         "smtp://mx:587 (starttls)", "a@b"},
        {"465 defaults to implicit TLS", {{"smtp_host", "mx"}, {"smtp_port", "465"}, {"sender", "a@b"}}, pw,
         "smtp://mx:465 (tls)"},
        {"25 defaults to plain", {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender", "a@b"}}, pw,
         "smtp://mx:25 (none)"},
        {"blank mode uses the default",
         {{"smtp_host", "mx"}, {"smtp_port", "465"}, {"sender", "a@b"}, {"smtp_tls_mode", "  "}}, pw,
         "smtp://mx:465 (tls)"},
        {"explicit none on 465 is plain",
         {{"smtp_host", "mx"}, {"smtp_port", "465"}, {"sender", "a@b"}, {"smtp_tls_mode", " none "}}, pw,
         "smtp://mx:465 (none)"},
        {"explicit starttls on 25",
         {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender", "a@b"}, {"smtp_tls_mode", "starttls"}}, pw,
         "smtp://mx:25 (starttls)"},
        {"upper-case mode",
         {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender", "a@b"}, {"smtp_tls_mode", "STARTTLS"}}, pw,
         "gateway validation requires smtp_tls_mode to be one of 'none', 'starttls', or 'tls', not 'STARTTLS'"},
        {"plus sign and digits", {{"smtp_host", "mx"}, {"smtp_port", "+2525"}, {"sender", "a@b"}}, pw,
         "smtp://mx:2525 (none)"},
        {"leading zeros", {{"smtp_host", "mx"}, {"smtp_port", "0587"}, {"sender", "a@b"}}, pw,
         "smtp://mx:587 (starttls)"},
        {"trailing letters", {{"smtp_host", "mx"}, {"smtp_port", "25a"}, {"sender", "a@b"}}, pw,
         "gateway validation requires 'smtp_port' to be a valid integer"},
        {"minus sign", {{"smtp_host", "mx"}, {"smtp_port", "-25"}, {"sender", "a@b"}}, pw,
         "gateway validation requires 'smtp_port' to be a valid integer"},
        {"above 65535", {{"smtp_host", "mx"}, {"smtp_port", "65536"}, {"sender", "a@b"}}, pw,
         "gateway validation requires 'smtp_port' to be a valid integer"},
        {"65535 fits", {{"smtp_host", "mx"}, {"smtp_port", "65535"}, {"sender", "a@b"}}, pw,
         "smtp://mx:65535 (none)"},
        {"a lone plus", {{"smtp_host", "mx"}, {"smtp_port", "+"}, {"sender", "a@b"}}, pw,
         "gateway validation requires 'smtp_port' to be a valid integer"},
        {"inner space", {{"smtp_host", "mx"}, {"smtp_port", "2 5"}, {"sender", "a@b"}}, pw,
         "gateway validation requires 'smtp_port' to be a valid integer"},
        {"blank port", {{"smtp_host", "mx"}, {"smtp_port", " "}, {"sender", "a@b"}}, pw,
         "gateway validation requires 'smtp_port'"},
        {"no host", {{"smtp_port", "25"}, {"sender", "a@b"}}, pw, "gateway validation requires 'smtp_host'"},
        {"no sender", {{"smtp_host", "mx"}, {"smtp_port", "25"}}, pw,
         "gateway validation requires either 'sender_email' or legacy 'sender'"},
        {"blank sender_email does not fall back",
         {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender_email", " "}, {"sender", "a@b"}}, pw,
         "gateway validation requires either 'sender_email' or legacy 'sender'"},
        {"no password", {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender", "a@b"}}, {{"smtp_password", "  "}},
         "gateway validation requires 'smtp_password'"},
        {"port checked before the sender", {{"smtp_host", "mx"}, {"smtp_port", "x"}}, {},
         "gateway validation requires 'smtp_port' to be a valid integer"},
        {"password checked before the mode",
         {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender", "a@b"}, {"smtp_tls_mode", "ssl"}}, {},
         "gateway validation requires 'smtp_password'"},
        {"user name given", {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender", "a@b"}, {"smtp_username", " u "}},
         pw, "smtp://mx:25 (none)", "u"},
        {"blank user name is the sender",
         {{"smtp_host", "mx"}, {"smtp_port", "25"}, {"sender_email", " s@b "}, {"smtp_username", " "}}, pw,
         "smtp://mx:25 (none)", "s@b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Returns an Expected whose error is the bare message string.
        auto smtp = read_smtp_settings(row.settings, row.secrets);
        if (row.target_or_error.starts_with("smtp://")) {
            ASSERT_TRUE(smtp.has_value()) << smtp.error();
            EXPECT_EQ(smtp->target(), row.target_or_error);
            EXPECT_EQ(smtp->password, "pw");
            // Only rows that name a user name pin it. For example " u " is expected as "u", and a
            // blank name falls back to the trimmed sender "s@b".
            if (!row.username.empty()) {
                EXPECT_EQ(smtp->username, row.username);
            }
        } else {
            ASSERT_FALSE(smtp.has_value());
            EXPECT_EQ(smtp.error(), row.target_or_error);
            // Called without options, so the defaults apply. The settings error must stop the
            // check before any connection is tried.
            auto check = validate_smtp_gateway(row.settings, row.secrets);
            ASSERT_FALSE(check.has_value());
            EXPECT_EQ(check.error().target, "smtp-auth");
            EXPECT_EQ(check.error().detail, row.target_or_error);
        }
    }
}

// ---- the reply reader over bytes in memory ----

class MemoryStream final : public SmtpStream {
public:
    // Hands out at most chunk bytes per read, three by default, so replies are split mid-line and
    // the reader must reassemble them. At the end it returns 0, which the reader treats as the
    // peer closing.
    explicit MemoryStream(std::string bytes, std::size_t chunk = 3) : bytes_(std::move(bytes)), chunk_(chunk) {}
    Expected<std::size_t, std::string> read(std::span<char> buf) override {
        // n is the smallest of buffer space, chunk size and bytes left, so at the end n is 0 and
        // nothing is copied.
        std::size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    Expected<void, std::string> write_all(std::string_view bytes) override {
        written += bytes;
        return {};
    }
    // Everything write_all received, appended in call order, so tests can compare the exact
    // command bytes.
    std::string written;

private:
    std::string bytes_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

// A reply ends at the first line without a dash after the code. A bare LF and a "\r\r\n" ending
// are both accepted, and the extra CR is dropped from the stored line. The following reply comes
// from bytes the reader already buffered, so the reader keeps its leftover input between calls.
TEST(SmtpReplyReader, MultiLineRepliesEndAtTheFirstLineWithoutADash) {
    MemoryStream stream("250-first\r\n250-second\n250 last\r\r\n221 next\r\n");
    SmtpReader reader(stream);
    auto reply = smtp_read_response(reader);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 250);
    EXPECT_EQ(reply->lines, (std::vector<std::string>{"250-first", "250-second", "250 last"}));
    auto next = smtp_read_response(reader);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->code, 221);
}

// Only the final line's code is taken. Earlier lines need just a three-character prefix and a
// dash, so "999" and "+12" pass.
TEST(SmtpReplyReader, EarlierLinesNeedTheFormOnly) {
    MemoryStream stream("999-x\r\n+12-y\r\n354 go\r\n");
    SmtpReader reader(stream);
    auto reply = smtp_read_response(reader);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 354);
}

// A last line cut off by the end of input still completes the reply. The next read finds only the
// end of input and reports the close.
TEST(SmtpReplyReader, LastLineWithoutLineFeedBeforeTheEnd) {
    MemoryStream stream("220 ready");
    SmtpReader reader(stream);
    auto reply = smtp_read_response(reader);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 220);
    auto eof = smtp_read_response(reader);
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error(), "SMTP server closed the connection unexpectedly.");
}

// Three cases. A first line of 8004 bytes fails the reply. Two lines of exactly 4096 bytes, read
// 1000 bytes at a time, both pass. A 20004-byte line read in 5000-byte chunks fails at the limit.
TEST(SmtpReplyReader, LongLinesCrossTheBuffer) {
    // The longest line allowed, read in pieces and after an earlier line that fills the buffer.
    std::string text(4092, 'x');
    std::string filler(8000, 'f');
    // "250-" plus 8000 bytes is 8004 bytes, so the first line alone is over the limit.
    MemoryStream stream("250-" + filler + "\r\n250 " + text + "\r\n", 1000);
    SmtpReader reader(stream);
    auto reply = smtp_read_response(reader);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "SMTP response line was longer than 4096 bytes.");

    // Both lines are exactly 4096 bytes, so the buffer must hold a full line even when a read ends
    // mid-line.
    MemoryStream fits("250-" + std::string(4092, 'f') + "\r\n250 " + text + "\r\n", 1000);
    SmtpReader fits_reader(fits);
    reply = smtp_read_response(fits_reader);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->lines.at(1), "250 " + text);

    // Longer lines end the reply at the limit, however much more the peer has sent.
    MemoryStream long_line("250 " + std::string(20000, 'x') + "\r\n", 5000);
    // The reader stops at the limit, so the rest of the 20000 bytes is never held.
    SmtpReader long_reader(long_line);
    reply = smtp_read_response(long_reader);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "SMTP response line was longer than 4096 bytes.");
}

// A bare "250" is a whole reply. Anything shorter than three bytes, including an empty line, is
// too short. Non-digits in the code are rejected, and a leading minus is rejected too even though
// a plus is accepted elsewhere. Three two-byte characters fill three columns but are not digits.
// "250-" followed by the end of input leaves the reply unfinished, which reads as a close.
TEST(SmtpReplyReader, ShortAndOddLinesTable) {
    struct Row {
        std::string bytes;
        std::string error;  // empty: a 250 reply
    };
    const std::vector<Row> rows = {
        {"250\r\n", ""},
        {"25\r\n", "SMTP response line was too short: 25"},
        {"\r\n", "SMTP response line was too short: "},
        {"\n", "SMTP response line was too short: "},
        {"2\r\n", "SMTP response line was too short: 2"},
        {"25x ok\r\n", "SMTP response line did not start with a status code: 25x ok"},
        {"-25 ok\r\n", "SMTP response line did not start with a status code: -25 ok"},
        {"2+5 ok\r\n", "SMTP response line did not start with a status code: 2+5 ok"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\r\n", "SMTP response line did not start with a status code: \xc3\xa9\xc3\xa9\xc3\xa9"},
        {"250-\r\n", "SMTP server closed the connection unexpectedly."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        // The default three-byte chunks split even these short lines across reads.
        MemoryStream stream(row.bytes);
        SmtpReader reader(stream);
        auto reply = smtp_read_response(reader);
        if (row.error.empty()) {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(reply->code, 250);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), row.error);
        }
    }
}

// Each line loses its first four characters, counted as characters, not bytes, so "250é8BITMIME"
// yields "8BITMIME". The rest is trimmed, empty results are skipped, and the greeting text after
// "250-" counts as a capability.
TEST(SmtpCapabilities, TextAfterFourCharactersTrimmedAndEmptySkipped) {
    SmtpResponse reply{{"250-mail.test greets you", "250-", "250", "250-  SIZE 10  ", "250\xc3\xa9" "8BITMIME",
                        "250 AUTH PLAIN"},
                       250};
    EXPECT_EQ(smtp_capabilities(reply),
              (std::vector<std::string>{"mail.test greets you", "SIZE 10", "8BITMIME", "AUTH PLAIN"}));
}

// "AUTH" must be upper case and followed by whitespace, either spaces or tabs. Mechanism names
// match case-insensitively and only as whole words, and PLAIN is preferred over LOGIN in either
// order. Only the first AUTH capability is read, so a later one offering PLAIN is ignored; with no
// match the result is nullopt.
TEST(SmtpCapabilities, AuthMechanismChoice) {
    using Caps = std::vector<std::string>;
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH LOGIN PLAIN"}), "AUTH PLAIN");
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH PLAIN LOGIN"}), "AUTH PLAIN");
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH login"}), "AUTH LOGIN");
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH  XOAUTH2\tplain"}), "AUTH PLAIN");
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH CRAM-MD5"}), std::nullopt);
    EXPECT_EQ(smtp_auth_mechanism(Caps{"Auth PLAIN"}), std::nullopt);
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH=PLAIN"}), std::nullopt);
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH CRAM-MD5", "AUTH PLAIN"}), std::nullopt);
    EXPECT_EQ(smtp_auth_mechanism(Caps{"SIZE", "AUTH LOGIN"}), "AUTH LOGIN");
    EXPECT_EQ(smtp_auth_mechanism(Caps{"AUTH PLAINX LOGINY"}), std::nullopt);
}

// The command goes through the stream and the reply through a reader over that same stream. The
// result is the capability list of the 250 reply.
TEST(SmtpCommands, EhloWritesTheNameAndReadsCapabilities) {
    MemoryStream stream("250-mail.test\r\n250 AUTH PLAIN\r\n");
    SmtpReader reader(stream);
    auto caps = smtp_ehlo(stream, reader);
    ASSERT_TRUE(caps.has_value());
    // The CRLF line ending is part of what is written.
    EXPECT_EQ(stream.written, "EHLO tavo-velmar.local\r\n");
    EXPECT_EQ(*caps, (std::vector<std::string>{"mail.test", "AUTH PLAIN"}));
}

}  // namespace
}  // namespace zq::provisioner
