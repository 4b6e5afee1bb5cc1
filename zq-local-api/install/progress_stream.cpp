#include "zq-local-api/install/progress_stream.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "zq-common/json.hpp"
#include "zq-local-api/state/watch_wait.hpp"

namespace zq::api {

namespace {

constexpr std::string_view serialization_error_data =
    R"({"state":"failed","step":"serialization-error","detail":"failed to serialize install progress","updated_at_unix":0})";

// One client's stream: its subscription lives exactly as long as the response.
struct ProgressStream {
    ProgressSubscription subscription;
    std::chrono::milliseconds keepalive;
    std::shared_ptr<std::atomic<std::size_t>> open_streams;

    ProgressStream(ProgressSubscription s, const EventStreamOptions& options)
        : subscription(std::move(s)), keepalive(options.keepalive), open_streams(options.open_streams) {
        if (open_streams) open_streams->fetch_add(1, std::memory_order_relaxed);
    }
    ProgressStream(const ProgressStream&) = delete;
    ProgressStream& operator=(const ProgressStream&) = delete;
    ~ProgressStream() {
        if (open_streams) open_streams->fetch_sub(1, std::memory_order_relaxed);
    }
};

// The response owns the stream and outlives every call, so a reference is enough (and
// keeps GCC 12 away from destroying a by-value coroutine parameter).
boost::asio::awaitable<std::optional<std::string>> next_chunk(ProgressStream& stream) {
    // Values published while the last chunk was being written are merged: take() gives
    // only the latest.
    const bool changed = co_await wait_for_change<InstallProgress>(stream.subscription, stream.keepalive);
    std::optional<std::string> chunk;
    if (changed) {
        chunk = install_progress_event(stream.subscription.take());
    } else {
        chunk = std::string(": keep-alive\n\n");
    }
    co_return chunk;
}

}  // namespace

Reply get_install_progress(const LocalApiService& service) {
    return Response::json(json::write_compact(service.current_install_progress()));
}

std::string install_progress_event(const InstallProgress& progress) {
    std::string data;
    try {
        data = json::write_compact(progress);
    } catch (...) {
        data = serialization_error_data;
    }
    std::string event;
    event.reserve(data.size() + 40);
    event.append("event: install-progress\ndata: ").append(data).append("\n\n");
    return event;
}

Response stream_install_progress(const LocalApiService& service, const EventStreamOptions& options) {
    auto stream = std::make_shared<ProgressStream>(service.subscribe_install_progress(), options);
    Response res;
    res.status = 200;
    res.headers.emplace_back("content-type", "text/event-stream");
    res.stream = [stream] { return next_chunk(*stream); };
    return res;
}

}  // namespace zq::api
