#include "detail/response_writer.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

namespace zq::api::detail {

namespace http = boost::beast::http;

namespace {

std::string hex_size_line(std::size_t n) {
    char buf[24];
    int len = snprintf(buf, sizeof buf, "%zx\r\n", n);
    return std::string(buf, static_cast<std::size_t>(len));
}

bool no_body_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

void append_clean(std::string& out, std::string_view value) {
    // Header text from handlers never splits the head.
    for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// The status line and header block. `length` is the Content-Length to announce, if any.
std::string response_head(const Response& res, unsigned version, bool keep_alive, std::optional<std::uint64_t> length,
                          bool chunked) {
    std::string head;
    head.reserve(512);
    head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(res.status)).push_back(' ');
    auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
    head.append(reason.data(), reason.size()).append("\r\n");
    for (const auto& [name, value] : res.headers) {
        if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection"))
            continue;
        append_clean(head, name);
        head.append(": ");
        append_clean(head, value);
        head.append("\r\n");
    }
    if (length) head.append("content-length: ").append(std::to_string(*length)).append("\r\n");
    if (chunked) head.append("transfer-encoding: chunked\r\n");
    if (!keep_alive) {
        head.append("connection: close\r\n");
    } else if (version == 10) {
        head.append("connection: keep-alive\r\n");
    }
    head.append("\r\n");
    return head;
}

// Built outside the coroutines: GCC 12 cannot keep an initializer list in a coroutine frame.
template <class... B>
std::vector<asio::const_buffer> buffers(const B&... b) {
    std::vector<asio::const_buffer> out;
    out.reserve(sizeof...(b));
    (out.push_back(b), ...);
    return out;
}

// How often a wait for socket room reads the send queue: well within the stall mark.
constexpr auto progress_tick = std::chrono::milliseconds(250);

// The bytes the socket holds unsent or unacknowledged; 0 when it cannot tell, so that the
// wait is then judged by its deadline alone.
std::size_t send_queue(tcp::socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

// What the connection's answers have sent, when its socket holds `queued` of it.
std::uint64_t bytes_sent(const Connection& conn, std::size_t queued) {
    return conn.handed > queued ? conn.handed - queued : 0;
}

// A wait for the socket, as the connection table sees it: the connection is a writer,
// judged by the bytes that leave its send queue, in the deadline and in the table's stall
// mark and pace alike.
class WriteWait {
public:
    explicit WriteWait(Connection& conn)
        : conn_(conn),
          socket_(conn.stream.socket()),
          slot_(*conn.slot),
          queued_(send_queue(socket_)),
          progress_(queued_, slot_.now(), write_timeout) {
        slot_.write_waiting(bytes_sent(conn_, queued_));
    }
    ~WriteWait() { slot_.write_resumed(); }
    WriteWait(const WriteWait&) = delete;
    WriteWait& operator=(const WriteWait&) = delete;

    // The send queue as the wait began, or at the last `observe`.
    std::size_t queued() const { return queued_; }
    // Reads the send queue again; false once no byte has left it for the whole deadline.
    bool observe() {
        queued_ = send_queue(socket_);
        auto verdict = progress_.observe(queued_, slot_.now());
        if (verdict == SendProgress::Verdict::progressed) slot_.write_progressed(bytes_sent(conn_, queued_));
        return verdict != SendProgress::Verdict::timed_out;
    }

private:
    Connection& conn_;
    tcp::socket& socket_;
    ConnectionSlot& slot_;
    std::size_t queued_;
    SendProgress progress_;
};

// Waits until the socket has room; false once `write_timeout` has passed with no byte
// leaving its send queue, or on an error of the connection.
asio::awaitable<bool> wait_for_room(Connection& conn) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket& socket = conn.stream.socket();
    conn.answer_waited = true;
    WriteWait wait(conn);
    asio::steady_timer tick(socket.get_executor());
    do {
        tick.expires_after(progress_tick);
        auto ready = co_await (socket.async_wait(tcp::socket::wait_write, use_tuple) || tick.async_wait(use_tuple));
        if (ready.index() == 0) co_return !std::get<0>(std::get<0>(ready));
    } while (wait.observe());
    co_return false;
}

// After an answer that had to wait for room, until its last bytes have left the socket:
// till then the connection is still a writer, not an idle one that the cap may give up.
// A request that comes meanwhile ends the wait at once; the end of the client's input
// does not, as a client that has only shut down its sending side still reads. False as
// for a wait for room.
asio::awaitable<bool> wait_until_sent(Connection& conn) {
    using namespace asio::experimental::awaitable_operators;
    if (conn.buffer.size() > 0) co_return true;  // the next request is here already
    tcp::socket& socket = conn.stream.socket();
    WriteWait wait(conn);
    asio::steady_timer tick(socket.get_executor());
    while (wait.queued() > 0) {
        tick.expires_after(progress_tick);
        if (conn.input_ended) {
            co_await tick.async_wait(use_tuple);
        } else {
            auto ready = co_await (socket.async_wait(tcp::socket::wait_read, use_tuple) || tick.async_wait(use_tuple));
            if (ready.index() == 0) {
                if (std::get<0>(std::get<0>(ready))) co_return false;
                char next = 0;
                ssize_t n = ::recv(socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) co_return true;
                if (n == 0) conn.input_ended = true;
                else if (errno != EAGAIN && errno != EINTR) co_return false;
                continue;
            }
        }
        if (!wait.observe()) co_return false;
    }
    co_return true;
}

bool make_non_blocking(tcp::socket& socket) {
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    return !ec;
}

// Sends what the socket takes now, without waiting, and drops it from the front of
// `buffers`; false on an error of the connection.
bool send_now(Connection& conn, std::vector<asio::const_buffer>& buffers) {
    tcp::socket& socket = conn.stream.socket();
    if (!make_non_blocking(socket)) return false;
    std::array<iovec, 4> iov{};
    std::size_t count = std::min(buffers.size(), iov.size());
    for (std::size_t i = 0; i < count; ++i)
        iov[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t put = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL);
    if (put < 0) return errno == EAGAIN || errno == EINTR;
    conn.handed += static_cast<std::uint64_t>(put);
    auto left = static_cast<std::size_t>(put);
    auto it = buffers.begin();
    while (it != buffers.end() && left >= it->size()) {
        left -= it->size();
        ++it;
    }
    buffers.erase(buffers.begin(), it);
    if (!buffers.empty()) buffers.front() += left;
    return true;
}

// What the socket takes at once goes at once; only the rest waits for room.
asio::awaitable<bool> write_all(Connection& conn, std::vector<asio::const_buffer> buffers) {
    bool usable = send_now(conn, buffers);
    while (usable && !buffers.empty()) {
        usable = co_await wait_for_room(conn);
        if (usable) usable = send_now(conn, buffers);
    }
    co_return usable;
}

// The file goes from the page cache to the socket without a copy through user space; the
// wait for a full socket buffer is judged as every other write's.
asio::awaitable<bool> send_file(Connection& conn, std::string_view head, const FileBody& file) {
    tcp::socket& socket = conn.stream.socket();
    if (!make_non_blocking(socket)) co_return false;
    // The head goes out with the first part of the file, as one segment where it fits.
    ssize_t put = ::send(socket.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (put < 0 && errno != EAGAIN && errno != EINTR) co_return false;
    if (put < 0) put = 0;
    conn.handed += static_cast<std::uint64_t>(put);
    if (static_cast<std::size_t>(put) < head.size()) {
        std::string rest(head.substr(static_cast<std::size_t>(put)));
        if (!co_await write_all(conn, buffers(asio::buffer(rest)))) co_return false;
    }
    off_t offset = static_cast<off_t>(file.offset());
    std::uint64_t remaining = file.length();
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 30));
        ssize_t sent = ::sendfile(socket.native_handle(), file.fd(), &offset, want);
        if (sent > 0) {
            remaining -= static_cast<std::uint64_t>(sent);
            conn.handed += static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            if (!co_await wait_for_room(conn)) co_return false;
            continue;
        }
        co_return false;  // an error, or the file shrank below the announced length
    }
    co_return true;
}

