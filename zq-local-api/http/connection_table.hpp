#pragma once
// The open client connections and the cap on their number. A connection is waiting (for
// its next head, or for the rest of a body), draining (answered, its input read and
// dropped before the close), parked (its handler runs: it neither sends nor reads), ended
// (parked, and its client has ended its input: it may still read its answer), busy
// (between those, or writing an answer) or streaming (holding an event stream); a busy
// one may be stalled (its answer has waited for room in its socket, with no byte leaving
// the socket's send queue, for more than `write_stall_limit`). At the cap, a new
// connection takes the place of a draining one, else of an ended one, else of the one that
// has waited, been parked or stalled longest; a busy one that is not stalled is never given
// up, nor a stream within the stream budget. Past the ended budget, the connection whose
// input ended first is given up. A connection given up keeps its socket open until its
// own thread closes it, and counts until then: the sockets open, those included, stay
// within a socket limit (the cap, or more where descriptors allow).
// A connection whose client has gone while its handler runs has departed: its place is
// free while fewer than the departed budget run so, else it keeps its place until its
// handler ends; and parked ones are given up only while that budget lasts. So the
// handlers running stay within twice the cap, whatever the clients do. Shared by every I/O
// thread, so each step is one short lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace zq::api {

class ClientPresence;

class ConnectionTable {
public:
    class Entry;
    // Asked (outside the lock) to close a connection that has been given up.
    using Close = std::function<void()>;
    // Asked (outside the lock) once the sockets open are within the socket limit.
    using Room = std::function<void()>;

    // The time the waits are measured in; none: the steady clock.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `sockets`: the most sockets open at once, given-up ones included; never below the cap.
    explicit ConnectionTable(std::size_t cap, std::size_t sockets = 0, Clock clock = {});
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // A new connection, waiting for its first request; none when nothing can make room.
    // The entry must leave before it is dropped (`ConnectionSlot` sees to that).
    // When a connection has to make room, its `close` runs and the table holds one more
    // than its cap until that connection leaves. A place already being given up counts
    // as made.
    std::shared_ptr<Entry> admit(Close close);
    // For `arriving` connections not yet admitted: gives up connections in line now until
    // they would all fit, with at most `most_closing` closing at a time, so that their
    // places come from whichever closes first. Returns how many were given up.
    std::size_t make_room_ahead(std::size_t arriving, std::size_t most_closing);
    // The connection waits: for its next request, or for body bytes. It joins the end of
    // the queue of waiting connections; one admitted and not yet busy has waited since then.
    // Returns since when it waits.
    std::chrono::steady_clock::time_point waiting(Entry& entry);
    // The connection has been answered and only drains its input before it closes.
    void draining(Entry& entry);
    // The connection's handler runs; it may make room like a waiting one (its handler goes
    // on, with nobody to answer). `presence`, the request's, is marked gone as soon as the
    // connection is given up, on the thread that gives it up.
    void parked(Entry& entry, std::shared_ptr<ClientPresence> presence = {});
    // A parked connection's client has ended its input: it joins the end of the ended ones,
    // and past their budget the first of them is given up.
    void input_ended(Entry& entry);
    // The client of a connection whose handler runs has gone (its socket is closed): the
    // place is free, unless the departed budget is spent. For any other connection, as
    // `leave`. Departing twice costs nothing.
    void depart(Entry& entry);
    // A request has arrived or its body is read; false when the connection was given up
    // meanwhile.
    bool busy(Entry& entry);
    // The connection holds an event stream; false when it was given up meanwhile. A stream
    // beyond the budget gives up the oldest one.
    bool streaming(Entry& entry);
    // A busy connection's answer waits for room in its socket; from `write_stall_limit` on,
    // it may make room like a waiting one. A stream is left as it is.
    void write_waiting(Entry& entry);
    // Bytes have left the socket's send queue while the answer waits: its stall is
    // measured from now.
    void write_progressed(Entry& entry);
    // The socket had room: the connection is busy again, unless it was given up meanwhile.
    void write_resumed(Entry& entry);
    // The connection's socket is closed, and its handler, if it had one, has ended.
    void leave(Entry& entry);
    // Runs `room` as soon as no more sockets are open than the socket limit less `kept`
    // (descriptors held for other uses): at once, or when a connection leaves. One call at
    // a time.
    void when_sockets_within_limit(Room room, std::size_t kept = 0);

