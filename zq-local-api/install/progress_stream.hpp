#pragma once
// The install progress as one JSON value and as a Server-Sent Events stream.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// GET /api/v1/install/progress: 200 with the current value.
Reply get_install_progress(const LocalApiService& service);

// One event: "event: install-progress", one compact data line, an empty line. A value that
// cannot be written gives the fixed serialization-error record instead.
std::string install_progress_event(const InstallProgress& progress);

// The keep-alive interval of the daemon's streams.
inline constexpr std::chrono::milliseconds event_stream_keepalive{15000};

// What a stream is given. The daemon keeps the defaults; tests shorten the interval and
// count their streams.
struct EventStreamOptions {
    std::chrono::milliseconds keepalive = event_stream_keepalive;
    // When set, raised by one while each stream given these options (and with it its
    // subscription) is alive.
    std::shared_ptr<std::atomic<std::size_t>> open_streams;
};

// GET /api/v1/install/progress/stream: 200 "text/event-stream"; the value current when the
// stream is first read, then the latest value after each change (a burst gives one event),
// and ": keep-alive" after the interval without an event. Ends only when the client goes.
Response stream_install_progress(const LocalApiService& service, const EventStreamOptions& options);

}  // namespace zq::api
