// The daemon's route table served in-process on one I/O thread, with the file writer's
// sync held by a hook: a draft save waiting for its sync does not delay /healthz or any
// other connection on that thread, and it is answered only once its files are written;
// saves in line behind it hold no pool thread and land in their order of arrival.
// And work that throws on the blocking pool is answered like a handler that throws. A
// client that leaves while its request is parked is dropped at once (a pure read is cut,
// a write lands), and at the cap a parked request can make room. A client that only ends
// its input is answered; few of those hold their places, and the handlers whose clients
// left hold places once too many run. Saves whose clients left are dropped where a later
// one stands for them, and a cloud save's restart is owed all the same. A slow but steady
// reader gets all of a large file, a reader that stops is closed a send deadline after it
// stopped.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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
#include "zq-local-api/http/client_presence.hpp"
#include "zq-local-api/http/server.hpp"
#include "zq-local-api/routes.hpp"
#include "zq-local-api/setup/setup_routes.hpp"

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

// The device names of the drafts the file writer writes, and the cloud addresses, in the
// order written.
std::mutex written_mutex;
std::vector<std::string> written_names;
std::vector<std::string> written_urls;

ssize_t recording_write(int fd, const void* data, size_t size) {
    const std::string_view bytes(static_cast<const char*>(data), size);
    constexpr std::string_view key = R"("device_name": ")";
    if (auto at = bytes.find(key); at != std::string_view::npos) {
        const std::size_t from = at + key.size();
        std::lock_guard lock(written_mutex);
        written_names.emplace_back(bytes.substr(from, bytes.find('"', from) - from));
    }
    constexpr std::string_view url = "TAVO_CLOUD_API_BASE_URL=";
    if (auto at = bytes.find(url); at != std::string_view::npos) {
        const std::size_t from = at + url.size();
        std::lock_guard lock(written_mutex);
        written_urls.emplace_back(bytes.substr(from, bytes.find('\n', from) - from));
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
            written_urls.clear();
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

// Saves land in the order their requests came (a connection's first when it was
// accepted), whatever order they are read in: here the earlier one's body comes last.
TEST_F(ServedRoutes, DraftSavesLandInTheOrderTheyCameWhateverOrderTheyAreReadIn) {
    calls_.write = recording_write;
    const int port = zq::test::serve_in_process(route_table(service), 1);
    HttpConnection first(port);
    first.send_request("PUT", "/api/v1/setup/draft", write_headers, draft_named("pi-0"));
    ASSERT_TRUE(zq::test::eventually([] { return syncs_waiting() >= 1; }));

    HttpConnection early(port);
    const std::string early_body = draft_named("early");
    early.send_raw("PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\nx-tavo-local-write: setup-ui\r\n"
                   "content-type: application/json\r\ncontent-length: " +
                   std::to_string(early_body.size()) + "\r\n\r\n");
    HttpConnection late(port);
    late.send_request("PUT", "/api/v1/setup/draft", write_headers, draft_named("late"));
    ASSERT_TRUE(zq::test::eventually([&] { return service.draft_save_turn().waiting() == 1; }));
    early.send_raw(early_body);
    ASSERT_TRUE(zq::test::eventually([&] { return service.draft_save_turn().waiting() == 2; }));

    release_hold();
    for (HttpConnection* c : {&first, &early, &late}) EXPECT_EQ(c->read_response().status, 200);
    std::lock_guard lock(written_mutex);
    EXPECT_EQ(written_names, (std::vector<std::string>{"pi-0", "early", "late"}));
}

// A draft save whose client has left before its turn is left out when the save after it
// stores all it would: here "gone-a", whose secret "gone-b" replaces. "last" keeps the
// stored secret, so it cannot stand for "gone-b", which lands though nobody waits for it.
TEST_F(ServedRoutes, ADraftSaveWhoseClientLeftIsLeftOutOnlyWhereTheNextOneStandsForIt) {
    calls_.write = recording_write;
    const int port = zq::test::serve_in_process(route_table(service), 1);
    auto hooks = [](const std::string& name, const std::string& secret) {
        return R"({"device_name":")" + name + R"(","gateways":[{"id":"hooks","kind":"webhook","enabled":true,)"
               R"("settings":{"route_name":"alerts"},"secrets":{"secret":")" + secret + R"("}}]})";
    };
    auto waiting = [&](std::size_t n) {
        return zq::test::eventually([&] { return service.draft_save_turn().waiting() == n; });
    };
    HttpConnection first(port);
    first.send_request("PUT", "/api/v1/setup/draft", write_headers, hooks("pi-0", "whsec-0"));
    ASSERT_TRUE(zq::test::eventually([] { return syncs_waiting() >= 1; }));
    HttpConnection a(port), b(port);
    a.send_request("PUT", "/api/v1/setup/draft", write_headers, hooks("gone-a", "whsec-a"));
    ASSERT_TRUE(waiting(1));
    b.send_request("PUT", "/api/v1/setup/draft", write_headers, hooks("gone-b", "whsec-b"));
    ASSERT_TRUE(waiting(2));
    a.reset();
    EXPECT_TRUE(waiting(1));
    b.reset();
    HttpConnection last(port);
    last.send_request("PUT", "/api/v1/setup/draft", write_headers, hooks("last", ""));
    EXPECT_TRUE(waiting(2));

    release_hold();
    EXPECT_EQ(first.read_response().status, 200);
    EXPECT_EQ(last.read_response().status, 200);
    {
        std::lock_guard lock(written_mutex);
        EXPECT_EQ(written_names, (std::vector<std::string>{"pi-0", "gone-b", "last"}));
    }
    std::ifstream secrets(tmp / "setup/staged-secrets.json");
    const std::string stored{std::istreambuf_iterator<char>(secrets), {}};
    EXPECT_NE(stored.find("whsec-b"), std::string::npos) << stored;
}

// PATH with a directory put first, for one test.
struct PathFirst {
    explicit PathFirst(const fs::path& dir) : saved(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") {
        ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", saved.c_str(), 1); }
    const std::string saved;
};

// Cloud saves whose clients have left: one not yet written is left out when a later save
// is in line (that one rewrites both settings); one written has its restart owed, which
// runs once the running one ends, with nobody waiting, and finds its address.
TEST_F(ServedRoutes, CloudSavesWhoseClientsLeftAreLeftOutBeforeTheirWritesAndOweTheirRestartsAfter) {
    calls_.write = recording_write;
    const fs::path env = tmp / "daemon.env";
    const fs::path fakes = tmp / "fakes";
    fs::create_directories(fakes);
    {
        // Each restart records the address it found, then waits while "hang" exists.
        std::ofstream script(fakes / "systemctl");
        script << "#!/bin/sh\n"
               << "echo \"start $(grep TAVO_CLOUD_API_BASE_URL= '" << env.string() << "')\" >> '"
               << (fakes / "restarts").string() << "'\n"
               << "while [ -e '" << (fakes / "hang").string() << "' ]; do sleep 0.02; done\n"
               << "echo end >> '" << (fakes / "restarts").string() << "'\n";
    }
    fs::permissions(fakes / "systemctl", fs::perms::owner_all);
    const PathFirst path(fakes);
    auto restarts = [&] {
        std::ifstream in(fakes / "restarts");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    RecoveryConfig recovery;
    recovery.daemon_env_path = env;
    const LocalApiService svc = service.with_recovery_config(recovery);
    const CloudConfigSaves saves;
    Router r;
    r.add_json<CloudConfig>(Method::put, "/cloud", [svc, saves](const Request& req, CloudConfig body) {
        return put_cloud_config(svc, req, std::move(body), saves);
    });
    const int port = zq::test::serve_in_process(std::move(r), 1);
    auto cloud = [](int i) { return R"({"apiBaseUrl":"https://c)" + std::to_string(i) + R"(.example"})"; };

    // While the first write waits for its sync, three more come; two leave.
    HttpConnection c0(port);
    c0.send_request("PUT", "/cloud", write_headers, cloud(0));
    ASSERT_TRUE(zq::test::eventually([] { return syncs_waiting() >= 1; }));
    std::vector<std::unique_ptr<HttpConnection>> c;
    for (std::size_t i = 1; i <= 3; ++i) {
        c.push_back(std::make_unique<HttpConnection>(port));
        c.back()->send_request("PUT", "/cloud", write_headers, cloud(static_cast<int>(i)));
        ASSERT_TRUE(zq::test::eventually([&] { return saves.waiting() == i; }));
    }
    c[0]->reset();
    c[1]->reset();
    EXPECT_TRUE(zq::test::eventually([&] { return saves.waiting() == 1; }));
    release_hold();
    EXPECT_EQ(c0.read_response().status, 200);
    auto third = c[2]->read_response();
    EXPECT_EQ(third.status, 200);
    EXPECT_NE(third.body.find("https://c3.example"), std::string::npos) << third.body;
    {
        std::lock_guard lock(written_mutex);
        EXPECT_EQ(written_urls, (std::vector<std::string>{"https://c0.example", "https://c3.example"}));
    }
    const std::size_t before = restarts().size();

    // A restart hangs; a save written meanwhile whose client leaves still has its restart.
    { std::ofstream hang(fakes / "hang"); }
    HttpConnection c4(port);
    c4.send_request("PUT", "/cloud", write_headers, cloud(4));
    ASSERT_TRUE(zq::test::eventually([&] { return restarts().size() == before + 1; }));
    HttpConnection c5(port);
    c5.send_request("PUT", "/cloud", write_headers, cloud(5));
    ASSERT_TRUE(zq::test::eventually([&] {
        std::ifstream in(env);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        return text.find("https://c5.example") != std::string::npos;
    }));
    c5.reset();
    fs::remove(fakes / "hang");
    EXPECT_EQ(c4.read_response().status, 200);
    ASSERT_TRUE(zq::test::eventually([&] { return restarts().size() == before + 4; })) << restarts().size();
    const auto lines = restarts();
    EXPECT_EQ(lines[before], "start TAVO_CLOUD_API_BASE_URL=https://c4.example");
    EXPECT_EQ(lines[before + 2], "start TAVO_CLOUD_API_BASE_URL=https://c5.example");
    EXPECT_EQ(lines.back(), "end");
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
// pure read on shared work, cancellable, given up at the end of its client's input),
// "/read" (a pure read, cancellable) and "/save" (a write, which lands however its client
// fares) take it after. "/stay" waits until the test lets go, noting when its client has
// gone.
struct TurnRoutes {
    AsyncTurn turn;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<int> reports{0};
    std::atomic<int> reads{0};
    std::atomic<int> saves{0};
    std::atomic<int> stays{0};
    std::atomic<int> gone{0};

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
        Route& report = r.add(Method::get, "/report", [this](const Request&) -> boost::asio::awaitable<Reply> {
            const AsyncTurn::Held held = co_await turn.take();
            ++reports;
            co_return Response::text(200, "report");
        });
        report.cancellable = true;
        report.gone_at_end_of_input = true;
        r.add(Method::get, "/read", [this](const Request&) -> boost::asio::awaitable<Reply> {
            const AsyncTurn::Held held = co_await turn.take();
            ++reads;
            co_return Response::text(200, "read");
        }).cancellable = true;
        r.add(Method::post, "/save", [this](const Request&) -> boost::asio::awaitable<Reply> {
            const AsyncTurn::Held held = co_await turn.take();
            ++saves;
            co_return Response::text(200, "saved");
        });
        r.add(Method::post, "/stay", [this](const Request& req) -> boost::asio::awaitable<Reply> {
            ++stays;
            boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
            bool told = false;
            while (!release) {
                if (!told && req.presence && req.presence->gone()) {
                    told = true;
                    ++gone;
                }
                poll.expires_after(5ms);
                co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            ++saves;
            co_return Response::text(200, "stayed");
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
        saver.reset();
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

// A client that ends its input after its request (as `nc -N` does) may still read: it is
// answered once its handler ends, and its session then ends without waiting for more.
// Only a report waiting on shared work is given up so.
TEST(DepartedClients, AClientThatEndsItsInputAfterItsRequestIsAnsweredOnceItsHandlerEnds) {
    TurnRoutes routes;
    const int port = zq::test::serve_in_process(routes.router(), 1);
    HttpConnection holder(port);
    holder.send_request("POST", "/hold");
    ASSERT_TRUE(zq::test::eventually([&] { return routes.holding.load(); }));

    HttpConnection reader(port), saver(port), reporter(port);
    reader.send_request("GET", "/read");
    reader.shutdown_send();
    ASSERT_TRUE(zq::test::eventually([&] { return routes.turn.waiting() == 1; }));
    saver.send_request("POST", "/save");
    saver.shutdown_send();
    ASSERT_TRUE(zq::test::eventually([&] { return routes.turn.waiting() == 2; }));
    reporter.send_request("GET", "/report");
    reporter.shutdown_send();
    EXPECT_TRUE(reporter.peer_closed(10000));

    routes.release = true;
    EXPECT_EQ(holder.read_response().body, "held");
    for (auto [client, body] : {std::pair{&reader, "read"}, std::pair{&saver, "saved"}}) {
        SCOPED_TRACE(body);
        zq::test::HttpResponse answer;
        ASSERT_NO_THROW(answer = client->read_response());
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, body);
        EXPECT_TRUE(client->peer_closed(10000));
    }
    EXPECT_EQ(routes.reads.load(), 1);
    EXPECT_EQ(routes.reports.load(), 0);
}

// A client that sends its request and ends its input at once, over a socket pair as the
// fuzz target serves it: the end of the input is read beside the handler, which is done
// at once. The session ends once the answer is written, not a head deadline later (the
// socket does not report the end again).
TEST(DepartedClients, AnEndOfInputReadBesideAHandlerDoneAtOnceEndsTheSessionAfterItsAnswer) {
    Router router;
    router.add(Method::get, "/now", [](const Request&) -> boost::asio::awaitable<Reply> {
        co_return Response::text(200, "now");
    });
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string request = "GET /now HTTP/1.1\r\nhost: x\r\n\r\n";
    ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fds[1], SHUT_WR);
    auto served = std::async(std::launch::async, [fd = fds[0], &router] { serve_connected_socket(fd, router); });
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready) << "the session waited for another head";
    served.wait();
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fds[1]);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nnow")) << answer;
}

// Handlers whose clients have left run on without their places only up to a budget (the
// cap); past it, each keeps its place until its handler ends, so the handlers running stay
// bounded: at the cap with nobody to give up, a new client is turned away.
TEST(DepartedClients, PastTheDepartedBudgetAHandlerWhoseClientLeftKeepsItsPlace) {
    TurnRoutes routes;
    const int port = zq::test::serve_in_process(routes.router(), 1, ServerOptions{.connection_cap = 2});
    for (int i = 1; i <= 4; ++i) {
        HttpConnection leaving(port);
        leaving.send_request("POST", "/stay");
        ASSERT_TRUE(zq::test::eventually([&] { return routes.stays.load() == i; }));
        leaving.reset();
        ASSERT_TRUE(zq::test::eventually([&] { return routes.gone.load() == i; }));
    }
    HttpConnection late(port);
    late.send_request("GET", "/healthz");
    EXPECT_TRUE(late.peer_closed(10000)) << "answered with four handlers running on, two in places";

    routes.release = true;
    EXPECT_TRUE(zq::test::eventually([&] { return routes.saves.load() == 4; }));
    EXPECT_EQ(zq::test::http_get(port, "/healthz").status, 204);
}

// Clients that have ended their input hold their requests until answered: only an eighth
// of the cap keep their places, and past that the one whose input ended first is given up
// (its handler runs on, told that nobody waits).
TEST(DepartedClients, PastTheEndedBudgetTheClientWhoseInputEndedFirstIsGivenUp) {
    TurnRoutes routes;
    const int port = zq::test::serve_in_process(routes.router(), 1, ServerOptions{.connection_cap = 16});
    std::vector<std::unique_ptr<HttpConnection>> ended;
    for (int i = 1; i <= 3; ++i) {
        ended.push_back(std::make_unique<HttpConnection>(port));
        ended.back()->send_request("POST", "/stay");
        ended.back()->shutdown_send();
        ASSERT_TRUE(zq::test::eventually([&] { return routes.stays.load() == i; }));
    }
    EXPECT_TRUE(ended[0]->peer_closed(10000));
    EXPECT_TRUE(zq::test::eventually([&] { return routes.gone.load() == 1; }));

    routes.release = true;
    for (std::size_t i = 1; i < ended.size(); ++i) {
        SCOPED_TRACE(i);
        zq::test::HttpResponse answer;
        ASSERT_NO_THROW(answer = ended[i]->read_response());
        EXPECT_EQ(answer.body, "stayed");
    }
    EXPECT_TRUE(zq::test::eventually([&] { return routes.saves.load() == 3; }));
    EXPECT_EQ(routes.gone.load(), 1);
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

class SlowReaders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "ui");
        std::ofstream(tmp / "ui/index.html") << "<html></html>";
        std::ofstream big(tmp / "ui/big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < file_size / block.size(); ++i) big << block;
    }

    int serve() {
        Router router;
        router.set_static_dir(tmp / "ui");
        return zq::test::serve_in_process(std::move(router), 1, ServerOptions{.clock = fast_clock()});
    }

    // A client whose receive window stays small, so that the file waits in the server.
    static void small_window(HttpConnection& c) {
        int size = 16 * 1024;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    static constexpr std::size_t file_size = 12u << 20;
    zq::test::TempDir tmp;
};

// Far longer than the send deadline in all, each part of it well within.
TEST_F(SlowReaders, ASteadyReaderGetsAllOfALargeFile) {
    const int port = serve();
    HttpConnection c(port);
    small_window(c);
    c.send_request("GET", "/big.bin");
    std::size_t got = 0;
    char buf[64 * 1024];
    const auto start = std::chrono::steady_clock::now();
    // The head comes first: the answer is all in once more than the file has arrived.
    while (got <= file_size) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(20ms);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GT(got, file_size);
    EXPECT_GT(elapsed * 10, std::chrono::seconds(30)) << "the reader was not slow enough to show anything";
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
