#include "zq-local-api/http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "zq-common/text.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/http/connection_table.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/http/request_framing.hpp"
#include "zq-local-api/http/static_files.hpp"

namespace zq::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A stalled client holds only its own connection: every read and write has a deadline.
constexpr auto header_timeout = std::chrono::seconds(30);
constexpr auto body_timeout = std::chrono::seconds(30);
constexpr auto write_timeout = std::chrono::seconds(30);
constexpr std::size_t header_limit = 16 * 1024;
// Unparsed bytes one connection may hold; above the head limit so that an oversized head
// is answered 431.
constexpr std::size_t read_buffer_limit = 20 * 1024;
constexpr std::size_t chunk_extension_limit = 4 * 1024;
// Input still arriving after a closing answer is read and dropped this long at most.
constexpr auto drain_time = std::chrono::seconds(2);
constexpr std::size_t drain_limit = 1024 * 1024;
// Descriptors kept free beyond those the daemon holds when it starts serving.
constexpr std::size_t descriptor_headroom = 64;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Method method_of(http::verb verb) {
    switch (verb) {
    case http::verb::get: return Method::get;
    case http::verb::head: return Method::head;
    case http::verb::put: return Method::put;
    case http::verb::post: return Method::post;
    default: return Method::other;
    }
}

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

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::vector<asio::const_buffer> buffers) {
    stream.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, buffers, use_tuple);
    co_return !ec;
}

// The file goes from the page cache to the socket without a copy through user space; the
// wait for a full socket buffer has the same deadline as every other write.
asio::awaitable<bool> send_file(beast::tcp_stream& stream, std::string_view head, const FileBody& file) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket& socket = stream.socket();
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    // The head goes out with the first part of the file, as one segment where it fits.
    ssize_t put = ::send(socket.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (put < 0 && errno != EAGAIN && errno != EINTR) co_return false;
    if (put < 0) put = 0;
    if (static_cast<std::size_t>(put) < head.size()) {
        std::string rest(head.substr(static_cast<std::size_t>(put)));
        if (!co_await write_all(stream, buffers(asio::buffer(rest)))) co_return false;
    }
    off_t offset = static_cast<off_t>(file.offset());
    std::uint64_t remaining = file.length();
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 30));
        ssize_t sent = ::sendfile(socket.native_handle(), file.fd(), &offset, want);
        if (sent > 0) {
            remaining -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            asio::steady_timer deadline(socket.get_executor(), write_timeout);
            auto ready = co_await (socket.async_wait(tcp::socket::wait_write, use_tuple) ||
                                   deadline.async_wait(use_tuple));
            if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) co_return false;
            continue;
        }
        co_return false;  // an error, or the file shrank below the announced length
    }
    co_return true;
}

// An event stream: chunked on HTTP/1.1; HTTP/1.0 has no chunks, so the end of its body
// is the close. False when the connection is no longer usable.
asio::awaitable<bool> write_stream(beast::tcp_stream& stream, Response& res, bool head_only, unsigned version,
                                   bool keep_alive) {
    const bool chunked = version != 10;
    std::string head = response_head(res, version, keep_alive, std::nullopt, chunked);
    if (!co_await write_all(stream, buffers(asio::buffer(head)))) co_return false;
    if (head_only) co_return true;
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        stream.expires_never();
        // A stream's client sends nothing after its request: the socket turning readable
        // means it has gone, and the stream ends now rather than at its next write.
        auto next = co_await (res.stream() || stream.socket().async_wait(tcp::socket::wait_read, use_tuple));
        if (next.index() != 0) co_return false;
        std::optional<std::string> chunk = std::move(std::get<0>(next));
        if (!chunk) break;
        if (chunk->empty()) continue;  // an empty chunk would end the body
        if (!chunked) {
            if (!co_await write_all(stream, buffers(asio::buffer(*chunk)))) co_return false;
            continue;
        }
        std::string size_line = hex_size_line(chunk->size());
        if (!co_await write_all(stream, buffers(asio::buffer(size_line), asio::buffer(*chunk), asio::buffer("\r\n", 2))))
            co_return false;
    }
    if (chunked) co_return co_await write_all(stream, buffers(asio::buffer("0\r\n\r\n", 5)));
    co_return true;
}

