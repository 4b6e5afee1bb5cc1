/*
 * Marks the client gone once, under a mutex, and runs the single callback registered for that
 * moment on the thread that marks it, after the lock is released.
 */
#include "zq-local-api/http/client_presence.hpp"

#include <utility>

namespace zq::api {

bool ClientPresence::gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

bool ClientPresence::when_gone(std::function<void()> told) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (gone_) {
        dropped = std::move(told);
        return false;
    }
    dropped = std::exchange(told_, std::move(told));
    return true;
}

void ClientPresence::depart() {
    std::function<void()> told;
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        gone_ = true;
        told = std::move(told_);
        told_ = nullptr;
    }
    // Called outside the lock, so the callback may call back into this object without deadlocking.
    if (told) told();
}

}  // namespace zq::api
