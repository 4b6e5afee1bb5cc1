#pragma once
// Work that blocks (synced file writes, file reads, waits on the stores' locks) runs on
// the runtime's small pool of blocking threads, so an I/O thread only awaits its result
// and goes on serving its other connections meanwhile:
//
//     Reply draft = co_await run_blocking([&] { return get_setup_draft(svc, req); });
//
// The caller resumes on its own executor once the work has ended. An exception thrown by
// the work is rethrown to the caller, as if the work had run in place. On an executor of
// a context without a pool (a test's own io_context) the work runs in place.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class execution_context;
}

namespace zq::api {

// A fixed set of threads taking tasks in the order given. The queue has no bound of its
// own: each task belongs to one request being handled, a connection handles one request
// at a time and awaits each task before it gives the next, and connections are capped, so
// the queue never holds more tasks than there are connections.
class BlockingPool {
public:
    // Starts the threads; throws std::system_error when one cannot be had.
    explicit BlockingPool(unsigned threads);
    // Stops taking tasks, lets running ones end and drops the rest.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    unsigned threads() const;

    struct Task {
        virtual ~Task() = default;
        virtual void run() noexcept = 0;
    };
    // Queues the task. False, the task left with the caller, once the pool is stopping or
    // when the queue cannot grow.
    bool submit(std::unique_ptr<Task>& task) noexcept;
    // Ends the threads after their running tasks; queued tasks are dropped unrun.
    void stop() noexcept;

    struct State;

private:
    // Shared with the threads, so one that outlives a stop from within never reads freed state.
    std::shared_ptr<State> state_;
};

// Makes `pool` the one that run_blocking uses on executors of `context`.
void attach_blocking_pool(boost::asio::execution_context& context, std::shared_ptr<BlockingPool> pool);

// Threads for a runtime of `workers` I/O threads: the same number, at least 2 (one long
// read must not hold up every save) and at most 4 (the files sit on one SD card; more
// writers only wait longer for one another).
unsigned blocking_threads_for(unsigned workers);

// The pool of the calling coroutine's runtime, or the work in place when it has none.
boost::asio::awaitable<void> run_blocking_work(std::function<void()> work);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using T = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<T>) {
        co_await run_blocking_work([&fn] { fn(); });
    } else {
        std::optional<T> result;
        co_await run_blocking_work([&fn, &result] { result.emplace(fn()); });
        co_return std::move(*result);
    }
}

}  // namespace zq::api
