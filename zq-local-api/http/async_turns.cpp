#include "zq-local-api/http/async_turns.hpp"

#include <algorithm>
#include <list>

#include "zq-local-api/http/client_presence.hpp"

namespace zq::api {

namespace detail {

bool ParkedCoroutines::resume_first() noexcept {
    while (!parked_.empty()) {
        std::unique_ptr<Parked> first = std::move(parked_.front());
        parked_.pop_front();
        if (first->resume({})) return true;
    }
    return false;
}

void ParkedCoroutines::resume_all() noexcept {
    while (resume_first()) {
    }
}

}  // namespace detail

struct AsyncTurn::State {
    explicit State(std::size_t holders) : holders(holders) {}
    std::mutex mutex;
    const std::size_t holders;
    std::size_t held = 0;
    detail::ParkedCoroutines parked;
};

AsyncTurn::AsyncTurn(std::size_t holders) : state_(std::make_shared<State>(std::max<std::size_t>(holders, 1))) {}

AsyncTurn::Held::~Held() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // Handed straight to the first in line, so nobody can pass it meanwhile.
    if (!state_->parked.resume_first()) --state_->held;
}

boost::asio::awaitable<AsyncTurn::Held> AsyncTurn::take() const {
    // Held by the waiter, so that the turn outlives a handle dropped meanwhile.
    const std::shared_ptr<State> owned = state_;
    State& state = *owned;
    co_await state.parked.park(state.mutex, [&state] {
        if (state.held == state.holders) return false;
        ++state.held;
        return true;
    });
    co_return Held(owned);
}

std::optional<AsyncTurn::Held> AsyncTurn::try_take() const {
    std::lock_guard lock(state_->mutex);
    if (state_->held == state_->holders || state_->parked.size() > 0) return std::nullopt;
    ++state_->held;
    return Held(state_);
}

std::size_t AsyncTurn::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->parked.size();
}

// One save in line. Its fields are guarded by the line's mutex.
struct SaveLine::Waiter {
    Waiter(std::shared_ptr<Save> save, std::shared_ptr<ClientPresence> presence)
        : save(std::move(save)), presence(std::move(presence)) {}
    std::shared_ptr<Save> save;
    std::shared_ptr<ClientPresence> presence;
    detail::ParkedCoroutines parked;  // its coroutine, while that waits
    std::list<std::shared_ptr<Waiter>>::iterator place;
    bool in_line = false;
    bool parking = false;  // its coroutine has come to park: once it is not parked, it has left
    bool gone = false;     // its client has gone
    bool begun = false;    // it has the turn
    bool dropped = false;
};

struct SaveLine::State {
    std::mutex mutex;
    bool taken = false;
    std::list<std::shared_ptr<Waiter>> line;

    // Everything below runs under the mutex.
    void remove(Waiter& waiter) {
        waiter.in_line = false;
        line.erase(waiter.place);
    }

    void drop(Waiter& waiter) {
        remove(waiter);
        waiter.dropped = true;
        waiter.save.reset();  // what it would have written goes now, not once its coroutine runs
        waiter.parked.resume_first();  // one not parked yet sees it as it parks
    }

    // The saves just before `later` whose clients have gone and which it supersedes leave,
    // the nearest first.
    void drop_superseded(const std::shared_ptr<Waiter>& later) {
        while (later->in_line && later->place != line.begin()) {
            const std::shared_ptr<Waiter> earlier = *std::prev(later->place);
            if (!earlier->gone || !later->save->supersedes(*earlier->save)) return;
            drop(*earlier);
        }
    }

    void client_gone(const std::shared_ptr<Waiter>& waiter) {
        waiter->gone = true;
        if (!waiter->in_line) return;
        if (auto next = std::next(waiter->place); next != line.end()) drop_superseded(*next);
    }

    // Hands the turn to the first save still in line; false when there is none.
    bool pass_on() noexcept {
        while (!line.empty()) {
            const std::shared_ptr<Waiter> first = line.front();
            remove(*first);
            // One whose wait was cancelled has left, though it may not have said so yet.
            if (first->parking && first->parked.size() == 0) continue;
            first->begun = true;
            if (!first->parking || first->parked.resume_first()) return true;
        }
        taken = false;
        return false;
    }
};

SaveLine::SaveLine() : state_(std::make_shared<State>()) {}

SaveLine::Held::~Held() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->pass_on();
}

boost::asio::awaitable<std::optional<SaveLine::Held>> SaveLine::take(std::shared_ptr<Save> save,
                                                                    std::shared_ptr<ClientPresence> presence) const {
    // Held by the waiter, so that the line outlives a handle dropped meanwhile.
    const std::shared_ptr<State> owned = state_;
    State& state = *owned;
    auto waiter = std::make_shared<Waiter>(std::move(save), std::move(presence));
    {
        std::lock_guard lock(state.mutex);
        if (!state.taken) {
            state.taken = true;
            co_return Held(owned, std::move(waiter->save));
        }
        // In line by arrival: threads may read requests that arrived in one order in another.
        auto place = state.line.end();
        if (const auto arrived = waiter->presence ? waiter->presence->arrived() : std::nullopt) {
            while (place != state.line.begin()) {
                const auto& before = *std::prev(place);
                const auto theirs = before->presence ? before->presence->arrived() : std::nullopt;
                if (!theirs || *theirs <= *arrived) break;
                --place;
            }
        }
        waiter->place = state.line.insert(place, waiter);
        waiter->in_line = true;
        state.drop_superseded(waiter);
    }
    ClientPresence* const watched = waiter->presence.get();
    if (watched) {
        auto told = [weak_state = std::weak_ptr<State>(owned), weak = std::weak_ptr<Waiter>(waiter)] {
            auto line = weak_state.lock();
            auto gone = weak.lock();
            if (!line || !gone) return;
            std::lock_guard lock(line->mutex);
            line->client_gone(gone);
        };
        if (!watched->when_gone(told)) told();
    }
    struct Unwatch {
        ClientPresence* presence;
        ~Unwatch() {
            if (presence) presence->when_gone({});
        }
    } unwatch{watched};
    try {
        co_await waiter->parked.park(state.mutex, [&waiter] {
            waiter->parking = true;
            return waiter->begun || waiter->dropped;
        });
    } catch (...) {
        bool holds = false;
        {
            std::lock_guard lock(state.mutex);
            if (waiter->in_line) state.remove(*waiter);
            holds = waiter->begun;
        }
        // Handed the turn as it left: the turn passes on.
        if (holds) {
            Held passed(owned, nullptr);
        }
        throw;
    }
    if (waiter->dropped) co_return std::nullopt;
    co_return Held(owned, std::move(waiter->save));
}

std::size_t SaveLine::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->line.size();
}

}  // namespace zq::api