// An event stream: chunked on HTTP/1.1; HTTP/1.0 has no chunks, so the end of its body
// is the close. False when the connection is no longer usable.
asio::awaitable<bool> write_stream(Connection& conn, Response& res, bool head_only, unsigned version,
                                   bool keep_alive) {
    const bool chunked = version != 10;
    std::string head = response_head(res, version, keep_alive, std::nullopt, chunked);
    if (!co_await write_all(conn, buffers(asio::buffer(head)))) co_return false;
    if (head_only) co_return true;
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        conn.stream.expires_never();
        // A stream's client sends nothing after its request: the socket turning readable
        // means it has gone, and the stream ends now rather than at its next write.
        auto next = co_await (res.stream() || conn.stream.socket().async_wait(tcp::socket::wait_read, use_tuple));
        if (next.index() != 0) co_return false;
        std::optional<std::string> chunk = std::move(std::get<0>(next));
        if (!chunk) break;
        if (chunk->empty()) continue;  // an empty chunk would end the body
        if (!chunked) {
            if (!co_await write_all(conn, buffers(asio::buffer(*chunk)))) co_return false;
            continue;
        }
        std::string size_line = hex_size_line(chunk->size());
        if (!co_await write_all(conn, buffers(asio::buffer(size_line), asio::buffer(*chunk), asio::buffer("\r\n", 2))))
            co_return false;
    }
    if (chunked) co_return co_await write_all(conn, buffers(asio::buffer("0\r\n\r\n", 5)));
    co_return true;
}

