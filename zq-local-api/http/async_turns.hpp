#pragma once
// Coroutines that wait for one another without holding a thread, each resuming on its own
// executor once its wait is over:
//
//     auto turn = co_await saves.take();         // AsyncTurn: one at a time, in order of arrival
//     T value = co_await reports.share(build);   // SingleFlight: one build for all who ask before it begins
//     auto turn = co_await drafts.take(save, presence);  // SaveLine: as AsyncTurn, superseded saves dropped
//
// Both are shared handles: copies wait on the same turn or share the same flight.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "zq-local-api/http/async_turn.hpp"
#include "zq-local-api/http/client_presence.hpp"

namespace zq::api {

namespace detail {

// Suspended coroutines, resumed first come first. Not locked itself: its owner's mutex
// guards every call, the cancellation of a parked coroutine's wait included.
class ParkedCoroutines {
public:
    // Suspends the calling coroutine until it is resumed, unless `ready()` (called with
    // `mutex` held) is true already; then it goes on after one pass of its event loop.
    // A cancelled wait (or one whose coroutine was cancelled before) leaves the line at
    // once and throws operation_aborted; once the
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
    // A cancellation that came before the wait ends it as one during the wait would.
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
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

// One value built for everyone who asks before its build has begun: an asker joins the
// build that is still waiting to begin and gets a copy of its value (or its exception);
// one who comes while a build runs waits for the next build, which everyone who comes
// meanwhile shares. So at most one build runs and one waits, and every value was built
// after its askers asked. A flight given a turn takes it before each build begins (askers
// still join while it waits for it). A build runs as a task of its own, on the executor of
// the asker that called for it, so an asker that goes away does not end it.
template <class T>
class SingleFlight {
    struct Flight;

public:
    SingleFlight() : state_(std::make_shared<State>()) {}
    explicit SingleFlight(AsyncTurn turn) : state_(std::make_shared<State>()) { state_->turn.emplace(std::move(turn)); }

    // A build joined, whose value is yet to be waited for.
    class Joined {
    private:
        friend class SingleFlight;
        explicit Joined(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}
        std::shared_ptr<Flight> flight_;
    };

    // `build` is a copyable callable giving awaitable<T>; it runs only when this call
    // opens a flight.
    template <class Build>
    boost::asio::awaitable<T> share(Build build) const;
    // The first half of `share`: joins the next build that has not begun, or opens it (to run
    // on `executor`), without waiting. The build runs whether or not anyone waits for it.
    template <class Build>
    Joined join(Build build, boost::asio::any_io_executor executor) const;
    // The second half: the value of the build joined. A cancelled wait leaves it, and the
    // build goes on for the others.
    boost::asio::awaitable<T> wait(Joined joined) const;

private:
    struct Flight {
        bool done = false;
        bool launched = false;
        std::optional<T> value;
        std::exception_ptr failure;
        detail::ParkedCoroutines parked;
        std::function<boost::asio::awaitable<T>()> build;
        boost::asio::any_io_executor executor;
    };
    struct State {
        std::mutex mutex;
        std::optional<AsyncTurn> turn;
        std::shared_ptr<Flight> open;  // not begun yet: askers join it
        bool running = false;          // a build has begun and not ended
    };

    // Under the state's lock: the flight is over, its askers go on; the flight that waited
    // for it, if any, is handed back to be launched.
    static std::shared_ptr<Flight> land(State& state, const std::shared_ptr<Flight>& flight) noexcept {
        flight->done = true;
        if (state.open == flight) state.open.reset();
        flight->parked.resume_all();
        if (!state.open || state.open->launched) return nullptr;
        state.open->launched = true;
        return state.open;
    }

    static void launch(const std::shared_ptr<State>& state, std::shared_ptr<Flight> flight) noexcept {
        while (flight) {
            try {
                boost::asio::co_spawn(flight->executor, fly(state, flight), boost::asio::detached);
                return;
            } catch (...) {
                // Not started: nobody may wait for it.
                std::lock_guard lock(state->mutex);
                flight->failure = std::current_exception();
                flight = land(*state, flight);
            }
        }
    }