asio::awaitable<bool> write_file(beast::tcp_stream& stream, const Response& res, bool head_only, unsigned version,
                                 bool keep_alive) {
    const std::uint64_t length = res.file->length();
    std::string head = response_head(res, version, keep_alive, length, false);
    if (head_only || length == 0) co_return co_await write_all(stream, buffers(asio::buffer(head)));
    co_return co_await send_file(stream, head, *res.file);
}

asio::awaitable<bool> write_plain(beast::tcp_stream& stream, const Response& res, bool head_only, unsigned version,
                                  bool keep_alive) {
    std::optional<std::uint64_t> length;
    if (!no_body_status(res.status)) length = res.body.size();
    std::string head = response_head(res, version, keep_alive, length, false);
    if (head_only || !length || res.body.empty()) co_return co_await write_all(stream, buffers(asio::buffer(head)));
    co_return co_await write_all(stream, buffers(asio::buffer(head), asio::buffer(res.body)));
}

// An event stream keeps its connection only on HTTP/1.1 and only when its body is sent;
// after the head of a HEAD request, the connection ends.
bool keeps_alive(const Response& res, bool head_only, unsigned version, bool asked) {
    if (res.stream) return asked && !head_only && version != 10;
    return asked;
}

// Sends the response, announcing the connection's end unless `keep_alive`; false when the
// connection is no longer usable.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res, bool head_only, unsigned version,
                                     bool keep_alive) {
    if (res.stream) co_return co_await write_stream(stream, res, head_only, version, keep_alive);
    if (res.file) co_return co_await write_file(stream, res, head_only, version, keep_alive);
    co_return co_await write_plain(stream, res, head_only, version, keep_alive);
}

asio::awaitable<Response> run_route(const Route& route, Request& req) {
    try {
        co_return co_await route.invoke(req);
    } catch (...) {
        // Nothing a handler throws may take the connection, let alone the daemon, down.
        co_return ApiError::internal("internal server error").to_response();
    }
}

asio::awaitable<void> write_raw(beast::tcp_stream& stream, std::string_view bytes) {
    stream.expires_after(write_timeout);
    co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
}

// Answers of the HTTP layer itself, for requests that never reach the router.
constexpr std::string_view bare_400 = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view bare_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view bare_501 = "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

bool is_http_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// One client connection. Nothing unparsed is kept beyond `read_buffer_limit`: a head,
// one chunk-size line with its extensions, or one block of trailers must fit in it.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)), buffer(read_buffer_limit) {}
    // Declared first, so it leaves the table last: a connection counts against the cap
    // until its socket is closed.
    std::optional<ConnectionSlot> slot;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
};

using RequestParser = http::request_parser<http::string_body>;

enum class Head { ready, ended, refused };

// The next request head, parsed as it arrives. A head that does not parse, or that folds
// a framing field, gets a bare answer (refused); a peer that closed or went quiet gets
// none (ended).
asio::awaitable<Head> read_head(Connection& conn, RequestParser& parser) {
    parser.header_limit(header_limit);
    // Beast refuses an oversized Content-Length as the header ends, which would
    // answer 413 before 415: the limit is set once the content type is known.
    parser.body_limit(boost::none);
    conn.stream.expires_after(header_timeout);
    // The parser unfolds folded lines, so they are looked for in the bytes before it.
    FramingFoldScan folds;
    beast::error_code ec;
    for (;;) {
        if (conn.buffer.size() > 0) {
            std::string_view input(static_cast<const char*>(conn.buffer.data().data()), conn.buffer.size());
            if (folds.folded(input)) {
                co_await write_raw(conn.stream, bare_400);
                co_return Head::refused;
            }
            std::size_t used = parser.put(conn.buffer.data(), ec);
            conn.buffer.consume(used);
            folds.taken(used);
            if (ec != http::error::need_more) break;
        }
        std::size_t room = beast::read_size(conn.buffer, 65536);
        if (room == 0) {
            ec = http::error::buffer_overflow;
            break;
        }
        auto [read_ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(room), use_tuple);
        conn.buffer.commit(n);
        if (read_ec) co_return Head::ended;  // closed, reset, or quiet past the deadline
    }
    if (!ec) co_return Head::ready;
    bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
    co_await write_raw(conn.stream, too_large ? bare_431 : bare_400);
    co_return Head::refused;
}

