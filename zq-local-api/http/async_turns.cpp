#include "zq-local-api/http/async_turns.hpp"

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
    std::mutex mutex;
    bool taken = false;
    detail::ParkedCoroutines parked;
};

AsyncTurn::AsyncTurn() : state_(std::make_shared<State>()) {}

AsyncTurn::Held::~Held() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // Handed straight to the first in line, so nobody can pass it meanwhile.
    if (!state_->parked.resume_first()) state_->taken = false;
}

boost::asio::awaitable<AsyncTurn::Held> AsyncTurn::take() const {
    // Held by the waiter, so that the turn outlives a handle dropped meanwhile.
    const std::shared_ptr<State> owned = state_;
    State& state = *owned;
    co_await state.parked.park(state.mutex, [&state] {
        if (state.taken) return false;
        state.taken = true;
        return true;
    });
    co_return Held(owned);
}

std::size_t AsyncTurn::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->parked.size();
}

}  // namespace zq::api
