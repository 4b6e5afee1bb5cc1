// The daemon's route table served in-process on one I/O thread, with the file writer's
// sync held by a hook: a draft save waiting for its sync does not delay /healthz or any
// other connection on that thread, and it is answered only once its files are written;
// saves in line behind it hold no pool thread and land in their order of arrival.
// And work that throws on the blocking pool is answered like a handler that throws. A
// client that leaves while its request is parked is dropped at once (a pure read is cut,
// a write lands), and at the cap a parked request can make room. A slow but steady reader
// gets all of a large file, a reader that stops is closed a send deadline after it stopped;
// at the cap, steady readers give way to a fresh client, and a download whose last bytes
// are still in its socket is no idle connection.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/served_routes.hpp"
#include "tests/support/socket_states.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "zq-common/atomic_file.hpp"
#include "zq-local-api/http/async_turns.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/routes.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zq::test::close_waits;
using zq::test::HttpConnection;

const zq::test::HeaderList write_headers = {{"x-tavo-local-write", "setup-ui"},
                                            {"content-type", "application/json"}};
constexpr std::string_view draft_body =
    R"({"device_name":"kitchen-pi","gateways":[{"id":"hooks","kind":"webhook","enabled":true,)"
    R"("settings":{"route_name":"alerts"},"secrets":{"secret":"whsec-1"}}]})";

// Every sync of the file writer waits here while the hold is on (a minute at most, so a
// failing test still ends).
struct SyncHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = true;
    int waiting = 0;
} hold;

int held_fsync(int fd) {
    {
        std::unique_lock lock(hold.mutex);
        ++hold.waiting;
        hold.changed.notify_all();
        hold.changed.wait_for(lock, 60s, [] { return !hold.holding; });
    }
    return ::fsync(fd);
}

void release_hold() {
    std::lock_guard lock(hold.mutex);
    hold.holding = false;
    hold.changed.notify_all();
}

int syncs_waiting() {
    std::lock_guard lock(hold.mutex);
    return hold.waiting;
}

// The device names of the drafts the file writer writes, in the order written.
std::mutex written_mutex;
std::vector<std::string> written_names;

ssize_t recording_write(int fd, const void* data, size_t size) {
    const std::string_view bytes(static_cast<const char*>(data), size);
    constexpr std::string_view key = R"("device_name": ")";
    if (auto at = bytes.find(key); at != std::string_view::npos) {
        const std::size_t from = at + key.size();
        std::lock_guard lock(written_mutex);
        written_names.emplace_back(bytes.substr(from, bytes.find('"', from) - from));
    }
    return ::write(fd, data, size);
}

std::string draft_named(const std::string& name) {
    return R"({"device_name":")" + name + R"(","gateways":[]})";
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

class ServedRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(hold.mutex);
            hold.holding = true;
            hold.waiting = 0;
        }
        {
            std::lock_guard lock(written_mutex);
            written_names.clear();
        }
        calls_ = common::system_file_calls();
        calls_.fsync = held_fsync;
        common::set_file_calls_for_testing(&calls_);
    }
    void TearDown() override {
        release_hold();
        common::set_file_calls_for_testing(nullptr);
    }

    zq::test::TempDir tmp;
    LocalApiService service{tmp / "state.json", tmp / "setup/staged-config.json", tmp / "setup/staged-secrets.json",
                            tmp / "setup/install-progress.json", std::nullopt};
    common::FileCalls calls_{};
};