Request make_request(const http::request<http::string_body>& msg) {
    Request req;
    req.method = method_of(msg.method());
    req.target = origin_form(msg.target());
    req.path = req.target.substr(0, req.target.find('?'));
    req.headers.reserve(8);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return req;
}

// What came of reading a request's body, or of a whole request: read (the body read
// whole or there was none; for a request, `response` is its answer), refused (`response`
// is the refusal to give instead), or the peer gone (it went away, stalled or was given
// up, and can read no answer). Whether input is left unread is the parser's to say.
struct Outcome {
    enum class Kind { read, refused, peer_gone };
    Kind kind = Kind::read;
    Response response;

    static Outcome refused(Response refusal) { return {Kind::refused, std::move(refusal)}; }
    static Outcome peer_gone() { return {Kind::peer_gone, {}}; }
};

const std::string extensions_too_long =
    "chunk extensions exceed " + std::to_string(chunk_extension_limit) + " bytes";

// The body of a route that reads one, into `req.body`. Only a body over the body limit is
// refused 413; any other failure to receive it is 400 with the cause.
asio::awaitable<Outcome> read_body(Connection& conn, RequestParser& parser, Request& req, unsigned version) {
    if (!is_json_content_type(req.header("content-type")))
        co_return Outcome::refused(body_refusal::unsupported_media_type());
    if (auto length = parser.content_length(); length && *length > body_limit)
        co_return Outcome::refused(body_refusal::payload_too_large());
    if (parser.is_done()) {
        req.body = std::string();
        co_return Outcome{};
    }
    parser.body_limit(body_limit);
    // Chunk extensions carry nothing the daemon reads, yet each costs a parse: their sum is
    // held to a fixed budget.
    std::size_t extension_bytes = 0;
    bool extensions_over = false;
    auto count_extensions = [&](std::uint64_t, std::string_view extensions, beast::error_code& ec) {
        extension_bytes += extensions.size();
        if (extension_bytes > chunk_extension_limit) {
            extensions_over = true;
            ec = http::error::bad_chunk_extension;
        }
    };
    parser.on_chunk_header(count_extensions);
    // From here the connection waits for body bytes, and may make room like one waiting
    // for a head; a client told to go on already counts as waiting.
    conn.slot->waiting();
    if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue") && version == 11)
        co_await write_raw(conn.stream, "HTTP/1.1 100 Continue\r\n\r\n");
    conn.stream.expires_after(body_timeout);
    auto [ec, n] = co_await http::async_read(conn.stream, conn.buffer, parser, use_tuple);
    if (!conn.slot->busy()) co_return Outcome::peer_gone();
    if (ec == http::error::body_limit) co_return Outcome::refused(body_refusal::payload_too_large());
    if (ec) {
        if (!is_http_error(ec) || ec == http::error::partial_message) co_return Outcome::peer_gone();
        co_return Outcome::refused(body_refusal::buffer_failed(extensions_over ? extensions_too_long : ec.message()));
    }
    req.body = std::move(parser.get().body());
    co_return Outcome{};
}

// The answer to one request: its route (after its body), 405, or the fallback.
asio::awaitable<Outcome> dispatch(const Router& router, Connection& conn, RequestParser& parser, Request& req,
                                  unsigned version) {
    Router::Match match = router.find(req.method, req.path);
    Outcome out;
    if (match.route && match.route->body != BodyRule::none) {
        Outcome body = co_await read_body(conn, parser, req, version);
        if (body.kind == Outcome::Kind::peer_gone) co_return body;
        if (body.kind == Outcome::Kind::refused && match.route->body == BodyRule::json) {
            out = std::move(body);
        } else {
            if (body.kind == Outcome::Kind::refused) req.body.reset();  // an optional body refused is no body
            out.response = co_await run_route(*match.route, req);
        }
    } else if (match.route) {
        out.response = co_await run_route(*match.route, req);
    } else if (!match.allow.empty()) {
        out.response = Response::empty(405);
        out.response.headers.emplace_back("allow", std::move(match.allow));
    } else {
        // A static file is looked up and opened on the blocking pool; only sending it is
        // the I/O thread's.
        out.response = co_await run_blocking([&] { return router.fallback(req); });
    }
    apply_security_headers(out.response);
    co_return out;
}

