#pragma once
// The turn draft saves take one at a time (async_turns.hpp holds its mechanism): light
// enough for the service's header, which every handler includes.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace zq::api {

// A turn that coroutines take one at a time, in the order they asked for it; the waiting
// ones hold no thread. The turn passes on when the holder's `Held` goes.
class AsyncTurn {
    struct State;

public:
    AsyncTurn();

    class Held {
    public:
        Held(Held&& other) noexcept : state_(std::move(other.state_)) {}
        Held& operator=(Held&&) = delete;
        ~Held();

    private:
        friend class AsyncTurn;
        explicit Held(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    boost::asio::awaitable<Held> take() const;
    // How many wait for the turn now.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zq::api
