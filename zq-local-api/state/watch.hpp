#pragma once
// A latest-value broadcast channel: publishing replaces the one value and wakes every
// subscriber; a subscriber sees the value current when it subscribed, then, after any
// number of publications, only the latest. Publishing never waits for subscribers.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zq::api {

template <class T>
class Watch {
    struct Waiter {
        std::uint64_t id;
        std::function<void()> wake;
    };
    struct Shared {
        std::mutex mutex;
        T value;
        std::uint64_t version = 1;
        std::uint64_t next_id = 1;
        std::vector<Waiter> waiters;
        explicit Shared(T v) : value(std::move(v)) {}
    };

public:
    explicit Watch(T initial) : shared_(std::make_shared<Shared>(std::move(initial))) {}

    void publish(T value) {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->value = std::move(value);
            ++shared_->version;
            woken.swap(shared_->waiters);
        }
        for (auto& w : woken) w.wake();
    }

    T current() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    class Subscription {
    public:
        Subscription(Subscription&& other) noexcept
            : shared_(std::move(other.shared_)), seen_(other.seen_), id_(std::exchange(other.id_, 0)) {}
        Subscription& operator=(Subscription&&) = delete;
        ~Subscription() { cancel_wake(); }

        // True while a value not yet taken is there (the first value counts as new).
        bool changed() const {
            std::lock_guard lock(shared_->mutex);
            return shared_->version != seen_;
        }
        // The latest value, marked as seen.
        T take() {
            std::lock_guard lock(shared_->mutex);
            seen_ = shared_->version;
            return shared_->value;
        }
        // Calls `wake` once, from the publishing thread, at the next publication; at once
        // when an unseen value is already there. Replaces an earlier pending wake.
        void on_change(std::function<void()> wake) {
            std::unique_lock lock(shared_->mutex);
            remove_waiter();
            if (shared_->version != seen_) {
                lock.unlock();
                wake();
                return;
            }
            id_ = shared_->next_id++;
            shared_->waiters.push_back({id_, std::move(wake)});
        }
        // Drops a pending wake; after it returns, that wake is not called any more unless
        // a publication already took it.
        void cancel_wake() {
            if (!shared_) return;
            std::lock_guard lock(shared_->mutex);
            remove_waiter();
        }

    private:
        friend class Watch;
        explicit Subscription(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        void remove_waiter() {
            if (id_ == 0) return;
            std::erase_if(shared_->waiters, [&](const Waiter& w) { return w.id == id_; });
            id_ = 0;
        }

        std::shared_ptr<Shared> shared_;
        std::uint64_t seen_ = 0;
        std::uint64_t id_ = 0;
    };

    Subscription subscribe() const { return Subscription(shared_); }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace zq::api