// How a connection ends: quietly (the peer left, went quiet, or everything it sent was
// read), or with input that may still be arriving after the answer.
enum class Ending { quiet, unread_input };

asio::awaitable<Ending> serve_connection(Connection& conn, const Router& router) {
    ConnectionSlot& slot = *conn.slot;
    for (;;) {
        slot.waiting();
        // An idle connection keeps no buffer of the size its last request needed.
        if (conn.buffer.size() == 0) conn.buffer.shrink_to_fit();
        RequestParser parser;
        if (auto head = co_await read_head(conn, parser); head != Head::ready)
            co_return head == Head::refused ? Ending::unread_input : Ending::quiet;
        if (!slot.busy()) co_return Ending::quiet;  // given up to make room for a newer connection

        auto& msg = parser.get();
        const unsigned version = msg.version();
        Request req = make_request(msg);
        // Framing that could be read two ways ends the connection: nothing after it is
        // taken as a request.
        if (unsigned refusal = framing_refusal(req.headers, version)) {
            co_await write_raw(conn.stream, refusal == 501 ? bare_501 : bare_400);
            co_return Ending::unread_input;
        }
        Outcome outcome = co_await dispatch(router, conn, parser, req, version);
        if (outcome.kind == Outcome::Kind::peer_gone) co_return Ending::quiet;
        Response& res = outcome.response;
        const bool head_only = req.method == Method::head;
        // A body left unread is not skipped: the connection ends with this answer.
        const bool body_unread = !parser.is_done();
        const bool keep_alive = keeps_alive(res, head_only, version, msg.keep_alive() && !body_unread);
        if (res.stream && !head_only && !slot.streaming()) co_return Ending::quiet;
        if (!co_await write_response(conn.stream, res, head_only, version, keep_alive)) co_return Ending::quiet;
        if (body_unread) co_return Ending::unread_input;
        if (!keep_alive) co_return Ending::quiet;
    }
}

// Shared by the connections of one thread: what lands in it is never looked at.
thread_local std::array<char, 16 * 1024> drain_scratch;

// Closing a socket with unread input resets the connection, and the reset can destroy the
// answer before the client reads it. So the send side closes first, and what still
// arrives is read into a scratch buffer and dropped, for a bounded time and amount.
asio::awaitable<void> drain_input(Connection& conn) {
    beast::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn.buffer.clear();
    conn.buffer.shrink_to_fit();
    conn.stream.expires_after(drain_time);
    std::size_t total = 0;
    while (total < drain_limit) {
        auto [ec, n] = co_await conn.stream.async_read_some(asio::buffer(drain_scratch), use_tuple);
        if (ec) break;
        total += n;
    }
}

asio::awaitable<void> session(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router) {
    try {
        if (co_await serve_connection(*conn, *router) == Ending::unread_input) {
            // Answered: it is the first to make room while it drains.
            conn->slot->draining();
            co_await drain_input(*conn);
        }
    } catch (...) {
    }
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.socket().close(ignored);
}

// Takes a new connection into the table, in the order of accepting, and starts serving it
// on its own thread; at the cap with nothing to give up, it is closed at once.
void start_session(tcp::socket socket, const std::shared_ptr<ConnectionTable>& table,
                   const std::shared_ptr<const Router>& router) {
    auto executor = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket));
    // Giving a connection up runs on its own thread, and only while it still exists; its
    // place is free once its socket is closed, before its task has wound down.
    auto close = [weak = std::weak_ptr<Connection>(conn), executor] {
        asio::post(executor, [weak] {
            if (auto c = weak.lock()) {
                beast::error_code ignored;
                c->stream.socket().close(ignored);
                if (c->slot) c->slot->leave();
            }
        });
    };
    auto entry = table->admit(close);
    if (!entry) return;
    conn->slot.emplace(table, std::move(entry));
    asio::co_spawn(executor, session(std::move(conn), router), asio::detached);
}

