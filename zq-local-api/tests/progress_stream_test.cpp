/*
 * Tests the server-sent-events view of install progress: the text of one event, the response that
 * streams events, and the plain current-value answer. Each read drives the response's stream
 * coroutine on a fresh io_context until it yields one chunk, so a test can check what a client
 * would receive next and how long it waited. A stream starts with the value current at its first
 * read and reduces a burst to its latest value. It sends a keep-alive comment after each idle
 * interval and wakes at once on a publish. A shared counter tracks how many stream responses are
 * alive.
 */
#include "zq-local-api/install/progress_stream.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"

namespace zq::api {
namespace {

using namespace std::chrono_literals;
using zq::testing::TempDir;

class ProgressStreamTest : public ::testing::Test {
protected:
    TempDir tmp;
    // tmp is declared before service, so it is constructed first and its paths are ready when the
    // service is built from them.
    LocalApiService service{tmp / "state.json", tmp / "setup/staged-config.json", tmp / "setup/staged-secrets.json",
                            tmp / "setup/install-progress.json", std::nullopt};

    // The next chunk of the stream, run on an io_context of the test's own, with how long it took.
    std::optional<std::string> next(Response& res, std::chrono::milliseconds* took = nullptr) {
        boost::asio::io_context io;
        auto start = std::chrono::steady_clock::now();
        // use_future makes the chunk available once io.run() returns, and get rethrows anything
        // the coroutine threw.
        auto chunk = boost::asio::co_spawn(io, res.stream(), boost::asio::use_future);
        io.run();
        if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return chunk.get();
    }

    static InstallProgress value(std::string step, std::uint64_t at = 7) {
        return InstallProgress{InstallState::running, std::move(step), "d", at};
    }
};

TEST_F(ProgressStreamTest, EventLayout) {
    // An event is an event line, a data line holding compact JSON, and a blank line that ends it.
    EXPECT_EQ(install_progress_event(value("phase-3-preparing-workspace", 1797400000)),
              "event: install-progress\n"
              "data: {\"state\":\"running\",\"step\":\"phase-3-preparing-workspace\",\"detail\":\"d\","
              "\"updated_at_unix\":1797400000}\n"
              "\n");
}

TEST_F(ProgressStreamTest, OutsideBytesThatAreNotUtf8StillGiveOneEvent) {
    // The invalid byte becomes the UTF-8 replacement character and the newline is escaped, so the
    // data stays on one line and the event is not split.
    EXPECT_EQ(install_progress_event(InstallProgress{InstallState::failed, "x", "bad \xff byte\nnext line", 1}),
              "event: install-progress\n"
              "data: {\"state\":\"failed\",\"step\":\"x\",\"detail\":\"bad \xef\xbf\xbd byte\\nnext line\","
              "\"updated_at_unix\":1}\n\n");
}

TEST_F(ProgressStreamTest, CurrentValueFirstThenOnlyTheLatestOfABurst) {
    service.set_install_progress(value("first"));
    Response res = stream_install_progress(service, {});
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    // Published after the subscription but before the first read: the first event carries it.
    service.set_install_progress(value("second"));
    EXPECT_EQ(next(res), install_progress_event(value("second")));

    service.set_install_progress(value("a"));
    service.set_install_progress(value("b"));
    service.set_install_progress(value("c"));
    // The latest value, and not the keep-alive that waiting out the interval would bring.
    EXPECT_EQ(next(res), install_progress_event(value("c")));
}

TEST_F(ProgressStreamTest, KeepAliveAfterTheIntervalWithoutAnEvent) {
    Response res = stream_install_progress(service, {.keepalive = 60ms});
    ASSERT_TRUE(next(res));
    std::chrono::milliseconds took{};
    EXPECT_EQ(next(res, &took), ": keep-alive\n\n");
    // The 55 ms bound leaves timer slack below the 60 ms interval. Each idle wait yields exactly
    // one keep-alive comment.
    EXPECT_GE(took, 55ms);
    EXPECT_EQ(next(res, &took), ": keep-alive\n\n");
    EXPECT_GE(took, 55ms);
}

TEST_F(ProgressStreamTest, APublicationEndsTheWaitAtOnce) {
    Response res = stream_install_progress(service, {.keepalive = 10s});
    ASSERT_TRUE(next(res));
    boost::asio::io_context io;
    auto chunk = boost::asio::co_spawn(io, res.stream(), boost::asio::use_future);
    std::thread publisher([&] {
        std::this_thread::sleep_for(50ms);
        service.set_install_progress(value("late"));
    });
    auto start = std::chrono::steady_clock::now();
    io.run();
    publisher.join();
    // Well under the ten-second interval, which shows the publish from the other thread ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(chunk.get(), install_progress_event(value("late")));
}

TEST_F(ProgressStreamTest, EachStreamHoldsOneSubscriptionUntilItsResponseGoes) {
    // open_streams counts live streams. It rises when a response is made and falls when that
    // response is destroyed, not when it is read.
    EventStreamOptions counted{.open_streams = std::make_shared<std::atomic<std::size_t>>(0)};
    {
        Response a = stream_install_progress(service, counted);
        std::optional<Response> b = stream_install_progress(service, counted);
        EXPECT_EQ(*counted.open_streams, 2u);
        ASSERT_TRUE(next(a));
        b.reset();
        EXPECT_EQ(*counted.open_streams, 1u);
    }
    EXPECT_EQ(*counted.open_streams, 0u);
}

TEST_F(ProgressStreamTest, KeepAliveIntervalDefault) {
    EXPECT_EQ(event_stream_keepalive, 15s);
    EXPECT_EQ(EventStreamOptions{}.keepalive, 15s);
    // No counter is shared unless one is given.
    EXPECT_FALSE(EventStreamOptions{}.open_streams);
}

TEST_F(ProgressStreamTest, ProgressAnswerIsTheCurrentValue) {
    service.set_install_progress(value("now", 42));
    auto reply = get_install_progress(service);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    // The plain answer is the same compact JSON an event carries, without the event framing.
    EXPECT_EQ(reply->body, R"({"state":"running","step":"now","detail":"d","updated_at_unix":42})");
}

}  // namespace
}  // namespace zq::api