TEST_F(ServedRoutes, ASaveHeldInItsSyncDelaysNeitherHealthzNorReadsOnTheSameIoThread) {
    const int port = zq::test::serve_in_process(route_table(service), 1);

    HttpConnection saver(port);
    saver.send_request("PUT", "/api/v1/setup/draft", write_headers, draft_body);
    ASSERT_TRUE(zq::test::eventually([] { return syncs_waiting() >= 1; }));

    // The one I/O thread answers others while the save waits for its sync. Its deadline
    // is far beyond any loaded machine's answer and still short of the hold.
    HttpConnection probe(port, 10000);
    zq::test::HttpResponse health;
    ASSERT_NO_THROW(health = probe.request("GET", "/healthz"));
    EXPECT_EQ(health.status, 204);
    zq::test::HttpResponse options;
    ASSERT_NO_THROW(options = probe.request("GET", "/api/v1/options/gateways"));
    EXPECT_EQ(options.status, 200);
    // A read on the pool too: the save holds no lock of the progress store.
    zq::test::HttpResponse before;
    ASSERT_NO_THROW(before = probe.request("GET", "/api/v1/install/progress"));
    EXPECT_NE(before.body.find(R"("step":"waiting-for-configuration")"), std::string::npos) << before.body;

    // The save is not answered while its file is not yet synced.
    EXPECT_FALSE(readable_now(saver.fd()));
    EXPECT_FALSE(fs::exists(tmp / "setup/staged-config.json"));

    release_hold();
    zq::test::HttpResponse saved = saver.read_response();
    EXPECT_EQ(saved.status, 200);
    EXPECT_TRUE(fs::exists(tmp / "setup/staged-config.json"));
    EXPECT_TRUE(fs::exists(tmp / "setup/staged-secrets.json"));
    auto progress = zq::test::http_get(port, "/api/v1/install/progress");
    EXPECT_NE(progress.body.find(R"("step":"draft-saved")"), std::string::npos) << progress.body;
}

TEST_F(ServedRoutes, SavesInLineBehindAHeldSyncHoldNoPoolThreadAndLandInTheirOrder) {
    calls_.write = recording_write;
    // One I/O thread, so two pool threads: the first save holds one in its sync.
    const int port = zq::test::serve_in_process(route_table(service), 1);

    std::vector<std::unique_ptr<HttpConnection>> savers;
    for (std::size_t i = 0; i < 4; ++i) {
        savers.push_back(std::make_unique<HttpConnection>(port));
        savers.back()->send_request("PUT", "/api/v1/setup/draft", write_headers, draft_named("pi-" + std::to_string(i)));
        // Each arrives after the one before it is writing or in line.
        if (i == 0) {
            ASSERT_TRUE(zq::test::eventually([] { return syncs_waiting() >= 1; }));
        } else {
            ASSERT_TRUE(zq::test::eventually([&] { return service.draft_save_turn().waiting() == i; }));
        }
    }

    // The saves in line hold no pool thread: reads through the pool are answered, twice on
    // two connections at once.
    HttpConnection probe(port, 10000);
    HttpConnection second(port, 10000);
    probe.send_request("GET", "/api/v1/install/progress");
    second.send_request("GET", "/api/v1/install/progress");
    for (HttpConnection* c : {&probe, &second}) {
        zq::test::HttpResponse progress;
        ASSERT_NO_THROW(progress = c->read_response());
        EXPECT_EQ(progress.status, 200);
        EXPECT_NE(progress.body.find(R"("step":"waiting-for-configuration")"), std::string::npos) << progress.body;
    }
    EXPECT_EQ(syncs_waiting(), 1);
    for (const auto& saver : savers) EXPECT_FALSE(readable_now(saver->fd()));

    release_hold();
    for (std::size_t i = 0; i < savers.size(); ++i) {
        zq::test::HttpResponse saved = savers[i]->read_response();
        EXPECT_EQ(saved.status, 200);
        EXPECT_NE(saved.body.find(R"("device_name":"pi-)" + std::to_string(i) + '"'), std::string::npos) << saved.body;
    }
    {
        std::lock_guard lock(written_mutex);
        EXPECT_EQ(written_names, (std::vector<std::string>{"pi-0", "pi-1", "pi-2", "pi-3"}));
    }
    EXPECT_EQ(service.draft_save_turn().waiting(), 0u);
    auto draft = zq::test::http_get(port, "/api/v1/setup/draft");
    EXPECT_NE(draft.body.find(R"("device_name":"pi-3")"), std::string::npos) << draft.body;
    auto progress = zq::test::http_get(port, "/api/v1/install/progress");
    EXPECT_NE(progress.body.find(R"("step":"draft-saved")"), std::string::npos) << progress.body;
}

TEST(BlockingRoutes, WorkThatThrowsOnThePoolIsAnsweredAsAHandlerThatThrows) {
    Router router;
    router.add(Method::get, "/throws", [](const Request&) -> boost::asio::awaitable<Reply> {
        co_return co_await run_blocking([]() -> Reply { throw std::runtime_error("disk gone"); });
    });
    router.add(Method::get, "/works", [](const Request&) -> boost::asio::awaitable<Reply> {
        co_return co_await run_blocking([]() -> Reply { return Response::text(200, "done"); });
    });
    const int port = zq::test::serve_in_process(std::move(router), 1);
    HttpConnection c(port);
    auto failed = c.request("GET", "/throws");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"internal server error"})");
    EXPECT_FALSE(failed.closed);
    // The same connection and the pool serve on.
    auto next = c.request("GET", "/works");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "done");
}

