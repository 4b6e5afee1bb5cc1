// The built daemon against clients that misbehave: framing that could hide a second
// request, bodies and heads beyond the limits, more connections than the cap,
// absolute-form targets, and report requests abandoned while their journal hangs.
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/daemon.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/socket_states.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace zq::test;

DaemonOptions temp_daemon(const TempDir& dir) {
    DaemonOptions o;
    o.args = {"--state-path", dir.file("bootstrap-state.json"), "--draft-path", dir.file("setup/staged-config.json"),
              "--secret-path", dir.file("setup/staged-secrets.json"), "--progress-path",
              dir.file("setup/install-progress.json")};
    return o;
}

// A complete draft save that passes the guard (no token is configured).
const std::string smuggled_put = [] {
    std::string body = R"({"device_name":"smuggled"})";
    return "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
           "content-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}();

struct FramingCase {
    const char* name;
    std::string request_line;  // method, target and version
    std::string headers;       // each line ending in CRLF
    int status;
};

TEST(HostileClients, AmbiguousFramingIsAnsweredOnceAndClosesTheConnection) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    // "0\r\n\r\n" ends a chunked body and is 5 bytes long, so however a reader takes the
    // framing, the guarded PUT would be the next request.
    const std::vector<FramingCase> cases = {
        {"unknown coding", "POST /api/v1/install/start HTTP/1.1", "transfer-encoding: gzip\r\n", 400},
        {"chunked twice in one field", "POST /api/v1/install/start HTTP/1.1",
         "transfer-encoding: chunked, chunked\r\n", 400},
        {"chunked twice in two fields", "POST /api/v1/install/start HTTP/1.1",
         "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", 400},
        {"chunked not last", "PUT /api/v1/setup/draft HTTP/1.1", "transfer-encoding: chunked, gzip\r\n", 400},
        {"another coding before chunked", "PUT /api/v1/setup/draft HTTP/1.1",
         "transfer-encoding: gzip, chunked\r\n", 501},
        {"identity", "GET /healthz HTTP/1.1", "transfer-encoding: identity\r\n", 400},
        {"chunked with a length after it", "PUT /api/v1/setup/draft HTTP/1.1",
         "transfer-encoding: chunked\r\ncontent-length: 5\r\n", 400},
        {"a length with chunked after it", "PUT /api/v1/setup/draft HTTP/1.1",
         "content-length: 5\r\ntransfer-encoding: chunked\r\n", 400},
        {"an unknown coding with a length", "GET /healthz HTTP/1.1",
         "transfer-encoding: gzip\r\ncontent-length: 5\r\n", 400},
        {"chunked on HTTP/1.0", "POST /api/v1/install/start HTTP/1.0", "transfer-encoding: chunked\r\n", 400},
        {"differing lengths", "GET /healthz HTTP/1.1", "content-length: 5\r\ncontent-length: 6\r\n", 400},
        {"differing lengths in one field", "GET /healthz HTTP/1.1", "content-length: 5, 6\r\n", 400},
        {"a length that is no number", "GET /healthz HTTP/1.1", "content-length: 5x\r\n", 400},
        {"a negative length", "PUT /api/v1/setup/draft HTTP/1.1", "content-length: -5\r\n", 400},
        {"white space before the colon", "POST /api/v1/install/start HTTP/1.1",
         "transfer-encoding : chunked\r\n", 400},
        // A front end that does not unfold reads no coding or length in these.
        {"a folded coding", "PUT /api/v1/setup/draft HTTP/1.1", "transfer-encoding:\r\n chunked\r\n", 400},
        {"a coding list folded", "PUT /api/v1/setup/draft HTTP/1.1", "Transfer-Encoding: gzip,\r\n\tchunked\r\n", 400},
        {"a folded length", "PUT /api/v1/setup/draft HTTP/1.1", "content-length:\r\n 5\r\n", 400},
        // One that trims the indent reads a field of its own where the daemon unfolds.
        {"another field folded", "GET /healthz HTTP/1.1", "x-note: one,\r\n two\r\n", 400},
        {"a length hidden in a folded field", "GET /healthz HTTP/1.1", "X-Pad: a\r\n Content-Length: 5\r\n", 400},
        {"a tab before a field", "GET /healthz HTTP/1.1", "\tx-note: one\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection conn(d->port());
        conn.send_raw(c.request_line + "\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" + c.headers +
                      "\r\n0\r\n\r\n" + smuggled_put);
        auto r = conn.read_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-length"), "0");
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(conn.read_to_close(), "");  // no second answer, and the connection ends
        EXPECT_FALSE(std::filesystem::exists(dir.file("setup/staged-config.json")));
    }
    // The same save on its own connection does pass, so the cases above prove something.
    HttpConnection conn(d->port());
    conn.send_raw(smuggled_put);
    EXPECT_EQ(conn.read_response().status, 200);
    EXPECT_TRUE(std::filesystem::exists(dir.file("setup/staged-config.json")));
}

struct LimitCase {
    const char* name;
    std::string request;
    int status;
    std::string body;
};

TEST(HostileClients, OversizedFramingIsRefusedWithinFixedLimits) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    const std::string put_head =
        "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
        "content-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
    const std::string json = R"({"device_name":"x"})";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    std::string many_extensions;
    for (int i = 0; i < 8; ++i) many_extensions += "1;e=" + std::string(1000, 'x') + "\r\n" + json.substr(i, 1) + "\r\n";
    // Only a body over the body limit is too large; every other failure to receive the
    // body is 400 with its cause.
    const std::string overflow = "Failed to buffer the request body: buffer overflow";
    const std::vector<LimitCase> cases = {
        {"one chunk-size line with a long extension",
         put_head + "13;e=" + std::string(64 * 1024, 'x') + "\r\n" + json + "\r\n0\r\n\r\n", 400, overflow},
        {"short extensions adding up", put_head + many_extensions + "0\r\n\r\n", 400,
         "Failed to buffer the request body: chunk extensions exceed 4096 bytes"},
        {"long trailers", put_head + "13\r\n" + json + "\r\n0\r\nx-t: " + std::string(64 * 1024, 'x') + "\r\n\r\n",
         400, overflow},
        {"many trailers", [&] {
             std::string r = put_head + "13\r\n" + json + "\r\n0\r\n";
             for (int i = 0; i < 4000; ++i) r += "x-t" + std::to_string(i) + ": 0123456789\r\n";
             return r + "\r\n";
         }(),
         400, overflow},
        {"a body over the limit in small chunks", [&] {
             std::string r = put_head;
             for (int i = 0; i < 70; ++i) r += "400\r\n" + std::string(1024, ' ') + "\r\n";
             return r + "0\r\n\r\n";
         }(),
         413, too_large},
        {"a length over the limit",
         "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
         "content-type: application/json\r\ncontent-length: 65537\r\n\r\n{",
         413, too_large},
        {"a bad chunk size", put_head + "zz\r\n" + json + "\r\n0\r\n\r\n", 400,
         "Failed to buffer the request body: bad chunk"},
        {"chunk data longer than its size", put_head + "5\r\n" + json + "\r\n0\r\n\r\n", 400,
         "Failed to buffer the request body: bad chunk"},
        // A proxy that ends the chunk-size line at the bare line feed reads other chunks.
        {"a bare line feed in a quoted extension", put_head + "13;a=\"x\ny\"\r\n" + json + "\r\n0\r\n\r\n", 400,
         "Failed to buffer the request body: bad chunk"},
        {"a bare line feed in the last chunk's extension", put_head + "13\r\n" + json + "\r\n0;a=\"x\ny\"\r\n\r\n",
         400, "Failed to buffer the request body: bad chunk"},
        {"a long header line", "GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\nx-long: " + std::string(64 * 1024, 'x') +
                                   "\r\n\r\n",
         431, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection conn(d->port());
        try {
            conn.send_raw(c.request);
        } catch (...) {
            // The daemon may stop reading before all of it is sent; its answer still comes.
        }
        auto r = conn.read_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(conn.read_to_close(), "");
        EXPECT_FALSE(std::filesystem::exists(dir.file("setup/staged-config.json")));
    }
    // Within the limits, extensions and trailers are read past.
    HttpConnection conn(d->port());
    conn.send_raw(put_head + "5;a=b\r\n" + json.substr(0, 5) + "\r\ne;x\r\n" + json.substr(5) + "\r\n0\r\nx-t: 1\r\n\r\n");
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(conn.request("GET", "/healthz").status, 204);
}

TEST(HostileClients, RoutesWithoutBodyAnswerAndCloseWithoutReadingOne) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    HttpConnection conn(d->port());
    std::string body(256 * 1024, 'x');
    conn.send_raw("GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body.substr(0, 64 * 1024));
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(conn.read_to_close(), "");
}

TEST(HostileClients, AbsoluteFormTargetsRouteByPathAndQuery) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    HttpConnection conn(d->port());
    EXPECT_EQ(conn.request("GET", "http://127.0.0.1/healthz").status, 204);
    EXPECT_EQ(conn.request("GET", "HTTP://127.0.0.1:" + std::to_string(d->port()) + "/healthz?probe=1").status, 204);
    auto put = conn.request("PUT", "http://appliance.local/api/v1/setup/draft",
                            {{"content-type", "application/json"}}, "{}");
    EXPECT_EQ(put.status, 401);
    EXPECT_EQ(put.body, R"({"error":"missing local setup write header"})");
    auto wrong = conn.request("DELETE", "https://127.0.0.1/api/v1/setup/draft");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("allow"), "GET,HEAD,PUT");
    // Other forms keep their answers: the fallback, here 404.
    EXPECT_EQ(conn.request("OPTIONS", "*").status, 404);
    EXPECT_EQ(conn.request("GET", "ftp://127.0.0.1/healthz").status, 404);
}

