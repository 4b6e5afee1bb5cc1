#include "zq-local-api/http/connection_table.hpp"

#include <algorithm>

namespace zq::api {

ConnectionTable::ConnectionTable(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::admit(Close close) {
    auto entry = std::make_shared<Entry>(std::move(close));
    Close evicted;
    {
        std::lock_guard lock(mutex_);
        if (count_ >= cap_) {
            Entry* victim = oldest_;
            if (!victim) return nullptr;
            unlink(*victim);
            victim->state_ = Entry::State::gone;
            evicted = std::move(victim->close_);
        } else {
            ++count_;
        }
        entry->state_ = Entry::State::waiting;
        entry->prev_ = newest_;
        if (newest_) newest_->next_ = entry.get();
        newest_ = entry.get();
        if (!oldest_) oldest_ = entry.get();
    }
    if (evicted) evicted();
    return entry;
}

void ConnectionTable::unlink(Entry& entry) {
    if (entry.prev_) entry.prev_->next_ = entry.next_;
    else oldest_ = entry.next_;
    if (entry.next_) entry.next_->prev_ = entry.prev_;
    else newest_ = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
}

void ConnectionTable::waiting(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.state_ != Entry::State::busy) return;
    entry.state_ = Entry::State::waiting;
    entry.prev_ = newest_;
    entry.next_ = nullptr;
    if (newest_) newest_->next_ = &entry;
    newest_ = &entry;
    if (!oldest_) oldest_ = &entry;
}

bool ConnectionTable::busy(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.state_ == Entry::State::gone) return false;
    if (entry.state_ == Entry::State::waiting) unlink(entry);
    entry.state_ = Entry::State::busy;
    return true;
}

void ConnectionTable::leave(Entry& entry) {
    Close drop;
    {
        std::lock_guard lock(mutex_);
        if (entry.state_ == Entry::State::gone) return;
        if (entry.state_ == Entry::State::waiting) unlink(entry);
        entry.state_ = Entry::State::gone;
        drop = std::move(entry.close_);
        --count_;
    }
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t connection_cap(std::size_t soft_limit, std::size_t reserve) {
    std::size_t room = soft_limit > reserve ? soft_limit - reserve : 0;
    return std::clamp(room, min_connections, max_connections);
}

}  // namespace zq::api
