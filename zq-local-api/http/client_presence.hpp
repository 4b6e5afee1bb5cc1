#pragma once
// Whether the client of a request still waits for its answer. An end of its input alone
// does not say it has gone (a client may shut down its sending side and still read); only
// a failed socket, or being given up to make room, does. The connection (or the table that
// gives it up) marks it gone; a handler that waits may ask to be told.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace zq::api {

class ClientPresence {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `arrived`: when the request arrived, in the connection table's time (for a connection's
    // first request, its accept); none when unknown.
    explicit ClientPresence(std::optional<TimePoint> arrived = std::nullopt) : arrived_(arrived) {}

    // Requests on separate connections count as arriving in this order, whatever order
    // their threads read them in.
    std::optional<TimePoint> arrived() const { return arrived_; }
    bool gone() const;
    // `told` runs once, when the client goes, on the thread that marks it gone (the
    // connection's own, or one that gives the connection up), outside any lock of this
    // object. Replaces what was asked before; an
    // empty function asks for nothing. False, and `told` is dropped, when it has gone already.
    bool when_gone(std::function<void()> told);
    // The client has gone: what was asked for runs. Only the first call counts.
    void depart();

private:
    const std::optional<TimePoint> arrived_;
    mutable std::mutex mutex_;
    bool gone_ = false;
    std::function<void()> told_;
};

}  // namespace zq::api