// Routes that wait on one turn: "/hold" takes it until the test lets go, "/report" (a
// pure read, cancellable) and "/save" (a write, which lands however its client fares)
// take it after.
struct TurnRoutes {
    AsyncTurn turn;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<int> reports{0};
    std::atomic<int> saves{0};

    Router router() {
        Router r;
        r.add(Method::get, "/healthz", [](const Request&) -> Reply { return Response::empty(204); })
            .cancellable = true;
        r.add(Method::post, "/hold", [this](const Request&) -> boost::asio::awaitable<Reply> {
            const AsyncTurn::Held held = co_await turn.take();
            holding = true;
            boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
            while (!release) {
                poll.expires_after(5ms);
                co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            ++saves;
            co_return Response::text(200, "held");
        });
        r.add(Method::get, "/report", [this](const Request&) -> boost::asio::awaitable<Reply> {
            const AsyncTurn::Held held = co_await turn.take();
            ++reports;
            co_return Response::text(200, "report");
        }).cancellable = true;
        r.add(Method::post, "/save", [this](const Request&) -> boost::asio::awaitable<Reply> {
            const AsyncTurn::Held held = co_await turn.take();
            ++saves;
            co_return Response::text(200, "saved");
        });
        return r;
    }
};

TEST(DepartedClients, AParkedReadIsDroppedAtOnceAndAWriteWhoseClientLeftStillLands) {
    TurnRoutes routes;
    const int port = zq::test::serve_in_process(routes.router(), 1);
    HttpConnection holder(port);
    holder.send_request("POST", "/hold");
    ASSERT_TRUE(zq::test::eventually([&] { return routes.holding.load(); }));

    // Reports that leave: their waits end and their sockets close, the turn still held.
    {
        std::vector<std::unique_ptr<HttpConnection>> gone;
        for (int i = 0; i < 5; ++i) {
            gone.push_back(std::make_unique<HttpConnection>(port));
            gone.back()->send_request("GET", "/report");
        }
        ASSERT_TRUE(zq::test::eventually([&] { return routes.turn.waiting() == 5; }));
    }
    EXPECT_TRUE(zq::test::eventually([&] { return routes.turn.waiting() == 0 && close_waits(port) == 0; }))
        << routes.turn.waiting() << " waiting, " << close_waits(port) << " in CLOSE_WAIT";

    // A report that stays, with the next request sent while it waits; a save whose client
    // goes.
    HttpConnection staying(port);
    staying.send_request("GET", "/report");
    ASSERT_TRUE(zq::test::eventually([&] { return routes.turn.waiting() == 1; }));
    staying.send_request("GET", "/healthz");
    {
        HttpConnection saver(port);
        saver.send_request("POST", "/save");
        ASSERT_TRUE(zq::test::eventually([&] { return routes.turn.waiting() == 2; }));
    }
    EXPECT_TRUE(zq::test::eventually([&] { return close_waits(port) == 0; })) << close_waits(port);
    EXPECT_EQ(routes.turn.waiting(), 2u);  // the save keeps its place in line

    routes.release = true;
    EXPECT_EQ(holder.read_response().body, "held");
    auto report = staying.read_response();
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.body, "report");
    EXPECT_EQ(staying.read_response().status, 204);
    EXPECT_TRUE(zq::test::eventually([&] { return routes.saves.load() == 2; })) << routes.saves.load();
    EXPECT_EQ(routes.reports.load(), 1);
    EXPECT_EQ(routes.turn.waiting(), 0u);
}

