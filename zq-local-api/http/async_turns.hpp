#pragma once
// Coroutines that wait for one another without holding a thread, each resuming on its own
// executor once its wait is over:
//
//     auto turn = co_await saves.take();         // AsyncTurn: one at a time, in order of arrival
//     T value = co_await reports.share(build);   // SingleFlight: one build for all who ask meanwhile
//
// Both are shared handles: copies wait on the same turn or share the same flight.

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "zq-local-api/http/async_turn.hpp"

namespace zq::api {

namespace detail {

// Suspended coroutines, resumed first come first. Not locked itself: its owner's mutex
// guards every call, the cancellation of a parked coroutine's wait included.
class ParkedCoroutines {
public:
    // Suspends the calling coroutine until it is resumed, unless `ready()` (called with
    // `mutex` held) is true already; then it goes on after one pass of its event loop.
    // A cancelled wait leaves the line at once and throws operation_aborted; once the
    // coroutine's resumption is posted, a cancellation no longer reaches it. The handler
    // that cancels runs under `mutex`; the awaitable clears it as it resumes, on the
    // coroutine's own executor, where its cancellation is emitted too.
    template <class Ready>
    boost::asio::awaitable<void> park(std::mutex& mutex, Ready ready);

    // The first that can be resumed is; false when none is left.
    bool resume_first() noexcept;
    void resume_all() noexcept;
    std::size_t size() const { return parked_.size(); }

private:
    struct Parked {
        virtual ~Parked() = default;
        // Posts the coroutine to its executor, with an error when its wait was cancelled;
        // false when no memory is left to post with (the coroutine is then dropped, and its
        // connection with it).
        virtual bool resume(boost::system::error_code ec) noexcept = 0;
    };

    template <class Handler>
    class ParkedHandler final : public Parked {
    public:
        explicit ParkedHandler(Handler handler)
            : handler_(std::move(handler)),
              // Keeps the waiter's event loop from running out of work meanwhile.
              executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                            boost::asio::execution::outstanding_work.tracked)) {}
        bool resume(boost::system::error_code ec) noexcept override {
            try {
                boost::asio::post(executor_, boost::asio::append(std::move(handler_), ec));
                return true;
            } catch (...) {
                return false;
            }
        }

    private:
        Handler handler_;
        boost::asio::any_io_executor executor_;
    };

    // Under the owner's mutex: takes `parked` out of the line and resumes it with
    // operation_aborted, unless it has left the line already.
    void cancel(const Parked* parked) noexcept;

    std::deque<std::unique_ptr<Parked>> parked_;
};

template <class Ready>
boost::asio::awaitable<void> ParkedCoroutines::park(std::mutex& mutex, Ready ready) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        [this, &mutex, &ready](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto parked = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
            std::unique_lock lock(mutex);
            if (ready()) {
                lock.unlock();
                parked->resume({});
                return;
            }
            if (slot.is_connected()) {
                slot.assign([this, &mutex, key = parked.get()](boost::asio::cancellation_type type) {
                    if (type == boost::asio::cancellation_type::none) return;
                    std::lock_guard guard(mutex);
                    cancel(key);
                });
            }
            parked_.push_back(std::move(parked));
        },
        boost::asio::use_awaitable);
}

inline void ParkedCoroutines::cancel(const Parked* parked) noexcept {
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if (it->get() != parked) continue;
        std::unique_ptr<Parked> gone = std::move(*it);
        parked_.erase(it);
        gone->resume(boost::asio::error::operation_aborted);
        return;
    }
}

}  // namespace detail

// One value built for everyone who asks while it is being built: the first asker starts
// the build on its own executor, and it and each later asker get a copy of the value (or
// the build's exception) when it is done. An asker after that starts the next build. The
// build runs as a task of its own, so an asker that goes away does not end it.
template <class T>
class SingleFlight {
public:
    SingleFlight() : state_(std::make_shared<State>()) {}

    // `build` is a callable giving awaitable<T>; it runs only when this call starts a build.
    template <class Build>
    boost::asio::awaitable<T> share(Build build) const;

private:
    struct Flight {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr failure;
        detail::ParkedCoroutines parked;
    };
    struct State {
        std::mutex mutex;
        std::shared_ptr<Flight> current;
    };

    // Under the state's lock: the flight is over, its askers go on.
    static void land(State& state, const std::shared_ptr<Flight>& flight) noexcept {
        flight->done = true;
        if (state.current == flight) state.current.reset();
        flight->parked.resume_all();
    }

    template <class Build>
    static boost::asio::awaitable<void> fly(std::shared_ptr<State> state, std::shared_ptr<Flight> flight, Build build) {
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            value.emplace(co_await build());
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        flight->value = std::move(value);
        flight->failure = failure;
        land(*state, flight);
    }

    std::shared_ptr<State> state_;
};

template <class T>
template <class Build>
boost::asio::awaitable<T> SingleFlight<T>::share(Build build) const {
    const std::shared_ptr<State> state = state_;
    std::shared_ptr<Flight> flight;
    bool starts = false;
    {
        std::lock_guard lock(state->mutex);
        if (!state->current) {
            state->current = std::make_shared<Flight>();
            starts = true;
        }
        flight = state->current;
    }
    if (starts) {
        try {
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor, fly(state, flight, std::move(build)),
                                  boost::asio::detached);
        } catch (...) {
            // Not started: nobody may wait for it.
            std::lock_guard lock(state->mutex);
            flight->failure = std::current_exception();
            land(*state, flight);
        }
    }
    co_await flight->parked.park(state->mutex, [&flight] { return flight->done; });
    if (flight->failure) std::rethrow_exception(flight->failure);
    co_return *flight->value;
}

}  // namespace zq::api