// The daemon keeps back its own descriptors, the open-file cache and a headroom of more
// than 128 descriptors, so under a limit of 128 its cap is the floor of 16 connections,
// and the stream budget 8.
constexpr int small_cap = 16;
constexpr int small_stream_budget = 8;

// The first CPU this process may run on.
int first_allowed_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return 0;
}

// `one_worker`: pinned to one CPU, the daemon runs one I/O thread, which handles what it
// is given in order. An answer's last step (marking its keep-alive connection waiting) is
// then queued before any connection the client makes after reading that answer.
std::unique_ptr<Daemon> start_with_small_cap(const TempDir& dir, std::vector<std::string> args = {},
                                             bool one_worker = false) {
    return Daemon::start_on_free_port([&](int port) {
        DaemonOptions o = temp_daemon(dir);
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.args.insert(o.args.begin(), {"--nofile=128:128", o.program, "--bind", "127.0.0.1:" + std::to_string(port)});
        o.program = "prlimit";
        if (one_worker) {
            o.args.insert(o.args.begin(), {"-c", std::to_string(first_allowed_cpu()), o.program});
            o.program = "taskset";
        }
        return o;
    });
}

// The status of the stream's head (0 when the connection ends first); the stream then
// stays open.
int open_event_stream(HttpConnection& conn) {
    conn.send_request("GET", "/api/v1/install/progress/stream");
    try {
        return conn.read_response(true).status;
    } catch (const std::exception&) {
        return 0;
    }
}

