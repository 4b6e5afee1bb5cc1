#include "zq-local-api/http/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zq::api {

namespace asio = boost::asio;

struct BlockingPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Task>> queue;
    bool stopping = false;
    unsigned count = 0;
    std::vector<std::thread> threads;
};

namespace {

void take_tasks(const std::shared_ptr<BlockingPool::State>& shared) {
    BlockingPool::State& state = *shared;
    for (;;) {
        std::unique_ptr<BlockingPool::Task> task;
        {
            std::unique_lock lock(state.mutex);
            state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
            if (state.stopping) return;
            task = std::move(state.queue.front());
            state.queue.pop_front();
        }
        task->run();
    }
}

}  // namespace

BlockingPool::BlockingPool(unsigned threads) : state_(std::make_shared<State>()) {
    state_->count = std::max(threads, 1u);
    try {
        for (unsigned i = 0; i < state_->count; ++i) state_->threads.emplace_back(take_tasks, state_);
    } catch (...) {
        stop();
        throw;
    }
}

BlockingPool::~BlockingPool() { stop(); }

unsigned BlockingPool::threads() const { return state_->count; }

bool BlockingPool::submit(std::unique_ptr<Task>& task) noexcept {
    try {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        state_->queue.push_back(std::move(task));
    } catch (...) {
        return false;  // no room for the queue's node: the task is still the caller's
    }
    state_->wake.notify_one();
    return true;
}

void BlockingPool::stop() noexcept {
    std::deque<std::unique_ptr<Task>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
    for (std::thread& t : state_->threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    // Dropped only now: a task's waiter may run code of its own as it goes.
}

unsigned blocking_threads_for(unsigned workers) { return std::clamp(workers, 2u, 4u); }

namespace {

// The pool of one execution context, as a service of that context.
class PoolLink : public asio::execution_context::service {
public:
    using key_type = PoolLink;
    static inline asio::execution_context::id id;

    PoolLink(asio::execution_context& context, std::shared_ptr<BlockingPool> pool)
        : service(context), pool_(std::move(pool)) {}
    explicit PoolLink(asio::execution_context& context) : service(context) {}

    BlockingPool* pool() const { return pool_.get(); }
    void set(std::shared_ptr<BlockingPool> pool) { pool_ = std::move(pool); }

private:
    void shutdown() override {}
    std::shared_ptr<BlockingPool> pool_;
};

BlockingPool* pool_of(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<PoolLink>(context)) return nullptr;
    return asio::use_service<PoolLink>(context).pool();
}

// One piece of work and the coroutine waiting for it. Whatever the work throws goes back
// to that coroutine; nothing leaves the pool's thread.
template <class Handler>
class Completion final : public BlockingPool::Task {
public:
    Completion(std::function<void()>& work, Handler handler)
        : work_(work),
          handler_(std::move(handler)),
          // Keeps the waiter's event loop from running out of work meanwhile.
          executor_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

    void run() noexcept override {
        std::exception_ptr failure;
        try {
            work_();
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            asio::post(executor_, [handler = std::move(handler_), failure]() mutable { std::move(handler)(failure); });
        } catch (...) {
            // No memory to post with: the waiter is dropped, and its connection with it.
        }
    }

private:
    std::function<void()>& work_;
    Handler handler_;
    asio::any_io_executor executor_;
};

}  // namespace

void attach_blocking_pool(asio::execution_context& context, std::shared_ptr<BlockingPool> pool) {
    if (asio::has_service<PoolLink>(context)) {
        asio::use_service<PoolLink>(context).set(std::move(pool));
    } else {
        asio::make_service<PoolLink>(context, std::move(pool));
    }
}

asio::awaitable<void> run_blocking_work(std::function<void()> work) {
    BlockingPool* pool = pool_of(co_await asio::this_coro::executor);
    if (!pool) {
        work();
        co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [pool, &work](auto handler) {
            std::unique_ptr<BlockingPool::Task> task =
                std::make_unique<Completion<decltype(handler)>>(work, std::move(handler));
            // A pool that is stopping takes nothing: the work then runs here.
            if (!pool->submit(task)) task->run();
        },
        asio::use_awaitable);
}

}  // namespace zq::api
