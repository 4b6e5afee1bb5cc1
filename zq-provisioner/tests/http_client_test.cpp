/*
 * Exercises http_get and percent_encode against TestHttpPeer, a loopback server whose handler
 * scripts every reply and which records each request it receives. Each test builds a peer and
 * calls http_get with base_url() plus a path. It then checks the result and the requests the peer
 * saw. A result is either a response, whose status is always present and whose body holds either
 * text or an error string, or an HttpError with a kind, status, body and message. Redirect tests
 * chain hops or peers to check how many redirects are followed and which headers survive a change
 * of host, port or scheme. The HttpsClient fixture makes one set of certificates for the whole
 * suite, and its CA is trusted only where trusting() is used.
 */
#include "zq-provisioner/validation/detail/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "http_client_test_peer.hpp"
#include "tests/support/refusing_port.hpp"

namespace zq::provisioner {
namespace {

using test::PeerReply;
using test::PeerRequest;
using test::TestHttpPeer;

// A time limit that a loaded machine's TLS handshakes and redirects do not reach; the
// time-out itself is tested with a limit of its own.
HttpClientOptions patient() {
    HttpClientOptions o;
    o.timeout = std::chrono::seconds(30);
    return o;
}

TEST(HttpClient, GetSendsHeadersAndReturnsTheBody) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[]})"); });
    // The header names given here are mixed case but are read back in lower case below, because
    // the peer's parser folds every name; no User-Agent is given, so the default text is expected.
    auto r = http_get({peer.base_url() + "/v1/models?x=1", {{"Accept", "application/json"}, {"Authorization", "Bearer k"}}}, patient());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body.has_value());
    EXPECT_EQ(*r->body, R"({"data":[]})");
    // requests() returns a copy taken under the peer's lock, so reqs stays fixed while the
    // assertions read it.
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/models?x=1");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
    EXPECT_EQ(reqs[0].header("user-agent"), http_text::default_user_agent);
}

TEST(HttpClient, CallerUserAgentReplacesTheDefault) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("{}"); });
    // The peer keeps one value per header name, the last one parsed, so this shows that the value
    // arriving last is the caller's and not the default.
    auto r = http_get({peer.base_url() + "/", {{"User-Agent", "tavo-velmar-phase3-validator/1"}}}, patient());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(peer.requests().at(0).header("user-agent"), "tavo-velmar-phase3-validator/1");
}

// A 4xx answer comes back as an error of kind status rather than as a response, yet it keeps both
// the code and the raw body; no_response() is false because the server did answer.
TEST(HttpClient, StatusFromFourHundredIsAnErrorKeepingStatusAndBody) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"error":"invalid api key"})", 401); });
    auto r = http_get({peer.base_url() + "/models", {}}, patient());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::status);
    EXPECT_FALSE(r.error().no_response());
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().body, R"({"error":"invalid api key"})");
    EXPECT_EQ(r.error().message, "server answered HTTP 401");
}

TEST(HttpClient, StatusBelowFourHundredWithoutLocationIsAResponse) {
    // A 302 without a Location header gives the client nothing to follow, so it is expected back
    // as an ordinary response with its body intact.
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("moved?", 302); });
    auto r = http_get({peer.base_url() + "/", {}}, patient());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(*r->body, "moved?");
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
PeerReply chain(const PeerRequest& req) {
    // substr(5) skips the five characters of "/hop/". For "/hop/3", n is 3 and the reply points to
    // "/hop/2" with 302. Even n gives 307, so both codes are exercised along a chain.
    int n = std::stoi(req.target.substr(5));
    if (n == 0) return PeerReply::json("end");
    return PeerReply::redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 307);
}

TEST(HttpClient, FollowsFiveRedirectsAndRefusesTheSixth) {
    TestHttpPeer peer(chain);
    // /hop/5 walks 5→4→3→2→1→0: five redirects and six requests, the last of which answers "end".
    auto five = http_get({peer.base_url() + "/hop/5", {}}, patient());
    ASSERT_TRUE(five.has_value()) << five.error().message;
    EXPECT_EQ(*five->body, "end");
    EXPECT_EQ(peer.requests().size(), 6u);

    // From /hop/6 the peer redirects on each of six requests, and the client is expected to give
    // up rather than send a seventh, so the peer's running count rises from 6 to 12.
    auto six = http_get({peer.base_url() + "/hop/6", {}}, patient());
    ASSERT_FALSE(six.has_value());
    EXPECT_EQ(six.error().kind, HttpError::Kind::transport);
    EXPECT_EQ(six.error().message, "too many redirects (more than 5)");
    EXPECT_EQ(peer.requests().size(), 6u + 6u);  // the sixth redirect is never followed
}

