// The blocking pool and run_blocking: the work runs on a pool thread and the caller
// resumes on its own; what the work throws comes back to the caller; an I/O thread whose
// coroutine waits for blocked work serves its other handlers meanwhile; the pool's size.
#include "zq-local-api/http/blocking.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/wait.hpp"
#include "zq-local-api/http/runtime.hpp"

namespace zq::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Builds a Runtime with the given worker count and unwraps the result; a build failure throws its
// error text, so a test stops with that message instead of using an empty pointer.
std::unique_ptr<Runtime> runtime_of(unsigned workers) {
    auto built = Runtime::build(workers);
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
}

// A gate that work on the pool can be held at; it opens by itself after a minute so that
// a failing test still ends.
class Gate {
public:
    // Counts this arrival and notifies under the lock so a poller of waiting() sees it, then
    // blocks until open() or a minute passes; the predicate form also covers an open() that
    // happened before the wait began.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return open_; });
    }
    // Sets the flag under the same mutex pass() waits on, so a waiter cannot check open_ and then
    // miss this notification.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Counts every call that reached pass(), including ones already released, so it only grows.
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(BlockingPool, WorkRunsOnAPoolThreadAndTheCallerResumesOnItsOwn) {
    auto runtime = runtime_of(1);
    asio::io_context& io = runtime->context(0);
    std::thread::id caller, worker, resumed;
    // use_future gives a std::future that is fulfilled when the coroutine ends; nothing runs until
    // io.run() below.
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::string> {
            caller = std::this_thread::get_id();
            std::string value = co_await run_blocking([&] {
                worker = std::this_thread::get_id();
                return std::string("written");
            });
            resumed = std::this_thread::get_id();
            co_return value;
        },
        asio::use_future);
    // No work guard: run() returns only once the coroutine has ended, so the pending work
    // kept the loop alive.
    io.run();
    // get() rethrows anything the coroutine threw, so a failure inside it shows up here.
    EXPECT_EQ(done.get(), "written");
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumed, caller);
}

TEST(BlockingPool, WhatTheWorkThrowsComesBackToTheCallerAndThePoolGoesOn) {
    auto runtime = runtime_of(1);
    asio::io_context& io = runtime->context(0);
    auto failed = asio::co_spawn(
        io,
        []() -> asio::awaitable<std::string> {
            try {
                // The explicit int return type gives run_blocking a value type although the work
                // only throws.
                co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
            } catch (const std::runtime_error& e) {
                co_return std::string(e.what());
            }
            co_return std::string("no exception");
        },
        asio::use_future);
    // Spawned on the same one-worker runtime, so its result shows that the pool kept working after
    // the throw.
    auto after = asio::co_spawn(
        io, []() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 7; }); }, asio::use_future);
    io.run();
    EXPECT_EQ(failed.get(), "disk gone");
    EXPECT_EQ(after.get(), 7);
}

TEST(BlockingPool, AnIoThreadServesOthersWhileItsCoroutineWaitsForHeldWork) {
    auto runtime = runtime_of(1);
    asio::io_context& io = runtime->context(0);
    Gate gate;
    // Atomic because the coroutine sets it on the loop thread while the test thread reads it.
    std::atomic<bool> held_done{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await run_blocking([&] { gate.pass(); });
            held_done = true;
        },
        asio::detached);
    // run() returns only after the held coroutine ends, which needs gate.open() further down.
    std::thread loop([&] { io.run(); });
    // Waits until the work sits inside pass(), so the pool thread is known to be held.
    ASSERT_TRUE(zq::test::eventually([&] { return gate.waiting() == 1; }));
    // The one I/O thread takes another handler while the work is held.
    std::promise<std::thread::id> served;
    asio::post(io, [&] { served.set_value(std::this_thread::get_id()); });
    auto answer = served.get_future();
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    // Still false after the posted handler ran, so the loop served that handler while the
    // coroutine was suspended.
    EXPECT_FALSE(held_done);
    // Releases the work; the coroutine then resumes, run() runs out of handlers, and join()
    // returns.
    gate.open();
    loop.join();
    EXPECT_TRUE(held_done);
}

TEST(BlockingPool, TasksOfManyCallersAllEnd) {
    auto runtime = runtime_of(2);
    std::atomic<int> ran{0};
    std::vector<std::future<int>> results;
    // Coroutine i goes to context i % 2, so 32 go to each context; for example, i = 5 goes to
    // context 1.
    for (int i = 0; i < 64; ++i) {
        results.push_back(asio::co_spawn(
            runtime->context(static_cast<std::size_t>(i) % 2),
            [&ran, i]() -> asio::awaitable<int> {
                co_return co_await run_blocking([&ran, i] {
                    ++ran;
                    return i;
                });
            },
            asio::use_future));
    }
    // Each loop returns once its own coroutines have ended.
    std::thread a([&] { runtime->context(0).run(); });
    std::thread b([&] { runtime->context(1).run(); });
    a.join();
    b.join();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
    EXPECT_EQ(ran, 64);
}

TEST(BlockingPool, AStoppedPoolLeavesTheWorkToTheCaller) {
    auto runtime = runtime_of(1);
    // The pool is stopped before any work is spawned, so run_blocking has to run the work itself.
    runtime->blocking_pool().stop();
    asio::io_context& io = runtime->context(0);
    std::thread::id caller, worker;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            caller = std::this_thread::get_id();
            co_await run_blocking([&] { worker = std::this_thread::get_id(); });
        },
        asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(worker, caller);
}

TEST(BlockingPool, WithoutAPoolTheWorkRunsInPlace) {
    // A bare io_context has no pool attached, unlike a Runtime's contexts.
    asio::io_context io;
    std::thread::id caller, worker;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
            caller = std::this_thread::get_id();
            co_return co_await run_blocking([&] {
                worker = std::this_thread::get_id();
                return 3;
            });
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), 3);
    EXPECT_EQ(worker, caller);
}

TEST(BlockingPool, ThreadsFollowTheWorkersWithinTwoToFour) {
    // The pool size is the worker count clamped to the range 2 to 4: one worker still gets 2
    // threads, and 64 workers get 4.
    EXPECT_EQ(blocking_threads_for(1), 2u);
    EXPECT_EQ(blocking_threads_for(2), 2u);
    EXPECT_EQ(blocking_threads_for(3), 3u);
    EXPECT_EQ(blocking_threads_for(4), 4u);
    EXPECT_EQ(blocking_threads_for(64), 4u);
    EXPECT_EQ(runtime_of(3)->blocking_pool().threads(), 3u);
}

}  // namespace
}  // namespace zq::api