asio::awaitable<bool> write_file(Connection& conn, const Response& res, bool head_only, unsigned version,
                                 bool keep_alive) {
    const std::uint64_t length = res.file->length();
    std::string head = response_head(res, version, keep_alive, length, false);
    if (head_only || length == 0) co_return co_await write_all(conn, buffers(asio::buffer(head)));
    co_return co_await send_file(conn, head, *res.file);
}

asio::awaitable<bool> write_plain(Connection& conn, const Response& res, bool head_only, unsigned version,
                                  bool keep_alive) {
    const std::string& body = res.shared_body ? *res.shared_body : res.body;
    std::optional<std::uint64_t> length;
    if (!no_body_status(res.status)) length = body.size();
    std::string head = response_head(res, version, keep_alive, length, false);
    if (head_only || !length || body.empty()) co_return co_await write_all(conn, buffers(asio::buffer(head)));
    co_return co_await write_all(conn, buffers(asio::buffer(head), asio::buffer(body)));
}

}  // namespace

// After the head of a HEAD request for an event stream, the connection ends.
bool keeps_alive(const Response& res, bool head_only, unsigned version, bool asked) {
    if (res.stream) return asked && !head_only && version != 10;
    return asked;
}

asio::awaitable<bool> write_response(Connection& conn, Response& res, bool head_only, unsigned version,
                                     bool keep_alive) {
    if (res.stream) co_return co_await write_stream(conn, res, head_only, version, keep_alive);
    conn.answer_waited = false;
    bool written = false;
    if (res.file)
        written = co_await write_file(conn, res, head_only, version, keep_alive);
    else
        written = co_await write_plain(conn, res, head_only, version, keep_alive);
    // An answer that fitted the socket at once left without a wait; only one that had to
    // wait can leave much behind with a slow reader.
    if (written && conn.answer_waited) written = co_await wait_until_sent(conn);
    co_return written;
}

asio::awaitable<void> write_raw(Connection& conn, std::string_view bytes) {
    conn.stream.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    conn.handed += n;
}

}  // namespace zq::api::detail