    static boost::asio::awaitable<void> fly(std::shared_ptr<State> state, std::shared_ptr<Flight> flight) {
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            std::optional<AsyncTurn::Held> turn;
            if (state->turn) turn.emplace(co_await state->turn->take());
            {
                std::lock_guard lock(state->mutex);
                if (state->open == flight) state->open.reset();
                state->running = true;
            }
            auto build = std::move(flight->build);
            value.emplace(co_await build());
        } catch (...) {
            failure = std::current_exception();
        }
        std::shared_ptr<Flight> next;
        {
            std::lock_guard lock(state->mutex);
            flight->value = std::move(value);
            flight->failure = failure;
            state->running = false;
            next = land(*state, flight);
        }
        launch(state, std::move(next));
    }

    std::shared_ptr<State> state_;
};

template <class T>
template <class Build>
typename SingleFlight<T>::Joined SingleFlight<T>::join(Build build, boost::asio::any_io_executor executor) const {
    auto fresh = std::make_shared<Flight>();
    fresh->build = std::move(build);
    fresh->executor = std::move(executor);
    std::shared_ptr<Flight> flight;
    bool starts = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->open) {
            // While a build runs, this one is launched as that one lands.
            starts = fresh->launched = !state_->running;
            state_->open = std::move(fresh);
        }
        flight = state_->open;
    }
    if (starts) launch(state_, flight);
    return Joined(std::move(flight));
}

template <class T>
boost::asio::awaitable<T> SingleFlight<T>::wait(Joined joined) const {
    const std::shared_ptr<State> state = state_;
    const std::shared_ptr<Flight> flight = std::move(joined.flight_);
    co_await flight->parked.park(state->mutex, [&flight] { return flight->done; });
    if (flight->failure) std::rethrow_exception(flight->failure);
    co_return *flight->value;
}

template <class T>
template <class Build>
boost::asio::awaitable<T> SingleFlight<T>::share(Build build) const {
    Joined joined = join(std::move(build), co_await boost::asio::this_coro::executor);
    co_return co_await wait(std::move(joined));
}

// The value of `work`, or none once the client of `presence` has gone first: the work's
// wait is then cancelled (a flight's or a turn's wait leaves its line, a build it began goes
// on). Without a presence, the value.
template <class T>
boost::asio::awaitable<std::optional<T>> while_client_waits(std::shared_ptr<ClientPresence> presence,
                                                            boost::asio::awaitable<T> work) {
    if (!presence) co_return co_await std::move(work);
    // The client may be marked gone on any thread; the cancellation is emitted on this
    // coroutine's own, while the work still runs.
    struct Leave {
        boost::asio::cancellation_signal signal;
        bool running = true;
    };
    auto leave = std::make_shared<Leave>();
    auto executor = co_await boost::asio::this_coro::executor;
    auto told = [leave, executor] {
        boost::asio::post(executor, [leave] {
            if (leave->running) leave->signal.emit(boost::asio::cancellation_type::terminal);
        });
    };
    if (!presence->when_gone(told)) co_return std::nullopt;
    struct Unwatch {
        ClientPresence& presence;
        ~Unwatch() { presence.when_gone({}); }
    } unwatch{*presence};
    auto run = [](std::shared_ptr<Leave> leave, boost::asio::awaitable<T> work) -> boost::asio::awaitable<T> {
        struct Ran {
            Leave& leave;
            ~Ran() { leave.running = false; }
        } ran{*leave};
        co_return co_await std::move(work);
    };
    try {
        co_return co_await boost::asio::co_spawn(
            executor, run(leave, std::move(work)),
            boost::asio::bind_cancellation_slot(leave->signal.slot(), boost::asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted || !presence->gone()) throw;
    }
    co_return std::nullopt;
}

}  // namespace zq::api
