// The HTTP surface served in-process with test routes: the body pipeline and its order,
// HEAD, 405 with "allow", the security headers over handler headers, error rendering,
// shared and streamed bodies, and that a stalled client holds no worker.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/security_headers.hpp"
#include "zq-local-api/http/router.hpp"
#include "zq-local-api/http/server.hpp"

namespace zq::api {
namespace {

using zq::test::HttpConnection;
using zq::test::HttpResponse;

// A JSON body type: name must be present, tags falls back to an empty list and flag to null, as
// the echoed answers below show.
struct Probe {
    std::string name;
    std::vector<std::string> tags;
    std::optional<bool> flag;

    static constexpr std::string_view json_name = "Probe";
    static constexpr auto json_fields() {
        return std::tuple{json::required("name", &Probe::name), json::defaulted("tags", &Probe::tags),
                          json::optional("flag", &Probe::flag)};
    }
};

// Counts runs of the GET /plain and /probe handlers; it is atomic because the server handles
// requests on its own threads, and the body tests compare it before and after a request.
std::atomic<int> handler_calls{0};

// A body several answers send, as a report's askers send its build's: far more than a
// socket buffer holds, so that each write waits for room.
const std::shared_ptr<const std::string>& shared_text() {
    // Built once on first use: "0,1,2," and so on until it reaches at least 3u << 20 = 3145728
    // bytes.
    static const auto text = [] {
        std::string t;
        for (int i = 0; t.size() < (3u << 20); ++i) t += std::to_string(i) + ',';
        return std::make_shared<const std::string>(std::move(t));
    }();
    return text;
}

Router test_router() {
    Router r;
    r.add(Method::get, "/plain", [](const Request& req) -> Reply {
        ++handler_calls;
        Response res = Response::text(200, "hello " + req.target);
        // x-custom must come through unchanged; cache-control gives the security header check a
        // handler value that it is expected to win over.
        res.headers.emplace_back("cache-control", "max-age=60");
        res.headers.emplace_back("x-custom", "1");
        return res;
    });
    // PUT and POST are registered after GET, which fixes the "GET,HEAD,PUT,POST" order that the
    // 405 answer lists.
    r.add(Method::put, "/plain", [](const Request&) -> Reply { return Response::empty(204); });
    r.add(Method::post, "/plain", [](const Request&) -> Reply { return Response::empty(204); });
    r.add(Method::get, "/error", [](const Request&) -> Reply { return unexpected(ApiError::conflict("busy now")); });
    // Thrown exceptions become a plain 500 JSON error, and "boom" is never sent to the client.
    r.add(Method::get, "/throws", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
    // add_json parses and checks the body before the handler runs; the handler echoes Probe back,
    // defaults filled in.
    r.add_json<Probe>(Method::post, "/probe", [](const Request&, Probe p) -> Reply {
        ++handler_calls;
        return Response::json(json::write_compact(p));
    });
    // Any refusal of the body reaches the handler as an empty optional, not as an error answer.
    r.add_optional_json<Probe>(Method::post, "/optional", [](const Request&, std::optional<Probe> p) -> Reply {
        return Response::text(200, p ? "body " + p->name : "no body");
    });
    // The timer runs on the connection's own executor, so the 20 ms wait suspends the handler
    // instead of blocking a thread.
    r.add(Method::get, "/async", [](const Request&) -> boost::asio::awaitable<Reply> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return Response::text(200, "waited");
    });
    r.add(Method::get, "/shared", [](const Request&) -> Reply {
        // Response::json("") gives the content type and an empty body, and the shared string then
        // supplies the bytes; the test expects body to stay empty.
        Response res = Response::json("");
        res.shared_body = shared_text();
        return res;
    });
    r.add(Method::get, "/stream", [](const Request&) -> Reply {
        // Shared across stream calls and decremented after the test: 3 gives "data: 2", then
        // "data: 1" and "data: 0", and on reaching 0 the next call returns nullopt, which ends the
        // stream.
        auto left = std::make_shared<int>(3);
        Response res = Response::empty(200);
        res.headers.emplace_back("content-type", "text/event-stream");
        res.stream = [left]() -> boost::asio::awaitable<std::optional<std::string>> {
            if ((*left)-- == 0) co_return std::nullopt;
            co_return "data: " + std::to_string(*left) + "\n\n";
        };
        return res;
    });
    return r;
}

// One server for the whole program, on a free port; it runs until the process ends.
int server_port() {
    // The static lambda runs once, so every test talks to the same server on the same port.
    static int port = [] {
        SocketAddress any;
        any.bytes = {127, 0, 0, 1};
        auto server = HttpServer::bind(any, 4);
        // bind reports failure as a string error, thrown here so the first test that needs the
        // port fails.
        if (!server) throw std::runtime_error(server.error());
        int p = server->get()->local_address().port;
        // The server moves into a detached thread whose serve call never returns during the tests.
        std::thread([s = std::move(*server)]() mutable { s->serve(test_router()); }).detach();
        return p;
    }();
    return port;
}

using zq::test::expect_security_headers;

TEST(Router, HandlerHeadersKeptSecurityHeadersWin) {
    auto r = zq::test::http_get(server_port(), "/plain?x=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello /plain?x=1");
    EXPECT_EQ(r.header("x-custom"), "1");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    expect_security_headers(r);
}

TEST(Router, HeadAnswersLikeGetWithoutBody) {
    HttpConnection c(server_port());
    auto head = c.request("HEAD", "/plain");
    EXPECT_EQ(head.status, 200);
    // 12 is the length of "hello /plain", six bytes each for "hello " and the target, sent with no
    // body.
    EXPECT_EQ(head.header("content-length"), "12");
    EXPECT_EQ(head.body, "");
    // The connection is still in step.
    EXPECT_EQ(c.request("GET", "/plain").body, "hello /plain");
}

TEST(Router, ASharedBodyIsSentWholeInEachAnswer) {
    HttpConnection c(server_port());
    auto head = c.request("HEAD", "/shared");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(shared_text()->size()));
    EXPECT_EQ(head.body, "");
    // Two GETs in a row on the same connection, each answered with all 3 MiB of the same shared
    // string.
    for (int i = 0; i < 2; ++i) {
        auto r = c.request("GET", "/shared");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-length"), std::to_string(shared_text()->size()));
        EXPECT_TRUE(r.body == *shared_text()) << r.body.size() << " bytes";
        expect_security_headers(r);
    }
    // Still in step after the large bodies: the next answer is read from the right place.
    EXPECT_EQ(c.request("GET", "/plain").body, "hello /plain");
}

TEST(Router, MethodNotAllowedListsMethodsInOrder) {
    // Methods with no route on a known path get 405, an empty body and an allow list in
    // registration order, HEAD right after GET.
    for (const char* method : {"DELETE", "OPTIONS", "PATCH"}) {
        auto r = zq::test::http_request(server_port(), method, "/plain");
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("allow"), "GET,HEAD,PUT,POST");
        EXPECT_EQ(r.body, "");
        expect_security_headers(r);
    }
    EXPECT_EQ(zq::test::http_request(server_port(), "GET", "/probe").header("allow"), "POST");
    EXPECT_EQ(zq::test::http_request(server_port(), "POST", "/error").header("allow"), "GET,HEAD");
}