// Three credential headers under different names, plus Accept and User-Agent, which are expected
// to survive any redirect, so each redirect test can tell dropped headers from kept ones.
std::vector<HttpHeader> credential_headers() {
    return {{"Accept", "application/json"},
            {"Authorization", "Bearer secret-1"},
            {"api-key", "secret-2"},
            {"X-Goog-Api-Key", "secret-3"},
            {"User-Agent", "ua/1"}};
}

// A relative Location keeps scheme, host and port, so every credential header must reach the
// second request unchanged.
TEST(HttpClient, CredentialHeadersStayOnTheSameOrigin) {
    TestHttpPeer peer([](const PeerRequest& req) {
        return req.target == "/start" ? PeerReply::redirect("/next") : PeerReply::json("ok");
    });
    auto r = http_get({peer.base_url() + "/start", credential_headers()}, patient());
    ASSERT_TRUE(r.has_value());
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer secret-1");
    EXPECT_EQ(reqs[1].header("api-key"), "secret-2");
    EXPECT_EQ(reqs[1].header("x-goog-api-key"), "secret-3");
}

TEST(HttpClient, RedirectToAnotherPortDropsCredentialHeaders) {
    // other is built first so that its URL exists when first's handler is made; the handler
    // captures target by reference, and target is destroyed only after first.
    TestHttpPeer other([](const PeerRequest&) { return PeerReply::json("other"); });
    std::string target = other.base_url() + "/landing";
    TestHttpPeer first([&](const PeerRequest&) { return PeerReply::redirect(target, 308); });
    // The same host on a different port counts as another origin: the first peer sees the
    // credentials, the second sees none of the three, yet it still gets Accept and the caller's
    // User-Agent.
    auto r = http_get({first.base_url() + "/models", credential_headers()}, patient());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r->body, "other");
    EXPECT_EQ(first.requests().at(0).header("authorization"), "Bearer secret-1");
    auto reqs = other.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has_header("authorization"));
    EXPECT_FALSE(reqs[0].has_header("api-key"));
    EXPECT_FALSE(reqs[0].has_header("x-goog-api-key"));
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    EXPECT_EQ(reqs[0].header("user-agent"), "ua/1");
}

TEST(HttpClient, RedirectToAnotherHostDropsCredentialHeadersForGood) {
    // 127.0.0.1 -> localhost (same port, other host) -> back to 127.0.0.1: still dropped.
    std::uint16_t port = 0;
    TestHttpPeer peer([&](const PeerRequest& req) {
        if (req.target == "/a") return PeerReply::redirect("http://localhost:" + std::to_string(port) + "/b");
        if (req.target == "/b") return PeerReply::redirect("http://127.0.0.1:" + std::to_string(port) + "/c");
        return PeerReply::json("c");
    });
    port = peer.port();
    auto r = http_get({peer.base_url() + "/a", credential_headers()}, patient());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].has_header("authorization"));
    EXPECT_FALSE(reqs[1].has_header("authorization"));
    EXPECT_FALSE(reqs[2].has_header("authorization"));
}

