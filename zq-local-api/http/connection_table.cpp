/*
 * Caps the open connections and picks which one to give up when an arrival would pass the cap.
 * Each entry sits in at most one intrusive queue (waiting, draining, parked, ended, streams,
 * writing), oldest first, and moves between them as its connection reports its stage through the
 * calls below. Every queue move, count and budget change happens under the mutex. Close and room
 * callbacks are taken out under the lock and run after it is released. An entry leaves the count
 * on leave, or earlier on depart when its handler may run on within the departed budget.
 */
#include "zq-local-api/http/connection_table.hpp"

#include <algorithm>
#include <vector>

#include "zq-local-api/http/client_presence.hpp"

namespace zq::api {

// Appending at the tail keeps `first` the entry that entered longest ago, which victim() relies
// on. Recording the queue in the entry lets remove() unlink it without a search.
void ConnectionTable::Queue::push_back(Entry& entry) {
    entry.queue_ = this;
    entry.prev_ = last;
    entry.next_ = nullptr;
    if (last) last->next_ = &entry;
    else first = &entry;
    last = &entry;
    ++size;
}

// Precondition: `entry` is in this queue.
void ConnectionTable::Queue::remove(Entry& entry) {
    if (entry.prev_) entry.prev_->next_ = entry.next_;
    else first = entry.next_;
    if (entry.next_) entry.next_->prev_ = entry.prev_;
    else last = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.queue_ = nullptr;
    --size;
}

// With cap 64, for example, at most 8 connections may have ended input, 56 may stream, and up to
// 64 handlers may run on after their clients depart.
ConnectionTable::ConnectionTable(std::size_t cap, std::size_t sockets, Clock clock)
    : cap_(std::max<std::size_t>(cap, 1)),
      socket_limit_(std::max(sockets, cap_)),
      stream_budget_(api::stream_budget(cap_)),
      // Each ended one holds its request until answered: an eighth of the cap at most.
      ended_budget_(std::max<std::size_t>(cap_ / 8, 1)),
      departed_budget_(cap_),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// The entry keeps its place in `count_` until leave or depart. `closing_` lets admit treat that
// place as already freed. The returned callback must run outside the lock.
ConnectionTable::Close ConnectionTable::give_up(Entry& entry) {
    if (entry.queue_) entry.queue_->remove(entry);
    entry.state_ = State::given_up;
    ++closing_;
    Close close = std::move(entry.close_);
    // A handler that waits for its client learns at once that nobody does.
    if (auto presence = std::move(entry.presence_)) {
        return [presence = std::move(presence), close = std::move(close)] {
            presence->depart();
            if (close) close();
        };
    }
    return close;
}

// With both queues allowed, a waiting entry since t=10 and a parked one since t=5 yield the parked
// one. A writer counts only once it has stalled past write_stall_limit. Null means nothing may be
// given up.
ConnectionTable::Entry* ConnectionTable::victim() const {
    // A connection that is only draining has had its answer: it goes first.
    if (draining_.first) return draining_.first;
    // A handler given up runs on without its client: that counts against the departed budget.
    const bool handlers_may_go = departed_ < departed_budget_;
    // Then one whose client has ended its input, as it may have gone.
    if (handlers_may_go && ended_.first) return ended_.first;
    // The writers stalled longest come first in their queue, as they last made progress.
    Entry* stalled = writing_.first;
    if (stalled && clock_() - stalled->since_ <= write_stall_limit) stalled = nullptr;
    Entry* chosen = nullptr;
    for (Entry* candidate : {waiting_.first, handlers_may_go ? parked_.first : nullptr, stalled}) {
        if (candidate && (!chosen || candidate->since_ < chosen->since_)) chosen = candidate;
    }
    return chosen;
}

// Returns false once the entry is no longer open. A null queue leaves it in none, so it cannot be
// chosen, and keeps its old `since_`. Only parked or ended entries keep a presence, as only their
// handlers run while the client waits.
bool ConnectionTable::enter(Entry& entry, Queue* queue) {
    if (entry.state_ != State::open) return false;
    if (entry.queue_) entry.queue_->remove(entry);
    if (queue) {
        queue->push_back(entry);
        entry.since_ = clock_();
    }
    entry.runs_ = queue == &parked_ || queue == &ended_;
    if (!entry.runs_) entry.presence_.reset();
    return true;
}

// With cap 4, count 5 and closing 1, 5-1 >= 4 gives up one more. With no victim, the new entry is
// dropped and null is returned.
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
    }
    if (evicted) evicted();
    return entry;
}