// Connections the kernel has set up and holds for accepting: a listening socket's
// accept queue.
std::size_t connections_to_accept(tcp::acceptor& acceptor) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_unacked;
}

// Returns once the sockets open are within the table's socket limit. A connection given
// up to make room counts until its socket is closed on its own thread, so at the limit
// the next accept waits for that, and the sockets never pass it by more than the one
// being accepted.
// For connections waiting to be accepted, places are made at once (up to
// `most_closing` closing together), so that a thread slow to close one socket holds up
// no one: the next place comes from whichever closes first.
asio::awaitable<void> room_for_next(ConnectionTable& table, tcp::acceptor& acceptor, std::size_t most_closing) {
    using namespace asio::experimental::awaitable_operators;
    if (table.size() <= table.socket_limit()) co_return;  // only accepting adds to the table
    auto executor = co_await asio::this_coro::executor;
    // Shared with the table's callback, which may still run after an exception (out of
    // memory) has ended this coroutine; the timer goes with the coroutine. Both run on
    // this executor, so the callback's post never meets a timer being dropped.
    struct Wake {
        std::optional<asio::steady_timer> signal;
        bool room = false;
    };
    auto wake = std::make_shared<Wake>();
    asio::steady_timer& signal = wake->signal.emplace(executor, asio::steady_timer::time_point::max());
    struct DropTimer {
        Wake& wake;
        ~DropTimer() { wake.signal.reset(); }
    } drop_timer{*wake};
    table.when_sockets_within_limit([wake, executor] {
        asio::post(executor, [wake] {
            wake->room = true;
            if (wake->signal) wake->signal->cancel();
        });
    });
    bool watching = true;
    while (!wake->room) {
        if (!watching) {
            co_await signal.async_wait(use_tuple);
            continue;
        }
        auto woke = co_await (signal.async_wait(use_tuple) || acceptor.async_wait(tcp::acceptor::wait_read, use_tuple));
        if (woke.index() == 1 && !wake->room) {
            table.make_room_ahead(connections_to_accept(acceptor), most_closing);
            watching = false;
        }
    }
}

// Errors of one connection only: the next accept goes on at once, without a line.
bool concerns_one_connection(const beast::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
           ec == asio::error::connection_reset;
}

std::string error_text(const beast::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return text::os_error_text(ec.value());
    return ec.message();
}

tcp::endpoint endpoint_of(const SocketAddress& a) {
    if (a.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
        return {asio::ip::address_v6(b), a.port};
    }
    asio::ip::address_v4::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.begin() + 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
}


// Descriptors open in this process now.
std::size_t open_descriptors() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n > 0 ? n : 32;
}