TEST(HttpClient, OnlyHttpAndHttpsAreAllowed) {
    struct Case {
        std::string url;
        std::string_view message;
    } cases[] = {
        {"ftp://127.0.0.1/models", http_text::scheme_refused},
        {"file:///etc/passwd", http_text::invalid_url},  // no host
        {"gopher://127.0.0.1:1/", http_text::scheme_refused},
        {"127.0.0.1:1/models", http_text::invalid_url},  // no scheme is not guessed
        {"", http_text::invalid_url},
        {"http://exa mple.test/", http_text::invalid_url},
    };
    // Each case must fail with kind refused; the expected message separates a scheme other than
    // http or https from a URL that cannot be parsed at all.
    for (const auto& c : cases) {
        auto r = http_get({c.url, {}}, patient());
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_EQ(r.error().kind, HttpError::Kind::refused) << c.url;
        EXPECT_EQ(r.error().message, c.message) << c.url;
    }
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
    // Each iteration makes its own peer, whose handler captures location by reference; exactly one
    // recorded request shows that the refused Location was not fetched.
    for (std::string location : {"ftp://127.0.0.1/x", "file:///etc/passwd", "dict://127.0.0.1:1/"}) {
        TestHttpPeer peer([&](const PeerRequest&) { return PeerReply::redirect(location); });
        auto r = http_get({peer.base_url() + "/", {}}, patient());
        ASSERT_FALSE(r.has_value()) << location;
        EXPECT_EQ(r.error().kind, HttpError::Kind::refused) << location;
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

TEST(HttpClient, HeaderWithAControlByteIsRefusedBeforeSending) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("{}"); });
    // Every value holds a byte below 0x20 or the byte 0x7f, including a tab and an embedded NUL,
    // which needs the explicit length 3 to stay in the string.
    for (std::string bad : {std::string("tok\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                            std::string("a\x7f"), std::string("a\tb"), std::string("\x1b[0m")}) {
        auto r = http_get({peer.base_url() + "/", {{"Accept", "application/json"}, {"Authorization", bad}}}, patient());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpError::Kind::refused);
        EXPECT_EQ(r.error().message, "request header 'Authorization' holds a control character and was not sent");
        // The message names the header but must not repeat its value.
        EXPECT_EQ(r.error().message.find(bad), std::string::npos);
    }
    // A space in a header name has its own message; the peer has still recorded nothing after all
    // seven calls, so none of the refused requests was sent.
    auto r = http_get({peer.base_url() + "/", {{"Bad Name", "v"}}}, patient());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, http_text::header_name_invalid);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, BodyOfTwentyMebibytesIsRefusedButTheStatusIsKept) {
    const std::string chunk(1024 * 1024, 'a');
    // Twenty chunks of 1048576 bytes give 20971520 bytes, past the default limit of 10485760; the
    // loop runs once with Content-Length declared and once with the body ending only on close.
    for (bool declared : {true, false}) {
        TestHttpPeer peer([&](const PeerRequest&) {
            PeerReply r;
            r.body = chunk;
            r.repeat_body = 20;
            r.send_length = declared;
            return r;
        });
        auto r = http_get({peer.base_url() + "/big", {}}, patient());
        // An oversized body does not fail the call: status 200 is kept and only body holds the
        // error text with the limit in bytes.
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        ASSERT_FALSE(r->body.has_value());
        EXPECT_EQ(r->body.error(), "response body is larger than 10485760 bytes");
    }
}

TEST(HttpClient, BodyLimitIsInclusive) {
    HttpClientOptions o = patient();
    // With a limit of 1000, a body of exactly 1000 bytes is accepted and one of 1001 is refused,
    // whether or not the length is declared up front.
    o.max_body_bytes = 1000;
    for (bool declared : {true, false}) {
        TestHttpPeer peer([&](const PeerRequest& req) {
            PeerReply r;
            r.body = std::string(req.target == "/fits" ? 1000 : 1001, 'x');
            r.send_length = declared;
            return r;
        });
        auto fits = http_get({peer.base_url() + "/fits", {}}, o);
        ASSERT_TRUE(fits.has_value());
        ASSERT_TRUE(fits->body.has_value());
        EXPECT_EQ(fits->body->size(), 1000u);
        auto over = http_get({peer.base_url() + "/over", {}}, o);
        ASSERT_TRUE(over.has_value());
        EXPECT_EQ(over->body.error(), "response body is larger than 1000 bytes");
    }
}

// For a 500 answer the error body is expected empty both when the body is too large and when it
// holds bytes the client cannot read, while kind and status are kept.
TEST(HttpClient, UnreadableErrorBodyIsEmpty) {
    TestHttpPeer peer([](const PeerRequest& req) {
        PeerReply r;
        r.status = 500;
        if (req.target == "/big") {
            r.body = std::string(1024 * 1024, 'e');
            r.repeat_body = 20;
        } else {
            r.body = "\xff\xfe bad";
        }
        return r;
    });
    for (const char* path : {"/big", "/latin"}) {
        auto r = http_get({peer.base_url() + path, {}}, patient());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpError::Kind::status);
        EXPECT_EQ(r.error().status, 500);
        EXPECT_EQ(r.error().body, "");
    }
}

TEST(HttpClient, NonUtf8BodyIsRefusedButTheStatusIsKept) {
    // A body that fails the client's UTF-8 check still yields a response with status 200; only
    // body carries the error.
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("{\"data\":\"\xc3\x28\"}"); });
    auto r = http_get({peer.base_url() + "/", {}}, patient());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    ASSERT_FALSE(r->body.has_value());
    EXPECT_EQ(r->body.error(), http_text::body_not_utf8);
}

TEST(HttpClient, ServerThatNeverAnswersTimesOut) {
    // The peer reads the request and then waits until it is destroyed. With a 300 ms limit, the
    // call must end in a transport error mentioning a time-out. The elapsed time must be at least
    // 250 ms and under 3 s, so a limit that never fired or a wait that ran on would fail.
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::never_answer(); });
    HttpClientOptions o;
    o.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto r = http_get({peer.base_url() + "/models", {}}, o);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::transport);
    EXPECT_TRUE(r.error().message.starts_with(http_text::request_failed)) << r.error().message;
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(HttpClient, DefaultTimeoutIsEightSeconds) {
    // A default-built options object: an 8 s time-out, at most five redirects, a body limit of
    // 10485760 bytes and no extra CA file.
    HttpClientOptions o;
    EXPECT_EQ(o.timeout, std::chrono::seconds(8));
    EXPECT_EQ(o.max_redirects, 5);
    EXPECT_EQ(o.max_body_bytes, 10u * 1024 * 1024);
    EXPECT_FALSE(o.extra_ca_file.has_value());
}