// True when the daemon ends the connection within `ms`, whatever it sends before.
bool ends_within(HttpConnection& conn, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return n == 0 || errno == ECONNRESET;
    }
}

int fresh_healthz(int port) {
    try {
        return http_get(port, "/healthz").status;
    } catch (const std::exception&) {
        return 0;
    }
}

using Held = std::vector<std::unique_ptr<HttpConnection>>;

// At the cap, the connection that has waited longest makes room, whether it waits for a
// head or for the rest of its body; an event stream within its budget is never the one.
TEST(HostileClients, AtTheCapTheLongestWaitingConnectionMakesRoom) {
    TempDir dir;
    auto d = start_with_small_cap(dir, {}, true);
    HttpConnection stream(d->port());
    ASSERT_EQ(open_event_stream(stream), 200);
    HttpConnection body_pending(d->port());
    body_pending.send_raw("PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                          "expect: 100-continue\r\ncontent-length: 40\r\n\r\n{");
    ASSERT_EQ(body_pending.read_response(false, true).status, 100);  // it waits for its body from now
    // Connections take their place in the order they are accepted.
    HttpConnection half_head(d->port());
    half_head.send_raw("GET /healthz HTTP/1.1\r\nhost: 127.0.");
    HttpConnection idle(d->port());
    ASSERT_EQ(idle.request("GET", "/healthz").status, 204);
    // The daemon counts a keep-alive connection as waiting only once its answer is out
    // and its task has looped, which a loaded machine may delay past the client's read;
    // on the one I/O thread that comes before the connections that follow.
    Held fill;
    for (int i = 4; i < small_cap; ++i) {
        fill.push_back(std::make_unique<HttpConnection>(d->port()));
        fill.back()->send_raw("GET /healthz HTTP/1.1\r\n");
    }

    // The request waiting for its body has waited longest.
    HttpConnection first_new(d->port());
    EXPECT_TRUE(body_pending.peer_closed(10000));
    EXPECT_EQ(first_new.request("GET", "/healthz").status, 204);
    // Then the half-sent head, then the idle keep-alive connection.
    HttpConnection second_new(d->port());
    EXPECT_TRUE(half_head.peer_closed(10000));
    EXPECT_EQ(second_new.request("GET", "/healthz").status, 204);
    HttpConnection third_new(d->port());
    EXPECT_TRUE(idle.peer_closed(10000));
    EXPECT_EQ(third_new.request("GET", "/healthz").status, 204);
    EXPECT_EQ(first_new.request("GET", "/healthz").status, 204);

    // The stream still runs: it was never the one to go.
    EXPECT_FALSE(ends_within(stream, 200));
}

// Event streams within their budget are never given up. Answers being written to clients
// that do not read are, once one has waited for socket room past a second: with the table
// full of both, a fresh request is soon served, and only downloads make room for it.
TEST(HostileClients, AtTheCapAnswersStalledPastASecondMakeRoomAndStreamsStay) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("ui"));
    std::ofstream(dir.file("ui/big.bin")).close();
    std::filesystem::resize_file(dir.file("ui/big.bin"), 4u << 20);
    auto d = start_with_small_cap(dir, {"--setup-ui-dir", dir.file("ui")});
    Held streams;
    for (int i = 0; i < small_stream_budget; ++i) {
        streams.push_back(std::make_unique<HttpConnection>(d->port()));
        ASSERT_EQ(open_event_stream(*streams.back()), 200);
    }
    // Four answers of 4 MiB each are more than the socket buffers on both sides hold.
    std::string four_gets;
    for (int i = 0; i < 4; ++i) four_gets += "GET /big.bin HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    Held downloads;
    for (int i = small_stream_budget; i < small_cap; ++i) {
        downloads.push_back(std::make_unique<HttpConnection>(d->port()));
        downloads.back()->send_raw(four_gets);
        ASSERT_EQ(downloads.back()->read_response(true).status, 200);  // its body is on its way
    }
    // Until a download has stalled for a second, a newcomer may be closed at once. Each
    // wait for room has a deadline of 30 s, which must not be what makes room here.
    EXPECT_TRUE(zq::test::eventually([&] { return fresh_healthz(d->port()) == 204; }, std::chrono::seconds(15)));
    for (auto& s : streams) EXPECT_FALSE(ends_within(*s, 200));
    EXPECT_TRUE(std::any_of(downloads.begin(), downloads.end(), [](auto& c) { return ends_within(*c, 2000); }));
}