// At the cap, parked requests make room like waiting connections, the one parked longest
// first; a write given up so still lands.
TEST(DepartedClients, AtTheCapAParkedRequestMakesRoomAndItsWriteStillLands) {
    TurnRoutes routes;
    const int port = zq::test::serve_in_process(routes.router(), 1, ServerOptions{.connection_cap = 2});
    HttpConnection holder(port);
    holder.send_request("POST", "/hold");
    ASSERT_TRUE(zq::test::eventually([&] { return routes.holding.load(); }));
    HttpConnection saver(port);
    saver.send_request("POST", "/save");
    ASSERT_TRUE(zq::test::eventually([&] { return routes.turn.waiting() == 1; }));

    HttpConnection late(port);
    auto health = late.request("GET", "/healthz");
    EXPECT_EQ(health.status, 204);
    EXPECT_TRUE(holder.peer_closed(10000));

    routes.release = true;
    auto saved = saver.read_response();
    EXPECT_EQ(saved.body, "saved");
    EXPECT_EQ(routes.saves.load(), 2);  // the holder's write landed, given up or not
}

// Ten times the steady clock: the send deadline passes in three seconds of the test's.
ConnectionTable::Clock fast_clock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] { return start + (std::chrono::steady_clock::now() - start) * 10; };
}

// A tenth of the steady clock: no reader here pauses long enough to count as stalled.
ConnectionTable::Clock slow_clock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] { return start + (std::chrono::steady_clock::now() - start) / 10; };
}

// A clock that moves only when the test says.
struct SteppedClock {
    std::shared_ptr<std::atomic<int>> steps = std::make_shared<std::atomic<int>>(0);
    std::chrono::steady_clock::duration step;
    ConnectionTable::Clock clock() const {
        return [steps = steps, step = step] { return std::chrono::steady_clock::time_point{} + steps->load() * step; };
    }
};

// The server's end of a loopback connection made here: the descriptor of this process
// whose addresses are the client's the other way round; -1 when there is none.
int server_end(int client) {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
        return -1;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        const int n = std::stoi(fd.path().filename().string());
        sockaddr_storage l{}, p{};
        socklen_t ls = sizeof l, ps = sizeof p;
        if (n == client || ::getsockname(n, reinterpret_cast<sockaddr*>(&l), &ls) != 0 ||
            ::getpeername(n, reinterpret_cast<sockaddr*>(&p), &ps) != 0)
            continue;
        if (ls == peer_size && ps == local_size && std::memcmp(&l, &peer, ls) == 0 && std::memcmp(&p, &local, ps) == 0)
            return n;
    }
    return -1;
}

int fresh_healthz(int port) {
    try {
        return zq::test::http_get(port, "/healthz").status;
    } catch (const std::exception&) {
        return 0;
    }
}

class SlowReaders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "ui");
        std::ofstream(tmp / "ui/index.html") << "<html></html>";
        std::ofstream big(tmp / "ui/big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < file_size / block.size(); ++i) big << block;
    }

    int serve(ServerOptions options = {.clock = fast_clock()}) {
        Router router;
        router.set_static_dir(tmp / "ui");
        router.add(Method::get, "/healthz", [](const Request&) -> Reply { return Response::empty(204); });
        return zq::test::serve_in_process(std::move(router), 1, std::move(options));
    }

    // A client whose receive window stays small, so that the file waits in the server.
    static void small_window(HttpConnection& c) {
        int size = 16 * 1024;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    static constexpr std::size_t file_size = 12u << 20;
    zq::test::TempDir tmp;
};

