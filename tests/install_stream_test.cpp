// The install progress event stream of the built daemon, read as raw bytes: the response
// head, the first event, the daemon's 15 s keep-alive, events during an install, and
// clients that go away. The keep-alive's timing at a shorter interval is read from the
// daemon's routes served in-process, where the interval can be set.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_support.hpp"
#include "tests/support/served_routes.hpp"
#include "tests/support/wait.hpp"
#include "zq-local-api/routes.hpp"

namespace {

using namespace zq::install_test;

std::string chunk_of(const std::string& payload) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", payload.size());
    return std::string(size) + "\r\n" + payload + "\r\n";
}

// The daemon's routes in-process, their streams given `keepalive`.
class ServedStreams {
public:
    explicit ServedStreams(std::chrono::milliseconds keepalive) {
        zq::api::RouteOptions options;
        options.event_stream.keepalive = keepalive;
        port_ = zq::test::serve_in_process(zq::api::route_table(service_, options), 2);
    }
    int port() const { return port_; }
    HttpResponse put_draft(const std::string& body) {
        return zq::test::http_request(port_, "PUT", "/api/v1/setup/draft", write_headers, body);
    }

private:
    zq::test::TempDir dir_;
    zq::api::LocalApiService service_{dir_ / "bootstrap-state.json", dir_ / "setup/staged-config.json",
                                      dir_ / "setup/staged-secrets.json", dir_ / "setup/install-progress.json",
                                      std::nullopt};
    int port_ = 0;
};

TEST(InstallStream, HeadAndFirstEventAsRawBytes) {
    InstallDaemon d({});
    const std::string current = d.get("/api/v1/install/progress").body;
    EventStream stream(d.port());
    const std::string& head = stream.head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    for (const char* line : {"content-type: text/event-stream\r\n", "cache-control: no-store\r\n",
                             "pragma: no-cache\r\n", "x-content-type-options: nosniff\r\n",
                             "transfer-encoding: chunked\r\n"})
        EXPECT_NE(head.find(line), std::string::npos) << line << " in " << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos);

    std::string raw;
    auto first = stream.next_chunk(30s, &raw);
    ASSERT_TRUE(first);
    EXPECT_EQ(raw, chunk_of("event: install-progress\ndata: " + current + "\n\n"));
    EXPECT_EQ(current.rfind(R"({"state":"idle","step":"waiting-for-configuration","detail":"Setup draft has not been submitted yet.","updated_at_unix":)", 0), 0u);
}

TEST(InstallStream, TheDaemonKeepsItsFifteenSecondKeepAlive) {
    // A variable that once shortened the interval for tests changes nothing now.
    InstallDaemon d({.env = {{"ZQ_TEST_EVENT_STREAM_KEEPALIVE_MS", "200"}}});
    EventStream stream(d.port());
    ASSERT_TRUE(stream.next_chunk(30s));
    const auto start = std::chrono::steady_clock::now();
    auto chunk = stream.next_chunk(45s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, ": keep-alive\n\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14500ms);
}

TEST(InstallStream, KeepAliveComesOnlyWhenNothingElseDoes) {
    ServedStreams d(1000ms);
    EventStream stream(d.port());
    ASSERT_TRUE(stream.next_chunk(30s));
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        std::string raw;
        auto chunk = stream.next_chunk(10s, &raw);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(raw, chunk_of(": keep-alive\n\n"));
        auto now = std::chrono::steady_clock::now();
        EXPECT_GE(now - last, 950ms);
        last = now;
    }
    // An event restarts the timer: saved just after a keep-alive, it is the next thing on
    // the stream, and the keep-alive after it comes a full interval after the save.
    auto saved = std::chrono::steady_clock::now();
    ASSERT_EQ(d.put_draft(ready_draft(9)).status, 200);
    std::string raw;
    auto chunk = stream.next_chunk(10s, &raw);
    ASSERT_TRUE(chunk);
    const std::string prefix = "event: install-progress\ndata: ";
    ASSERT_EQ(chunk->rfind(prefix, 0), 0u) << raw;
    Progress event = Progress::parse(chunk->substr(prefix.size(), chunk->size() - prefix.size() - 2));
    EXPECT_EQ(event.line(), "idle draft-saved");
    EXPECT_EQ(event.detail, "Configuration draft saved. Waiting for explicit install start.");
    chunk = stream.next_chunk(10s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, ": keep-alive\n\n");
    EXPECT_GE(std::chrono::steady_clock::now() - saved, 950ms);
}

TEST(InstallStream, ManyStreamsSeeTheSameInstallAndEndWithTheSameValue) {
    InstallDaemon d({});
    ASSERT_EQ(d.put_draft(ready_draft(9)).status, 200);
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 20; ++i) {
        streams.push_back(std::make_unique<EventStream>(d.port()));
        ASSERT_TRUE(streams.back()->next_event(30s));
    }
    ASSERT_EQ(d.start().status, 202);
    std::vector<std::string> first;
    for (auto& s : streams) {
        std::vector<Progress> seen = s->until_final();
        std::vector<std::string> got;
        for (const auto& p : seen) got.push_back(p.line());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "blocked phase-3-installing-velmar-core-blocked");
        // Each value shown for its 120 ms pause reaches every client, in order.
        got = after_queued(got);
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
                  (std::vector<std::string>{"running phase-3-preparing-workspace",
                                            "running phase-3-writing-install-plan",
                                            "running phase-3-writing-secret-bundle",
                                            "running phase-3-writing-config-preview",
                                            "running phase-3-preparing-velmar-runtime"}));
    }
}

TEST(InstallStream, ClientsThatGoAwayLeaveNothingBehind) {
    // The daemon's own 15 s interval: a closed client is noticed at once, not at the next write.
    InstallDaemon d({});
    const int idle = open_sockets(d.pid());
    ASSERT_GE(idle, 1);
    {
        std::vector<std::unique_ptr<EventStream>> streams;
        for (int i = 0; i < 30; ++i) {
            streams.push_back(std::make_unique<EventStream>(d.port()));
            ASSERT_TRUE(streams.back()->next_event(30s));
        }
        EXPECT_EQ(open_sockets(d.pid()), idle + 30);
    }
    // Each connection ends, and with it its stream and subscription.
    int left = -1;
    zq::test::eventually([&] { return (left = open_sockets(d.pid())) == idle; });
    EXPECT_EQ(left, idle);
    // The daemon serves on and publishes to the remaining clients.
    EventStream after(d.port());
    ASSERT_TRUE(after.next_event(30s));
    ASSERT_EQ(d.put_draft(ready_draft(9)).status, 200);
    auto e = after.next_event(30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line(), "idle draft-saved");
}

TEST(InstallStream, HeadRequestGetsTheHeadOnly) {
    InstallDaemon d({});
    zq::test::HttpConnection c(d.port());
    HttpResponse r = c.request("HEAD", "/api/v1/install/progress/stream");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_TRUE(c.peer_closed());
}

}  // namespace