// More event streams than their budget: each new one is served and closes the oldest, so
// the streams never take the places other requests need.
TEST(HostileClients, EventStreamsBeyondTheirBudgetCloseTheOldest) {
    TempDir dir;
    auto d = start_with_small_cap(dir);
    Held streams;
    for (int i = 0; i < small_cap + 5; ++i) {
        SCOPED_TRACE(i);
        streams.push_back(std::make_unique<HttpConnection>(d->port()));
        ASSERT_EQ(open_event_stream(*streams.back()), 200);
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fresh_healthz(d->port()), 204);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(i);
        bool newest = i + small_stream_budget >= streams.size();
        EXPECT_EQ(ends_within(*streams[i], newest ? 200 : 5000), !newest);
    }
}

struct FillCase {
    const char* name;
    std::string head;  // sent first
    int status;        // the answer each connection reads; 0: none comes
    std::string rest;  // sent after the answer
};

// The cap full of connections that were refused and only drain what they still send, or
// of requests whose bodies stop half-way: a fresh request takes the place of the one that
// has drained or waited longest.
TEST(HostileClients, ConnectionsDrainingOrWaitingForTheirBodiesMakeRoom) {
    const std::vector<FillCase> cases = {
        {"refused, draining",
         "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n1\r\nx\r\n",
         501, "0\r\n"},
        {"refused for a length beside a coding, draining",
         "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n",
         400, "0\r\n"},
        {"refused for its content type, draining",
         "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
         "content-type: text/plain\r\ncontent-length: 1000\r\n\r\n",
         415, "{\"dev"},
        {"refused for its size, draining",
         "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
         "content-type: application/json\r\ncontent-length: 70000\r\n\r\n",
         413, "{\"dev"},
        {"half-sent bodies",
         "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
         "content-type: application/json\r\nexpect: 100-continue\r\ncontent-length: 1000\r\n\r\n",
         100, "{\"dev"},
        {"half-sent bodies without a 100 Continue",
         "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
         "content-type: application/json\r\ncontent-length: 1000\r\n\r\n{\"dev",
         0, "ice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto d = start_with_small_cap(dir);
        Held held;
        for (int i = 0; i < small_cap; ++i) {
            held.push_back(std::make_unique<HttpConnection>(d->port()));
            held.back()->send_raw(c.head);
            if (c.status != 0) {
                ASSERT_EQ(held.back()->read_response(false, true).status, c.status);
            }
            held.back()->send_raw(c.rest);
        }
        for (int i = 0; i < 5; ++i) EXPECT_EQ(fresh_healthz(d->port()), 204);
        if (c.status != 0) {
            EXPECT_TRUE(held.front()->peer_closed(10000));
        } else {
            // With no answer to wait for, the order in which the daemon took them is its own.
            EXPECT_TRUE(zq::test::eventually([&] {
                int closed = 0;
                for (auto& h : held) closed += h->peer_closed(1);
                return closed >= 1;
            }));
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("setup/staged-config.json")));
    }
}

