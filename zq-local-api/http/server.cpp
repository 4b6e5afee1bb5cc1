// The session of one connection: its requests read, framed and dispatched in turn, each
// answer written before the next head is read. While a handler runs, the client is
// watched, so that one that has gone is dropped; one that has only ended its input is
// answered all the same.
#include "zq-local-api/http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "detail/connection.hpp"
#include "detail/response_writer.hpp"
#include "detail/session.hpp"
#include "zq-common/unique_fd.hpp"
#include "zq-local-api/http/async_turns.hpp"
#include "zq-local-api/http/client_presence.hpp"
#include "zq-local-api/http/request_framing.hpp"

namespace zq::api {

using namespace detail;
namespace http = boost::beast::http;

namespace {

// A stalled client holds only its own connection: every read and write has a deadline.
constexpr auto header_timeout = std::chrono::seconds(30);
constexpr auto body_timeout = std::chrono::seconds(30);
constexpr std::size_t header_limit = 16 * 1024;
constexpr std::size_t chunk_extension_limit = 4 * 1024;
// Input still arriving after a closing answer is read and dropped this long at most.
constexpr auto drain_time = std::chrono::seconds(2);
constexpr std::size_t drain_limit = 1024 * 1024;
// Bodies that have all arrived are read whole at once and held until their handlers take
// them: this many at a time at most, so that requests coming faster than the handlers
// start wait with their bodies still in the kernel (64 of 64 KiB: 4 MiB).
constexpr std::size_t bodies_held_at_once = 64;

const AsyncTurn& body_turns() {
    static const AsyncTurn turns(bodies_held_at_once);
    return turns;
}

Method method_of(http::verb verb) {
    switch (verb) {
    case http::verb::get: return Method::get;
    case http::verb::head: return Method::head;
    case http::verb::put: return Method::put;
    case http::verb::post: return Method::post;
    default: return Method::other;
    }
}

// `body_turn` goes as the handler starts, which takes the body in its first step.
asio::awaitable<Response> run_route(const Route& route, Request& req, std::optional<AsyncTurn::Held> body_turn) {
    body_turn.reset();
    try {
        // A handler with side effects runs to its end, whether or not its client stays.
        if (!route.cancellable)
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
        co_return co_await route.invoke(req);
    } catch (...) {
        // Nothing a handler throws may take the connection, let alone the daemon, down.
        co_return ApiError::internal("internal server error").to_response();
    }
}

// Answers of the HTTP layer itself, for requests that never reach the router.
constexpr std::string_view bare_400 = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view bare_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view bare_501 = "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

bool is_http_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

using RequestParser = http::request_parser<http::string_body>;

enum class Head { ready, ended, refused };

// The next request head, parsed as it arrives. A head that does not parse, or that folds
// a line, gets a bare answer (refused); a peer that closed or went quiet gets
// none (ended).
asio::awaitable<Head> read_head(Connection& conn, RequestParser& parser) {
    parser.header_limit(header_limit);
    // Beast refuses an oversized Content-Length as the header ends, which would
    // answer 413 before 415: the limit is set once the content type is known.
    parser.body_limit(boost::none);
    conn.stream.expires_after(header_timeout);
    // The parser unfolds folded lines, so they are looked for in the bytes before it.
    FoldScan folds;
    beast::error_code ec;
    for (;;) {
        if (conn.buffer.size() > 0) {
            std::string_view input(static_cast<const char*>(conn.buffer.data().data()), conn.buffer.size());
            if (folds.folded(input)) {
                co_await write_raw(conn, bare_400);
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
        if (conn.input_ended) co_return Head::ended;
        auto [read_ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(room), use_tuple);
        conn.buffer.commit(n);
        if (read_ec) co_return Head::ended;  // closed, reset, or quiet past the deadline
    }
    if (!ec) co_return Head::ready;
    bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
    co_await write_raw(conn, too_large ? bare_431 : bare_400);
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

// Takes what the client has sent already, without a pass of the event loop for each read:
// a body that has all arrived is read whole at once. Read in turns with every other
// connection's, a flood of bodies would all be held half-read together. would_block: the
// rest is still on its way.
beast::error_code read_sent(Connection& conn, RequestParser& parser) {
    beast::error_code ec;
    tcp::socket& socket = conn.stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) http::read(socket, conn.buffer, parser, ec);
    return ec;
}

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
        // The parser lets a bare line feed through in a quoted value; a front end that ends
        // the line there would read the chunks that follow otherwise.
        if (extensions.find('\n') != std::string_view::npos) {
            ec = http::error::bad_chunk;
            return;
        }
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
        co_await write_raw(conn, "HTTP/1.1 100 Continue\r\n\r\n");
    // It waits for its turn with no more than its head, and may be given up meanwhile.
    std::optional<AsyncTurn::Held> turn = body_turns().try_take();
    if (!turn) {
        using namespace asio::experimental::awaitable_operators;
        auto taken =
            co_await (body_turns().take() || conn.stream.socket().async_wait(tcp::socket::wait_error, use_tuple));
        if (taken.index() != 0) co_return Outcome::peer_gone();
        turn.emplace(std::move(std::get<0>(taken)));
    }
    beast::error_code ec = read_sent(conn, parser);
    if (ec == asio::error::would_block) {
        // A body still on its way holds no turn: a slow sender holds its own place only.
        turn.reset();
        conn.stream.expires_after(body_timeout);
        auto [read_ec, n] = co_await http::async_read(conn.stream, conn.buffer, parser, use_tuple);
        ec = read_ec;
    }
    if (!conn.slot->busy()) co_return Outcome::peer_gone();
    if (ec == http::error::body_limit) co_return Outcome::refused(body_refusal::payload_too_large());
    if (ec) {
        if (!is_http_error(ec) || ec == http::error::partial_message) co_return Outcome::peer_gone();
        co_return Outcome::refused(body_refusal::buffer_failed(extensions_over ? extensions_too_long : ec.message()));
    }
    req.body = std::move(parser.get().body());
    if (turn) conn.body_turn.emplace(std::move(*turn));
    co_return Outcome{};
}

// Closes the socket of a client that has gone and frees its place (unless too many
// handlers run on without their clients), while its handler may still run: the session
// finds the socket closed when it comes to write. A handler that waits for the client is
// told.
void depart(Connection& conn, ClientPresence& presence) {
    beast::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn.stream.socket().close(ignored);
    // Nothing more is read: the handler's run is all the connection still holds.
    conn.buffer.clear();
    conn.buffer.shrink_to_fit();
    conn.slot->depart();
    presence.depart();
}

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// Whether the client has ended its input already, without waiting: what it sent after
// its request is kept as the start of the next one.
bool input_ended_now(Connection& conn) {
    std::array<char, 1024> peeked;
    const std::size_t room = std::min(peeked.size(), beast::read_size(conn.buffer, 65536));
    if (room == 0) return false;
    const ssize_t n = ::recv(conn.stream.socket().native_handle(), peeked.data(), room, MSG_DONTWAIT);
    if (n > 0) conn.buffer.commit(asio::buffer_copy(conn.buffer.prepare(n), asio::buffer(peeked.data(), n)));
    return n == 0;
}

// Watches the client while its handler runs, until the handler is done (which cancels
// this) or the client has gone: its socket failed, or it was given up (its socket closed).
// Then it departs. An end of its input is no departure but for a route that says so: the
// client may still read, and is answered when the handler ends. What it sends meanwhile is
// kept as the start of its next request, up to the buffer's bound; once that is full, it
// is looked at again only after its answer.
asio::awaitable<void> watch_client(Connection& conn, const Route& route, ClientPresence& presence) {
    // A handler done before this began: no wait below would see it.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    beast::error_code ec;
    if (conn.input_ended) {
        ec = asio::error::eof;
    } else {
        std::size_t room = beast::read_size(conn.buffer, 65536);
        while (!ec && room > 0) {
            auto [read_ec, n] =
                co_await conn.stream.socket().async_read_some(conn.buffer.prepare(room), use_tuple);
            conn.buffer.commit(n);
            ec = read_ec;
            room = beast::read_size(conn.buffer, 65536);
        }
        if (cancelled(co_await asio::this_coro::cancellation_state)) {
            // The handler was done first, but the end of the stream has been read here: the
            // socket will not report it again, so the session must not wait for it.
            if (ec && ec != asio::error::operation_aborted) conn.input_ended = true;
            co_return;
        }
        if (ec == asio::error::eof) {
            conn.input_ended = true;
            if (!route.gone_at_end_of_input) conn.slot->input_ended();
        }
    }
    if (!ec || (ec == asio::error::eof && !route.gone_at_end_of_input)) {
        // Only a failure of the socket, or its close when the connection is given up, ends
        // this wait before the handler does.
        co_await conn.stream.socket().async_wait(tcp::socket::wait_error, use_tuple);
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
    depart(conn, presence);
}

// The route's answer, or none when its client went away first: a cancellable handler is
// cut then, any other finishes with nobody to answer. Meanwhile the connection is parked,
// and may be given up at the cap like a waiting one.
asio::awaitable<std::optional<Response>> run_watched(const Route& route, Request& req, Connection& conn) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<AsyncTurn::Held> body_turn;
    if (conn.body_turn) body_turn.emplace(std::move(*conn.body_turn));
    conn.body_turn.reset();
    if (!route.waits) co_return co_await run_route(route, req, std::move(body_turn));  // answered at once
    // A kept-alive connection's request arrived as it was read; a first one, as the
    // connection was accepted (the listener takes them in the order they came).
    auto presence = std::make_shared<ClientPresence>(conn.first_request ? conn.waited_since : conn.slot->now());
    req.presence = presence;
    // A wait of its handler keeps no buffer of the size its request needed.
    if (conn.buffer.size() == 0) conn.buffer.shrink_to_fit();
    conn.slot->parked(presence);
    // A client that sent its request and ended its input at once is known as one before its
    // handler runs, and may make room as one from then on.
    if (input_ended_now(conn)) {
        conn.input_ended = true;
        if (!route.gone_at_end_of_input) conn.slot->input_ended();
    }
    auto done = co_await (run_route(route, req, std::move(body_turn)) || watch_client(conn, route, *presence));
    if (done.index() != 0 || !conn.slot->busy() || presence->gone()) co_return std::nullopt;
    co_return std::move(std::get<0>(done));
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
            auto answer = co_await run_watched(*match.route, req, conn);
            if (!answer) co_return Outcome::peer_gone();
            out.response = std::move(*answer);
        }
    } else if (match.route) {
        auto answer = co_await run_watched(*match.route, req, conn);
        if (!answer) co_return Outcome::peer_gone();
        out.response = std::move(*answer);
    } else if (!match.allow.empty()) {
        out.response = Response::empty(405);
        out.response.headers.emplace_back("allow", std::move(match.allow));
    } else {
        // A static file is looked up and opened here: a stat and an open of a cached page
        // take microseconds, less than the hand-off to the pool and back. Only regular
        // files are opened, and without blocking, so a FIFO or device cannot hold the thread.
        out.response = router.fallback(req);
    }
    apply_security_headers(out.response);
    co_return out;
}

// How a connection ends: quietly (the peer left, went quiet, or everything it sent was
// read), or with input that may still be arriving after the answer.
enum class Ending { quiet, unread_input };

asio::awaitable<Ending> serve_connection(Connection& conn, const Router& router) {
    ConnectionSlot& slot = *conn.slot;
    for (conn.first_request = true;; conn.first_request = false) {
        conn.waited_since = slot.waiting();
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
            co_await write_raw(conn, refusal == 501 ? bare_501 : bare_400);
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
        if (!co_await write_response(conn, res, head_only, version, keep_alive)) co_return Ending::quiet;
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
    while (!conn.input_ended && total < drain_limit) {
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

}  // namespace

namespace detail {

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
                // A handler that runs on counts as departed; its watch tells it.
                if (c->slot) c->slot->depart();
            }
        });
    };
    auto entry = table->admit(close);
    if (!entry) return;
    conn->slot.emplace(table, std::move(entry));
    asio::co_spawn(executor, session(std::move(conn), router), asio::detached);
}

}  // namespace detail

void serve_connected_socket(int fd, const Router& router) {
    asio::io_context io(1);
    common::UniqueFd owned(fd);
    beast::error_code ec;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), owned.get(), ec);
    if (ec) return;
    owned.release();  // the socket holds it now
    auto table = std::make_shared<ConnectionTable>(1);
    std::shared_ptr<const Router> borrowed(std::shared_ptr<const Router>(), &router);
    start_session(std::move(socket), table, borrowed);
    io.run();
}

}  // namespace zq::api