TEST(Router, ExactPathsOnly) {
    // Paths match exactly and case-sensitively: a trailing slash or a prefix does not match, and
    // an unknown path gives 404 for any method, not 405.
    EXPECT_EQ(zq::test::http_get(server_port(), "/plain/").status, 404);
    EXPECT_EQ(zq::test::http_get(server_port(), "/PLAIN").status, 404);
    EXPECT_EQ(zq::test::http_get(server_port(), "/pla").status, 404);
    EXPECT_EQ(zq::test::http_request(server_port(), "DELETE", "/nothing").status, 404);
}

TEST(Router, ApiErrorsAndThrownExceptionsAreJson) {
    auto e = zq::test::http_get(server_port(), "/error");
    // ApiError::conflict maps to 409, and its message becomes the "error" field.
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.header("content-type"), "application/json");
    EXPECT_EQ(e.body, R"({"error":"busy now"})");
    expect_security_headers(e);
    auto t = zq::test::http_get(server_port(), "/throws");
    EXPECT_EQ(t.status, 500);
    EXPECT_EQ(t.body, R"({"error":"internal server error"})");
}

TEST(Router, AsyncHandlersAndStreamedBodies) {
    EXPECT_EQ(zq::test::http_get(server_port(), "/async").body, "waited");
    HttpConnection c(server_port());
    auto s = c.request("GET", "/stream");
    EXPECT_EQ(s.status, 200);
    // A stream body is sent chunked, one chunk per stream call, in the order the calls return
    // them.
    EXPECT_EQ(s.header("transfer-encoding"), "chunked");
    EXPECT_EQ(s.body, "data: 2\n\ndata: 1\n\ndata: 0\n\n");
    expect_security_headers(s);
    // After the last chunk the same connection answers again, so the chunked ending was framed
    // correctly.
    EXPECT_EQ(c.request("GET", "/plain").status, 200);
}