// Each read moves the server's clock by 12 s: a wait for room lasts until a third of the
// send buffer has drained, which takes many reads, far longer than the send deadline, while
// bytes leave the send queue between any two of its readings.
TEST_F(SlowReaders, ASteadyReaderGetsAllOfALargeFile) {
    SteppedClock time{.step = std::chrono::seconds(12)};
    const int port = serve({.clock = time.clock()});
    HttpConnection c(port);
    small_window(c);
    c.send_request("GET", "/big.bin");
    std::size_t got = 0;
    char buf[64 * 1024];
    // The head comes first: the answer is all in once more than the file has arrived.
    while (got <= file_size) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        ++*time.steps;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(got, file_size);
    // Ten send deadlines of 30 s at least.
    EXPECT_GT(time.steps->load() * time.step, 300s) << "the reader was not slow enough to show anything";
}

// A cap's worth of readers that each take bytes steadily, none of them stalled: a fresh
// client still gets in, one of them giving way.
TEST_F(SlowReaders, AtTheCapSteadyReadersGiveWayToAFreshClient) {
    constexpr std::size_t cap = 3;
    const int port = serve({.connection_cap = cap, .clock = slow_clock()});
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reading{0};
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < cap; ++i) {
        readers.emplace_back([&] {
            HttpConnection c(port);
            small_window(c);
            c.send_request("GET", "/big.bin");
            char buf[4096];
            for (bool first = true; !stop; first = false) {
                if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) break;
                if (first) ++reading;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ASSERT_TRUE(zq::test::eventually([&] { return reading == cap; }));
    EXPECT_TRUE(zq::test::eventually([&] { return fresh_healthz(port) == 204; }, 10s));
    stop = true;
    for (auto& r : readers) r.join();
}

// A download whose last bytes are still in the socket when the daemon's last write ends is
// a writer until they have left, not an idle connection: at the cap, an idle one that came
// later goes first, and the download's connection stays for its next request.
TEST_F(SlowReaders, ADownloadStillLeavingItsSocketIsNoIdleConnection) {
    const int port = serve({.connection_cap = 2, .clock = slow_clock()});
    HttpConnection reader(port);
    small_window(reader);
    reader.send_request("GET", "/big.bin");
    char buf[64 * 1024];
    ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string_view first(buf, static_cast<std::size_t>(n));
    ASSERT_NE(first.find("\r\n\r\n"), std::string_view::npos);
    const std::size_t total = first.find("\r\n\r\n") + 4 + file_size;
    std::size_t got = static_cast<std::size_t>(n);
    const int server = server_end(reader.fd());
    ASSERT_GE(server, 0);
    // Read until the daemon has handed the whole answer to its socket: the rest is in the
    // two sockets' queues.
    auto queued = [&] {
        int in = 0, out = 0;
        ::ioctl(reader.fd(), SIOCINQ, &in);
        ::ioctl(server, SIOCOUTQ, &out);
        return static_cast<std::size_t>(in) + static_cast<std::size_t>(out);
    };
    while (got + queued() < total) {
        n = ::recv(reader.fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ASSERT_LT(got, total);
    std::this_thread::sleep_for(100ms);  // the daemon's write has ended by now

    HttpConnection idle(port);
    ASSERT_EQ(idle.request("GET", "/healthz").status, 204);
    HttpConnection fresh(port);
    EXPECT_EQ(fresh.request("GET", "/healthz").status, 204);
    EXPECT_TRUE(idle.peer_closed(10000));
    while (got < total) {
        n = ::recv(reader.fd(), buf, std::min(sizeof buf, total - got), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, total);
    int status = 0;
    EXPECT_NO_THROW(status = reader.request("GET", "/healthz").status);
    EXPECT_EQ(status, 204);
}

TEST_F(SlowReaders, AReaderThatStopsIsClosedASendDeadlineAfterItsLastByte) {
    const int port = serve();
    HttpConnection c(port);
    small_window(c);
    c.send_request("GET", "/big.bin");
    char buf[64 * 1024];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    // Three seconds of the test's time are the deadline; the old judge took thirty.
    std::this_thread::sleep_for(6s);
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_LT(got, file_size);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zq::api
