#pragma once
// The open client connections and the cap on their number. A connection is either
// waiting for its next request (idle keep-alive, or a head not yet complete) or busy
// (reading a body, running a handler, writing an answer, holding an event stream). At
// the cap, a new connection takes the place of the one that has waited longest; a busy
// one is never given up. Shared by every I/O thread, so each step is one short lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace zq::api {

class ConnectionTable {
public:
    class Entry;
    // Asked (outside the lock) to close a connection that has been given up.
    using Close = std::function<void()>;

    explicit ConnectionTable(std::size_t cap);
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // A new connection, waiting for its first request; none when the table is full of
    // busy connections. When a waiting connection had to make room, its `close` runs.
    std::shared_ptr<Entry> admit(Close close);
    // The connection waits for its next request.
    void waiting(Entry& entry);
    // A request has arrived; false when the connection was given up meanwhile.
    bool busy(Entry& entry);
    // The connection has ended.
    void leave(Entry& entry);

    std::size_t cap() const { return cap_; }
    std::size_t size() const;

private:
    void unlink(Entry& entry);

    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    // Waiting connections, the longest-waiting first.
    Entry* oldest_ = nullptr;
    Entry* newest_ = nullptr;
};

class ConnectionTable::Entry {
public:
    explicit Entry(Close close) : close_(std::move(close)) {}

private:
    friend class ConnectionTable;
    enum class State { waiting, busy, gone };
    State state_ = State::busy;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Close close_;
};

// Ends its connection's place in the table, however the connection ends.
class ConnectionSlot {
public:
    ConnectionSlot(ConnectionTable& table, std::shared_ptr<ConnectionTable::Entry> entry)
        : table_(table), entry_(std::move(entry)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { table_.leave(*entry_); }

    void waiting() { table_.waiting(*entry_); }
    bool busy() { return table_.busy(*entry_); }

private:
    ConnectionTable& table_;
    std::shared_ptr<ConnectionTable::Entry> entry_;
};

// The room for connections under a descriptor limit: what is left of `soft_limit` once
// `reserve` descriptors are kept for the daemon's own files, children and the next
// accept, never more than `max_connections` and never fewer than `min_connections`.
// 640 connections with a full head each stay near 16 MiB, and leave room beside 500 event streams.
inline constexpr std::size_t max_connections = 640;
inline constexpr std::size_t min_connections = 16;
std::size_t connection_cap(std::size_t soft_limit, std::size_t reserve);

}  // namespace zq::api
