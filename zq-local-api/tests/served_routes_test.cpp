// The daemon's route table served in-process on one I/O thread, with the file writer's
// sync held by a hook: a draft save waiting for its sync does not delay /healthz or any
// other connection on that thread, and it is answered only once its files are written;
// saves in line behind it hold no pool thread and land in their order of arrival.
// And work that throws on the blocking pool is answered like a handler that throws.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/served_routes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "zq-common/atomic_file.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/routes.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

}  // namespace
}  // namespace zq::api