TEST(HttpClient, RefusedConnectionIsATransportError) {
    zq::testing::RefusingPort closed;
    // The path holds a token-like segment, and the transport error message must not repeat it,
    // even though it starts with the request_failed prefix.
    auto r = http_get({closed.url() + "/bot123:secretQvZkToken/getChat", {}}, patient());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::transport);
    EXPECT_TRUE(r.error().message.starts_with("request failed: ")) << r.error().message;
    EXPECT_EQ(r.error().message.find("secretQvZkToken"), std::string::npos) << r.error().message;
}

class HttpsClient : public ::testing::Test {
protected:
    // Certificates are made once per suite because each set runs the openssl command several
    // times; both objects are created here and deleted in reverse order, the certificates before
    // the directory holding their files.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        certs_ = new test::TestCertificates(dir_->path());
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }
    // trusting() is patient() plus the test CA as extra_ca_file; tests that pass plain patient()
    // expect the same CA to be unknown.
    static HttpClientOptions trusting() {
        HttpClientOptions o = patient();
        o.extra_ca_file = certs_->ca_cert;
        return o;
    }
    static inline test::TempDir* dir_ = nullptr;
    static inline test::TestCertificates* certs_ = nullptr;
};

TEST_F(HttpsClient, TestCaAddedToTheTrustStoreIsAccepted) {
    // Passing certs_ makes the peer serve TLS, which base_url() shows by its https scheme.
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"m"}]})"); }, certs_);
    ASSERT_TRUE(peer.base_url().starts_with("https://127.0.0.1:"));
    auto r = http_get({peer.base_url() + "/v1/models", {{"Authorization", "Bearer k"}}}, trusting());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r->body, R"({"data":[{"id":"m"}]})");
    EXPECT_EQ(peer.requests().at(0).header("authorization"), "Bearer k");
}

TEST_F(HttpsClient, UnknownCaIsATransportError) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("{}"); }, certs_);
    // The handshake fails before any request head is read, so the peer records no request.
    auto r = http_get({peer.base_url() + "/", {{"Authorization", "Bearer k"}}}, patient());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::transport);
    EXPECT_TRUE(r.error().message.starts_with("request failed: ")) << r.error().message;
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(HttpsClient, DowngradeToHttpDropsCredentials) {
    // The https peer redirects to a plain http peer on another port; the change of scheme and port
    // must drop the credentials.
    TestHttpPeer plain([](const PeerRequest&) { return PeerReply::json("plain"); });
    std::string target = plain.base_url() + "/x";
    TestHttpPeer tls([&](const PeerRequest&) { return PeerReply::redirect(target, 301); }, certs_);
    auto r = http_get({tls.base_url() + "/", credential_headers()}, trusting());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(plain.requests().at(0).has_header("authorization"));
    EXPECT_FALSE(plain.requests().at(0).has_header("api-key"));
}

TEST_F(HttpsClient, RedirectBetweenTwoTlsPeersKeepsTheTestCa) {
    TestHttpPeer second([](const PeerRequest&) { return PeerReply::json("second"); }, certs_);
    std::string target = second.base_url() + "/x";
    // The first hop is relative and keeps the credentials (request index 1 still has them). The
    // second hop goes to another TLS peer: it must verify with the same extra CA, yet it receives
    // no credentials.
    TestHttpPeer first([&](const PeerRequest& req) {
        return req.target == "/" ? PeerReply::redirect("/again") : PeerReply::redirect(target, 307);
    }, certs_);
    auto r = http_get({first.base_url() + "/", credential_headers()}, trusting());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r->body, "second");
    EXPECT_EQ(first.requests().at(1).header("authorization"), "Bearer secret-1");
    EXPECT_FALSE(second.requests().at(0).has_header("authorization"));
}

TEST(PercentEncode, EverythingButUnreservedBytesIsEncoded) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"123456:ABC-def", "123456%3AABC-def"},
        {"-1001234567890", "-1001234567890"},
        {"@channel name", "%40channel%20name"},
        {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
        {"2024-02-01/", "2024-02-01%2F"},
        {"\r\n", "%0D%0A"},
        {"\xc3\xa9", "%C3%A9"},
        {"%", "%25"},
    };
    // Only ASCII letters, digits and "-._~" pass unchanged; every other byte becomes "%XX" with
    // upper-case hex, including each byte of a multi-byte sequence and "%" itself.
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zq::provisioner