// Room for client sockets under the descriptor limit once the daemon's own descriptors
// (those open now, the open-file cache, and headroom for files, children and one accept)
// are kept back: the table's cap and its socket limit.
std::shared_ptr<ConnectionTable> table_for_descriptors(std::size_t threads) {
    rlimit limit{};
    std::size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        soft = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        soft = max_connections * 2;
    std::size_t reserve = open_descriptors() + static_file_cache_budget + threads + descriptor_headroom;
    return std::make_shared<ConnectionTable>(connection_cap(soft, reserve), socket_room(soft, reserve));
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// One io_context per thread: each connection stays on the thread it was handed to, so no
// connection state is shared between threads and no strand is needed; the listener hands
// new connections to the threads in turn. Only the connection table is shared, behind
// its own lock.
struct HttpServer::Impl {
    Impl(Runtime& runtime, ServerOptions options) : options(options) {
        for (std::size_t i = 0; i < runtime.workers(); ++i) contexts.push_back(&runtime.context(i));
        acceptor.emplace(*contexts.front());
    }
    ~Impl() {
        if (spare >= 0) ::close(spare);
    }

    // With no descriptor left, a pending connection would make every accept fail at once
    // again: the spare descriptor is given up for a moment to take that connection and
    // close it. False when there is no spare to give.
    bool shed_pending() {
        if (spare < 0) spare = open_spare();
        if (spare < 0) return false;
        ::close(spare);
        int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) ::close(fd);
        spare = open_spare();
        return true;
    }

    // Accepts for as long as the process runs, handing each connection to the next thread.
    // Errors of one connection are skipped; out of descriptors, one line a second at most,
    // and the pending connection is shed so that the next accept waits for a new one; any
    // other error pauses a second.
    asio::awaitable<void> accept_loop(std::shared_ptr<const Router> router, std::shared_ptr<ConnectionTable> table) {
        asio::steady_timer pause(*contexts.front());
        std::optional<std::chrono::steady_clock::time_point> last_line;
        for (;;) {
            bool failed = false;
            try {
                co_await room_for_next(*table, *acceptor, table->cap());
                asio::io_context& target = *contexts[next++ % contexts.size()];
                auto [ec, socket] = co_await acceptor->async_accept(target, use_tuple);
                if (!ec) {
                    beast::error_code ignored;
                    socket.set_option(tcp::no_delay(true), ignored);
                    start_session(std::move(socket), table, router);
                } else if (!concerns_one_connection(ec)) {
                    auto now = std::chrono::steady_clock::now();
                    if (!last_line || now - *last_line >= std::chrono::seconds(1)) {
                        log::error("accept error: " + error_text(ec));
                        last_line = now;
                    }
                    bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
                    failed = !(out_of_descriptors && shed_pending());
                }
            } catch (...) {
                // Out of memory or the like: the listener must outlive it.
                failed = true;
            }
            if (failed) {
                pause.expires_after(std::chrono::seconds(1));
                co_await pause.async_wait(use_tuple);
            }
        }
    }

    const ServerOptions options;
    std::unique_ptr<Runtime> owned;  // when bind built the runtime itself; outlives the acceptor
    std::vector<asio::io_context*> contexts;
    std::optional<tcp::acceptor> acceptor;
    std::size_t next = 0;
    int spare = -1;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const SocketAddress& address, unsigned threads,
                                                                    ServerOptions options) {
    auto runtime = Runtime::build(threads);
    if (!runtime) return unexpected(std::move(runtime).error());
    auto server = bind(address, **runtime, options);
    if (server) (*server)->impl_->owned = std::move(*runtime);
    return server;
}

Expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const SocketAddress& address, Runtime& runtime,
                                                                    ServerOptions options) {
    auto impl = std::make_unique<Impl>(runtime, options);
    tcp::endpoint endpoint = endpoint_of(address);
    beast::error_code ec;
    impl->acceptor->open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor->bind(endpoint, ec);
    if (!ec) impl->acceptor->listen(1024, ec);
    if (ec) return unexpected(error_text(ec));
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

SocketAddress HttpServer::local_address() const {
    beast::error_code ec;
    tcp::endpoint ep = impl_->acceptor->local_endpoint(ec);
    SocketAddress out;
    out.port = ep.port();
    if (ep.address().is_v6()) {
        out.v6 = true;
        auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
    } else {
        auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
    }
    return out;
}

std::string HttpServer::serve(Router router_value) {
    auto router = std::make_shared<const Router>(std::move(router_value));
    Impl& impl = *impl_;
    impl.spare = open_spare();
    // A cap given by the caller is the socket limit too.
    auto table = impl.options.connection_cap ? std::make_shared<ConnectionTable>(*impl.options.connection_cap)
                                             : table_for_descriptors(impl.contexts.size());
    beast::error_code ignored;
    impl.acceptor->native_non_blocking(true, ignored);
    asio::co_spawn(*impl.contexts.front(), impl.accept_loop(router, table), asio::detached);

    auto run = [](asio::io_context& io) {
        auto work = asio::make_work_guard(io);
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                // A stray exception must not end a worker: the loop goes on.
            }
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < impl.contexts.size(); ++i) workers.emplace_back(run, std::ref(*impl.contexts[i]));
    run(*impl.contexts.front());
    for (auto& t : workers) t.join();
    return "the I/O loop stopped";
}

void serve_connected_socket(int fd, const Router& router) {
    asio::io_context io(1);
    beast::error_code ec;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto table = std::make_shared<ConnectionTable>(1);
    std::shared_ptr<const Router> borrowed(std::shared_ptr<const Router>(), &router);
    start_session(std::move(socket), table, borrowed);
    io.run();
}

}  // namespace zq::api