// Under a descriptor limit of 256, far more idle connections than fit leave the daemon
// serving: the oldest make room, and accept never runs out of descriptors.
TEST(HostileClients, IdleConnectionsBeyondTheDescriptorLimitDoNotStopService) {
    TempDir dir;
    int port = 0;
    auto d = Daemon::start_on_free_port([&](int free) {
        port = free;
        DaemonOptions o = temp_daemon(dir);
        o.args.insert(o.args.begin(), {"--nofile=256:256", o.program, "--bind", "127.0.0.1:" + std::to_string(port)});
        o.program = "prlimit";
        return o;
    });
    std::vector<std::unique_ptr<HttpConnection>> hold;
    for (int i = 0; i < 400; ++i) {
        hold.push_back(std::make_unique<HttpConnection>(port));
        if (i % 2) hold.back()->send_raw("GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\nx-half: ");
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(http_get(port, "/healthz").status, 204);
    EXPECT_EQ(d->stdout_text().find("accept error"), std::string::npos) << d->stdout_text();
}

// A journal that never answers keeps the reports waiting; clients that give up on them
// are dropped at once, their sockets closed, and the daemon serves the others meanwhile.
TEST(HostileClients, ReportClientsThatLeaveWhileTheJournalHangsAreDropped) {
    TempDir dir;
    const std::filesystem::path fake = dir.path() / "fake-bin";
    const std::filesystem::path stall = dir.path() / "stall";
    std::filesystem::create_directories(fake);
    std::ofstream(stall).put('\n');
    struct Unstall {
        std::filesystem::path flag;
        ~Unstall() {
            std::error_code ignored;
            std::filesystem::remove(flag, ignored);
        }
    } unstall{stall};
    {
        std::ofstream script(fake / "journalctl");
        script << "#!/bin/sh\n: > '" << (dir.path() / "stuck").string() << "'\nwhile [ -e '" << stall.string()
               << "' ]; do sleep 0.1; done\n";
    }
    std::filesystem::permissions(fake / "journalctl", std::filesystem::perms::owner_all);
    DaemonOptions o = temp_daemon(dir);
    o.path_prefix = {fake.string(), std::string(ZQ_SOURCE_DIR) + "/sim/bin"};
    o.env = {{"ZQ_SIM_STATE_DIR", dir.file("sim")}};
    auto d = Daemon::start_listening(o);
    const int port = d->port();
    {
        std::vector<std::unique_ptr<HttpConnection>> reports;
        for (int i = 0; i < 20; ++i) {
            reports.push_back(std::make_unique<HttpConnection>(port));
            reports.back()->send_request("GET", i % 2 ? "/api/v1/troubleshooting/export"
                                                      : "/api/v1/troubleshooting/diagnostics");
        }
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "stuck"); }));
    }
    EXPECT_TRUE(eventually([&] { return close_waits(port) == 0; }, std::chrono::seconds(10)))
        << close_waits(port) << " sockets in CLOSE_WAIT";
    EXPECT_EQ(http_get(port, "/healthz").status, 204);
}

}  // namespace