struct BodyCase {
    const char* name;
    zq::test::HeaderList headers;
    std::string body;
    int status;
    std::string answer;
};

TEST(Router, BodyPipelineOrderAndTexts) {
    const std::string ct = "content-type";
    // The body limit these cases assume is 65536 bytes: big is one byte over, and fits pads a
    // 12-byte object with spaces to exactly 65536.
    const std::string big(65537, ' ');
    const std::string fits = std::string(R"({"name":"n"})") + std::string(65536 - 12, ' ');
    // The order the cases fix: content type first (415, even for an oversized body), then size
    // (413), then JSON syntax (400), then shape (422); a "+json" type such as
    // application/problem+json passes the first check.
    const BodyCase cases[] = {
        {"no content type", {}, R"({"name":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain with valid JSON", {{ct, "text/plain"}}, R"({"name":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"415 before 413", {{ct, "text/plain"}}, big, 415, "Expected request with `Content-Type: application/json`"},
        {"too large", {{ct, "application/json"}}, big, 413, "Failed to buffer the request body: length limit exceeded"},
        {"exactly the limit", {{ct, "application/json"}}, fits, 200, R"({"name":"n","tags":[],"flag":null})"},
        {"empty body", {{ct, "application/json"}}, "", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"malformed", {{ct, "application/json; charset=utf-8"}}, R"({"name":)", 400,
         "Failed to parse the request body as JSON: name: EOF while parsing a value at line 1 column 8"},
        {"wrong shape", {{ct, "application/problem+json"}}, R"({"name":1})", 422,
         "Failed to deserialize the JSON body into the target type: name: invalid type: integer `1`, expected a "
         "string at line 1 column 9"},
        {"missing key", {{ct, "application/json"}}, "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
        {"trailing text accepted", {{ct, "application/json"}}, R"({"name":"t"} trailing)", 200,
         R"({"name":"t","tags":[],"flag":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = handler_calls.load();
        auto r = zq::test::http_request(server_port(), "POST", "/probe", c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        if (c.status != 200) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(handler_calls.load(), before);  // refused before the handler
        }
        expect_security_headers(r);
    }
}

TEST(Router, OversizedLengthIsRefusedWithoutReadingTheBody) {
    HttpConnection c(server_port());
    // A declared length of 1000000 is over the limit, so the 413 comes from the head alone and the
    // connection is closed rather than reading the body.
    c.send_raw("POST /probe HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 1000000\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(r.closed);
}

TEST(Router, ChunkedBodiesAndTheirFaults) {
    {
        HttpConnection c(server_port());
        // Chunk sizes are hexadecimal: 5 covers `{"nam` and 7 covers `e":"c"}`, which join into
        // one JSON object.
        c.send_raw("POST /probe HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                   "transfer-encoding: chunked\r\n\r\n5\r\n{\"nam\r\n7\r\ne\":\"c\"}\r\n0\r\n\r\n");
        auto r = c.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"name":"c","tags":[],"flag":null})");
    }
    {
        HttpConnection c(server_port());
        std::string chunk(40000, ' ');
        // 0x9c40 is 40000, so two chunks make 80000 bytes, over the limit even though each chunk
        // is under it.
        c.send_raw("POST /probe HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                   "transfer-encoding: chunked\r\n\r\n9c40\r\n" + chunk + "\r\n9c40\r\n" + chunk + "\r\n0\r\n\r\n");
        auto r = c.read_response();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    }
    {
        HttpConnection c(server_port());
        // "zz" is not a hexadecimal chunk size; the test checks only the start of the 400 text.
        c.send_raw("POST /probe HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                   "transfer-encoding: chunked\r\n\r\nzz\r\n");
        auto r = c.read_response();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.rfind("Failed to buffer the request body: ", 0), 0u) << r.body;
    }
}

TEST(Router, OptionalBodyRefusalsMeanNoBody) {
    const std::string ct = "content-type";
    // Every way a body can be refused, 70000 bytes over the limit included, gives the handler no
    // body, and the answer is still 200.
    const BodyCase cases[] = {
        {"no body at all", {}, "", 200, "no body"},
        {"wrong content type", {{ct, "text/plain"}}, R"({"name":"a"})", 200, "no body"},
        {"malformed", {{ct, "application/json"}}, "{", 200, "no body"},
        {"wrong shape", {{ct, "application/json"}}, R"({"name":3})", 200, "no body"},
        {"too large", {{ct, "application/json"}}, std::string(70000, ' '), 200, "no body"},
        {"good", {{ct, "application/json"}}, R"({"name":"a"})", 200, "body a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = zq::test::http_request(server_port(), "POST", "/optional", c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
}

TEST(Router, ExpectContinueIsAnswered) {
    HttpConnection c(server_port());
    c.send_raw("POST /probe HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 12\r\n"
               "expect: 100-continue\r\n\r\n");
    // The 100 arrives before any body byte is sent, so the server answers the expectation before
    // it waits for the body.
    auto interim = c.read_response(false, true);
    EXPECT_EQ(interim.status, 100);
    c.send_raw(R"({"name":"e"})");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"name":"e","tags":[],"flag":null})");
}

TEST(Router, KeepAliveAndPipelining) {
    HttpConnection c(server_port());
    // Two requests in one write; the answers must come back in the order they were sent.
    c.send_raw("GET /plain HTTP/1.1\r\nhost: x\r\n\r\nGET /error HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_EQ(c.read_response().status, 409);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.request("GET", "/plain").status, 200);
    // connection: close on a keep-alive connection makes the server close after this answer.
    auto last = c.request("GET", "/plain", {{"connection", "close"}});
    EXPECT_TRUE(last.closed);
    EXPECT_TRUE(c.peer_closed());
}

TEST(Router, Http10ClosesUnlessKeepAlive) {
    HttpConnection c(server_port());
    // An HTTP/1.0 request without keep-alive gets its answer and then the connection closes.
    c.send_raw("GET /plain HTTP/1.0\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(c.peer_closed());
}

TEST(Router, UnparsableRequestGetsBareBadRequest) {
    HttpConnection c(server_port());
    c.send_raw("NOT HTTP AT ALL\r\n\r\n");
    std::string raw = c.read_to_close();
    // Only the status line is checked, read until the server closes the connection.
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
}

TEST(Router, AGetWithABodyIsAnsweredAndTheConnectionEnds) {
    HttpConnection c(server_port());
    // A GET body is not read by the handler; the request is still answered and then the connection
    // closes.
    c.send_raw("GET /plain HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.closed);
}

TEST(Router, StalledClientsHoldNoWorker) {
    // More stalled connections than the server has threads, each mid-header or mid-body.
    std::vector<std::unique_ptr<HttpConnection>> stalled;
    // Even connections stop before the head's blank line, odd ones after 1 of 50 body bytes; 16 is
    // more than the 4 passed to bind.
    for (int i = 0; i < 16; ++i) {
        auto c = std::make_unique<HttpConnection>(server_port());
        if (i % 2 == 0) {
            c->send_raw("GET /plain HTTP/1.1\r\nhost: x\r\n");
        } else {
            c->send_raw("POST /probe HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 50\r\n\r\n{");
        }
        stalled.push_back(std::move(c));
    }
    auto start = std::chrono::steady_clock::now();
    // Twenty new requests must all be answered within 2 s while the stalled connections stay open.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(zq::test::http_get(server_port(), "/plain").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ApiErrorRendering, CompactJsonWithStatus) {
    // Quotes in the message are escaped in the JSON body.
    Response r = ApiError::conflict("a \"quoted\" text").to_response();
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"a \"quoted\" text"})");
}

TEST(JsonContentType, MediaTypes) {
    // Accepted: application/json or application/ with a +json suffix, in any case, with parameters
    // that have values; refused: other types, a parameter without "=", control bytes, bytes above
    // 0x7f and an empty value.
    const std::pair<const char*, bool> cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/merge-patch+json", true},
        {"application/vnd.api+json; x=y", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/json+xml", false},
        {"application/jsonx", false},
        {"application/", false},
        {"application json", false},
        {"application/json; charset", false},
        {"application/json\x01", false},
        {"application/json; a=\xc3\xa9", false},
        {"", false},
    };
    for (const auto& [value, ok] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(is_json_content_type(std::string_view(value)), ok);
    }
    // A request with no content type header is not JSON.
    EXPECT_FALSE(is_json_content_type(std::nullopt));
}

}  // namespace
}  // namespace zq::api
