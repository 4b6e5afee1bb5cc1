// The daemon's route table served in-process on one I/O thread, with the file writer's
// sync held by a hook: a draft save waiting for its sync does not delay /healthz or any
// other connection on that thread, and it is answered only once its files are written.
// And work that throws on the blocking pool is answered like a handler that throws.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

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

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

class ServedRoutes : public ::testing::Test {
protected:
    void SetUp() override {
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
