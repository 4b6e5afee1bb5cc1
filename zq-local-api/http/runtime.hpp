#pragma once
// The asynchronous runtime: one single-threaded io_context per worker, and the pool of
// blocking threads that run_blocking (blocking.hpp) hands work to from any of them. It is
// built before anything else at start-up, with each context's reactor (epoll, its wake-up
// and timer descriptors) already open and the pool's threads started, so a process that
// cannot have them fails there and not on its first accept.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zq-common/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace zq::api {

class BlockingPool;

class Runtime {
public:
    // The error is the cause, such as "Too many open files (os error 24)".
    // The pool gets blocking_threads_for(workers) threads.
    static Expected<std::unique_ptr<Runtime>, std::string> build(unsigned workers);
    // The pool stops first (its running tasks end, queued ones are dropped), then the contexts go.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t workers() const { return contexts_.size(); }
    boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    BlockingPool& blocking_pool() { return *blocking_; }

private:
    Runtime() = default;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::shared_ptr<BlockingPool> blocking_;
};

}  // namespace zq::api