    // The table's time, in which the waits of its connections' answers are measured too.
    std::chrono::steady_clock::time_point now() const { return clock_(); }
    std::size_t cap() const { return cap_; }
    std::size_t socket_limit() const { return socket_limit_; }
    std::size_t stream_budget() const { return stream_budget_; }
    std::size_t ended_budget() const { return ended_budget_; }
    std::size_t departed_budget() const { return departed_budget_; }
    std::size_t size() const;
    std::size_t streams() const;
    // Departed connections whose handlers still run, their places freed.
    std::size_t departed() const;

private:
    // Open (in one queue or busy), given up (its close asked for, still counted), departed
    // (its client gone, its handler running, its place free), kept (the same, still counted),
    // or gone.
    enum class State { open, given_up, departed, kept, gone };
    // Connections in the order they entered a state, the earliest first.
    struct Queue {
        Entry* first = nullptr;
        Entry* last = nullptr;
        std::size_t size = 0;
        void push_back(Entry& entry);
        void remove(Entry& entry);
    };
    // Takes the entry out of its queue and marks it given up; returns its close.
    Close give_up(Entry& entry);
    // The one to make room: a draining connection, else an ended one, else the one waiting,
    // parked or stalled longest; none. Ended and parked ones only while the departed budget
    // lasts.
    Entry* victim() const;
    // Under the lock: the entry's socket is closed, its handler has ended; gives the room
    // callback to run when the sockets are now within the limit, and the entry's close.
    Room leave_locked(Entry& entry, Close& drop);
    Room room_if_within_limit();
    // Moves an open entry to the end of `queue` (none: busy); false when it is not open.
    bool enter(Entry& entry, Queue* queue);

    const std::size_t cap_;
    const std::size_t socket_limit_;
    const std::size_t stream_budget_;
    const std::size_t ended_budget_;
    const std::size_t departed_budget_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;    // every connection whose socket is open
    std::size_t closing_ = 0;   // of those, the ones given up
    std::size_t departed_ = 0;  // departed, their places freed
    Queue waiting_;
    Queue draining_;
    Queue parked_;
    Queue ended_;
    Queue streams_;
    Queue writing_;  // busy, their answers waiting for socket room
    Room room_;
    std::size_t room_kept_ = 0;
};

class ConnectionTable::Entry {
public:
    explicit Entry(Close close) : close_(std::move(close)) {}

private:
    friend class ConnectionTable;
    ConnectionTable::State state_ = ConnectionTable::State::open;
    ConnectionTable::Queue* queue_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    std::chrono::steady_clock::time_point since_{};  // when it entered its queue
    bool runs_ = false;                               // its handler runs (parked or ended)
    std::shared_ptr<ClientPresence> presence_;        // of the request whose handler runs
    Close close_;
};

// Ends its connection's place in the table, however the connection ends. The owner
// closes the socket before the slot goes.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionTable::Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { leave(); }

    // The socket is closed: the place is free. Leaving twice costs nothing.
    void leave() { table_->leave(*entry_); }

    std::chrono::steady_clock::time_point waiting() { return table_->waiting(*entry_); }
    void draining() { table_->draining(*entry_); }
    void parked(std::shared_ptr<ClientPresence> presence = {}) { table_->parked(*entry_, std::move(presence)); }
    void input_ended() { table_->input_ended(*entry_); }
    void depart() { table_->depart(*entry_); }
    bool busy() { return table_->busy(*entry_); }
    bool streaming() { return table_->streaming(*entry_); }
    void write_waiting() { table_->write_waiting(*entry_); }
    void write_progressed() { table_->write_progressed(*entry_); }
    void write_resumed() { table_->write_resumed(*entry_); }
    std::chrono::steady_clock::time_point now() const { return table_->now(); }

private:
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<ConnectionTable::Entry> entry_;
};

// A reader that drains at a normal pace takes bytes from its socket's send queue far more
// often than this; one that has stopped takes none.
inline constexpr std::chrono::milliseconds write_stall_limit{1000};

// An answer waiting for socket room is judged by its progress: the bytes its socket still
// holds unsent or unacknowledged (SIOCOUTQ), read now and then. Linux reports a socket
// writable only once a third of its send buffer has drained, which can take a slow but
// steady reader far longer than any deadline; a reader that takes no byte at all is the
// one to give up.
class SendProgress {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Verdict { progressed, waiting, timed_out };

    // `queued`: the bytes the socket holds as the wait begins.
    SendProgress(std::size_t queued, TimePoint now, std::chrono::steady_clock::duration timeout)
        : queued_(queued), last_(now), timeout_(timeout) {}

    // A new reading: progressed when the queue has shrunk since the last one, timed out
    // once no byte has left it for the whole timeout.
    Verdict observe(std::size_t queued, TimePoint now) {
        if (queued < queued_) {
            queued_ = queued;
            last_ = now;
            return Verdict::progressed;
        }
        queued_ = queued;
        return now - last_ >= timeout_ ? Verdict::timed_out : Verdict::waiting;
    }

private:
    std::size_t queued_;
    TimePoint last_;
    std::chrono::steady_clock::duration timeout_;
};

// The room for sockets under a descriptor limit: what is left of `soft_limit` once
// `reserve` descriptors are kept for the daemon's own files, children and the next accept.
std::size_t socket_room(std::size_t soft_limit, std::size_t reserve);
// The cap on connections: that room, never more than `max_connections` and never fewer
// than `min_connections`. 640 connections with a full head each stay near 16 MiB, and
// leave room beside 500 event streams.
inline constexpr std::size_t max_connections = 640;
inline constexpr std::size_t min_connections = 16;
std::size_t connection_cap(std::size_t soft_limit, std::size_t reserve);

// Event streams may hold the cap less a reserve of an eighth of it, at least 8, so that
// they never take the places other requests need; at least one stream is always allowed.
std::size_t stream_budget(std::size_t cap);

}  // namespace zq::api
