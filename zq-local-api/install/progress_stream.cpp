#include "zq-local-api/install/progress_stream.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "zq-common/json.hpp"
#include "zq-local-api/state/watch_wait.hpp"

namespace zq::api {

namespace {

constexpr std::string_view serialization_error_data =
    R"({"state":"failed","step":"serialization-error","detail":"failed to serialize install progress","updated_at_unix":0})";

std::atomic<std::size_t> open_streams{0};

// One client's stream: its subscription lives exactly as long as the response.
struct ProgressStream {
    ProgressSubscription subscription;
    std::chrono::milliseconds keepalive;

    ProgressStream(ProgressSubscription s, std::chrono::milliseconds k) : subscription(std::move(s)), keepalive(k) {
        open_streams.fetch_add(1, std::memory_order_relaxed);
    }
    ProgressStream(const ProgressStream&) = delete;
    ProgressStream& operator=(const ProgressStream&) = delete;
    ~ProgressStream() { open_streams.fetch_sub(1, std::memory_order_relaxed); }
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

std::chrono::milliseconds event_stream_keepalive_interval() {
    static const std::chrono::milliseconds interval = [] {
        const char* text = std::getenv("ZQ_TEST_EVENT_STREAM_KEEPALIVE_MS");
        if (!text) return event_stream_keepalive;
        std::string_view s(text);
        long ms = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
        if (ec != std::errc{} || end != s.data() + s.size() || ms < 1 || ms > event_stream_keepalive.count())
            return event_stream_keepalive;
        return std::chrono::milliseconds(ms);
    }();
    return interval;
}

Response stream_install_progress(const LocalApiService& service, std::chrono::milliseconds keepalive) {
    auto stream = std::make_shared<ProgressStream>(service.subscribe_install_progress(), keepalive);
    Response res;
    res.status = 200;
    res.headers.emplace_back("content-type", "text/event-stream");
    res.stream = [stream] { return next_chunk(*stream); };
    return res;
}

std::size_t open_install_progress_streams() { return open_streams.load(std::memory_order_relaxed); }

}  // namespace zq::api
