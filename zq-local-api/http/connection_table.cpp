#include "zq-local-api/http/connection_table.hpp"

#include <algorithm>
#include <vector>

namespace zq::api {

void ConnectionTable::Queue::push_back(Entry& entry) {
    entry.queue_ = this;
    entry.prev_ = last;
    entry.next_ = nullptr;
    if (last) last->next_ = &entry;
    else first = &entry;
    last = &entry;
    ++size;
}

void ConnectionTable::Queue::remove(Entry& entry) {
    if (entry.prev_) entry.prev_->next_ = entry.next_;
    else first = entry.next_;
    if (entry.next_) entry.next_->prev_ = entry.prev_;
    else last = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.queue_ = nullptr;
    --size;
}

ConnectionTable::ConnectionTable(std::size_t cap, std::size_t sockets, Clock clock)
    : cap_(std::max<std::size_t>(cap, 1)),
      socket_limit_(std::max(sockets, cap_)),
      stream_budget_(api::stream_budget(cap_)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

ConnectionTable::Close ConnectionTable::give_up(Entry& entry) {
    if (entry.queue_) entry.queue_->remove(entry);
    entry.state_ = State::given_up;
    ++closing_;
    return std::move(entry.close_);
}

void ConnectionTable::Entry::Pace::start(TimePoint now, std::uint64_t bytes) {
    told = from = next = now;
    sent = from_sent = next_sent = bytes;
}

void ConnectionTable::Entry::Pace::tell(TimePoint now, std::uint64_t bytes) {
    // A writer that has told nothing for a window is writing a new answer after a pause:
    // its pace is measured afresh, not from before the pause.
    if (now - told > pace_window) return start(now, bytes);
    bytes = std::max(bytes, sent);
    if (now - next >= pace_window / 2) {
        from = next;
        from_sent = next_sent;
        next = now;
        next_sent = bytes;
    }
    told = now;
    sent = bytes;
}

double ConnectionTable::Entry::Pace::per_second(TimePoint now) const {
    const std::chrono::duration<double> span = std::max<TimePoint::duration>(now - from, pace_least_span);
    return static_cast<double>(sent - from_sent) / span.count();
}

ConnectionTable::Entry* ConnectionTable::victim() const {
    // A connection that is only draining has had its answer: it goes first.
    if (draining_.first) return draining_.first;
    const auto now = clock_();
    // The writers stalled longest come first in their queue, as they last made progress.
    Entry* stalled = writing_.first;
    if (stalled && now - stalled->since_ <= write_stall_limit) stalled = nullptr;
    Entry* chosen = nullptr;
    for (Entry* candidate : {waiting_.first, parked_.first, stalled}) {
        if (candidate && (!chosen || candidate->since_ < chosen->since_)) chosen = candidate;
    }
    // Readers that are slow but steady are never stalled: without this, a cap's worth of
    // them would shut everyone else out.
    return chosen ? chosen : slowest_writer(now);
}

ConnectionTable::Entry* ConnectionTable::slowest_writer(std::chrono::steady_clock::time_point now) const {
    Entry* chosen = nullptr;
    double chosen_pace = 0;
    for (Entry* writer = writing_.first; writer; writer = writer->next_) {
        const double pace = writer->pace_.per_second(now);
        if (!chosen || pace < chosen_pace) {
            chosen = writer;
            chosen_pace = pace;
        }
    }
    return chosen;
}

bool ConnectionTable::enter(Entry& entry, Queue* queue) {
    if (entry.state_ != State::open) return false;
    if (entry.queue_) entry.queue_->remove(entry);
    if (queue) {
        queue->push_back(entry);
        entry.since_ = clock_();
    }
    return true;
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::admit(Close close) {
    auto entry = std::make_shared<Entry>(std::move(close));
    Close evicted;
    {
        std::lock_guard lock(mutex_);
        // A place that is being given up already counts as made.
        if (count_ - closing_ >= cap_) {
            Entry* chosen = victim();
            if (!chosen) return nullptr;
            evicted = give_up(*chosen);
        }
        ++count_;
        enter(*entry, &waiting_);
        entry->pace_.start(entry->since_, 0);
    }
    if (evicted) evicted();
    return entry;
}

void ConnectionTable::waiting(Entry& entry) {
    std::lock_guard lock(mutex_);
    enter(entry, &waiting_);
}

void ConnectionTable::draining(Entry& entry) {
    std::lock_guard lock(mutex_);
    enter(entry, &draining_);
}

void ConnectionTable::parked(Entry& entry) {
    std::lock_guard lock(mutex_);
    enter(entry, &parked_);
}

bool ConnectionTable::busy(Entry& entry) {
    std::lock_guard lock(mutex_);
    return enter(entry, nullptr);
}

bool ConnectionTable::streaming(Entry& entry) {
    Close evicted;
    {
        std::lock_guard lock(mutex_);
        if (!enter(entry, &streams_)) return false;
        // A browser's event source reconnects by itself, so the oldest stream can go.
        if (streams_.size > stream_budget_) evicted = give_up(*streams_.first);
    }
    if (evicted) evicted();
    return true;
}

void ConnectionTable::write_waiting(Entry& entry, std::uint64_t sent) {
    std::lock_guard lock(mutex_);
    if (entry.state_ != State::open || entry.queue_) return;
    enter(entry, &writing_);
    entry.pace_.tell(entry.since_, sent);
}

void ConnectionTable::write_progressed(Entry& entry, std::uint64_t sent) {
    std::lock_guard lock(mutex_);
    if (entry.queue_ != &writing_) return;
    enter(entry, &writing_);
    entry.pace_.tell(entry.since_, sent);
}

void ConnectionTable::write_resumed(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.queue_ == &writing_) enter(entry, nullptr);
}

void ConnectionTable::leave(Entry& entry) {
    Close drop;
    Room room;
    {
        std::lock_guard lock(mutex_);
        if (entry.state_ == State::gone) return;
        if (entry.state_ == State::given_up) --closing_;
        if (entry.queue_) entry.queue_->remove(entry);
        entry.state_ = State::gone;
        drop = std::move(entry.close_);  // destroyed outside the lock
        --count_;
        if (room_ && count_ + room_kept_ <= socket_limit_) std::swap(room, room_);
    }
    if (room) room();
}

std::size_t ConnectionTable::make_room_ahead(std::size_t arriving, std::size_t most_closing) {
    std::vector<Close> evicted;
    {
        std::lock_guard lock(mutex_);
        while (closing_ < most_closing && count_ - closing_ + arriving > cap_) {
            Entry* chosen = victim();
            if (!chosen) break;
            evicted.push_back(give_up(*chosen));
        }
    }
    for (auto& close : evicted) {
        if (close) close();
    }
    return evicted.size();
}

void ConnectionTable::when_sockets_within_limit(Room room, std::size_t kept) {
    {
        std::lock_guard lock(mutex_);
        if (count_ + kept > socket_limit_) {
            room_ = std::move(room);
            room_kept_ = kept;
            return;
        }
    }
    room();
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t ConnectionTable::streams() const {
    std::lock_guard lock(mutex_);
    return streams_.size;
}

std::size_t socket_room(std::size_t soft_limit, std::size_t reserve) {
    return soft_limit > reserve ? soft_limit - reserve : 0;
}

std::size_t connection_cap(std::size_t soft_limit, std::size_t reserve) {
    return std::clamp(socket_room(soft_limit, reserve), min_connections, max_connections);
}

std::size_t stream_budget(std::size_t cap) {
    std::size_t reserve = std::max<std::size_t>(cap / 8, 8);
    return cap > reserve ? cap - reserve : 1;
}

}  // namespace zq::api