// An entry already waiting keeps its first `since_`, so repeated calls report when the wait began.
std::chrono::steady_clock::time_point ConnectionTable::waiting(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.queue_ != &waiting_) enter(entry, &waiting_);
    return entry.since_;
}

void ConnectionTable::draining(Entry& entry) {
    std::lock_guard lock(mutex_);
    enter(entry, &draining_);
}

void ConnectionTable::parked(Entry& entry, std::shared_ptr<ClientPresence> presence) {
    std::lock_guard lock(mutex_);
    if (enter(entry, &parked_)) entry.presence_ = std::move(presence);
}

// Only a parked entry counts as ended. Past the budget, the oldest ended one is given up rather
// than the newest.
void ConnectionTable::input_ended(Entry& entry) {
    Close evicted;
    {
        std::lock_guard lock(mutex_);
        if (entry.queue_ != &parked_) return;
        enter(entry, &ended_);
        if (ended_.size > ended_budget_) evicted = give_up(*ended_.first);
    }
    if (evicted) evicted();
}

// An entry whose handler is not running leaves as usual. A running one frees its place while the
// departed budget allows. Otherwise it is kept: it is still counted but sits in no queue, so it is
// never chosen as a victim.
void ConnectionTable::depart(Entry& entry) {
    Close drop;
    Room room;
    {
        std::lock_guard lock(mutex_);
        if (entry.state_ != State::open && entry.state_ != State::given_up) return;
        if (!entry.runs_) {
            room = leave_locked(entry, drop);
        } else {
            if (entry.state_ == State::given_up) --closing_;
            if (entry.queue_) entry.queue_->remove(entry);
            drop = std::move(entry.close_);  // destroyed outside the lock
            entry.presence_.reset();
            if (departed_ < departed_budget_) {
                ++departed_;
                entry.state_ = State::departed;
                --count_;
                room = room_if_within_limit();
            } else {
                entry.state_ = State::kept;
            }
        }
    }
    if (room) room();
}

bool ConnectionTable::busy(Entry& entry) {
    std::lock_guard lock(mutex_);
    return enter(entry, nullptr);
}

// With a budget of at least 1, an overflow means two or more streams, so the one given up is older
// than this one.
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

// Only an entry in no queue becomes a writer, so a parked or streaming one stays where it is.
void ConnectionTable::write_waiting(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.state_ == State::open && !entry.queue_) enter(entry, &writing_);
}

// Re-entering moves the writer to the tail with a fresh `since_`, so progress restarts its stall
// clock.
void ConnectionTable::write_progressed(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.queue_ == &writing_) enter(entry, &writing_);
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
        room = leave_locked(entry, drop);
    }
    if (room) room();
}

// A second leave is a no-op. A departed entry gave up its place already and only returns its
// budget.
ConnectionTable::Room ConnectionTable::leave_locked(Entry& entry, Close& drop) {
    switch (entry.state_) {
    case State::gone: return {};
    case State::departed:
        --departed_;
        entry.state_ = State::gone;
        return {};
    case State::given_up: --closing_; break;
    case State::open:
    case State::kept: break;
    }
    if (entry.queue_) entry.queue_->remove(entry);
    entry.state_ = State::gone;
    drop = std::move(entry.close_);  // destroyed outside the lock
    entry.presence_.reset();
    --count_;
    return room_if_within_limit();
}

// Swapping clears `room_`, so a stored callback is handed out once.
ConnectionTable::Room ConnectionTable::room_if_within_limit() {
    Room room;
    if (room_ && count_ + room_kept_ <= socket_limit_) std::swap(room, room_);
    return room;
}

// With cap 10, count 10, closing 0, two arrivals and most_closing 5, two are given up: 10-1+2 >
// 10, then 10-2+2 fits. Returns how many were given up.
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

// A later call replaces a stored callback. The stored one runs from leave or depart once count
// plus `kept` fits.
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

std::size_t ConnectionTable::departed() const {
    std::lock_guard lock(mutex_);
    return departed_;
}

// Yields zero rather than wrapping when the reserve exceeds the limit.
std::size_t socket_room(std::size_t soft_limit, std::size_t reserve) {
    return soft_limit > reserve ? soft_limit - reserve : 0;
}

std::size_t connection_cap(std::size_t soft_limit, std::size_t reserve) {
    return std::clamp(socket_room(soft_limit, reserve), min_connections, max_connections);
}

// Cap 64 keeps 8 back, giving 56. Cap 4 is at most its reserve of 8, so it yields 1.
std::size_t stream_budget(std::size_t cap) {
    std::size_t reserve = std::max<std::size_t>(cap / 8, 8);
    return cap > reserve ? cap - reserve : 1;
}

}  // namespace zq::api
