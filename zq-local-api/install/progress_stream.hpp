#pragma once
// The install progress as one JSON value and as a Server-Sent Events stream.

#include <chrono>
#include <cstddef>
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

inline constexpr std::chrono::milliseconds event_stream_keepalive{15000};

// The keep-alive interval of the daemon's streams: 15 s. Only tests shorten it, through
// ZQ_TEST_EVENT_STREAM_KEEPALIVE_MS (1 to 15000), read once.
std::chrono::milliseconds event_stream_keepalive_interval();

// GET /api/v1/install/progress/stream: 200 "text/event-stream"; the value current when the
// stream is first read, then the latest value after each change (a burst gives one event),
// and ": keep-alive" after `keepalive` without an event. Ends only when the client goes.
Response stream_install_progress(const LocalApiService& service, std::chrono::milliseconds keepalive);

// Streams alive in this process, each holding one subscription.
std::size_t open_install_progress_streams();

}  // namespace zq::api
