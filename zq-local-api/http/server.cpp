#include "zq-local-api/http/server.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "zq-common/text.hpp"
#include "zq-common/log.hpp"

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

// Sends the response; false when the connection is no longer usable.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res, bool head_only, unsigned version,
                                     bool& keep_alive) {
    if (res.stream) {
        // Chunked on HTTP/1.1; HTTP/1.0 has no chunks, so the end of the body is the close.
        bool chunked = version != 10;
        if (!chunked) keep_alive = false;
        std::string head = response_head(res, version, keep_alive && !head_only, std::nullopt, chunked);
        if (head_only) {
            keep_alive = false;
            co_return co_await write_all(stream, buffers(asio::buffer(head)));
        }
        if (!co_await write_all(stream, buffers(asio::buffer(head)))) co_return false;
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
            stream.expires_never();
            // A stream's client sends nothing after its request: the socket turning readable
            // means it has gone, and the stream ends now rather than at its next write.
            auto next = co_await (res.stream() || stream.socket().async_wait(tcp::socket::wait_read, use_tuple));
            if (next.index() != 0) co_return false;
            std::optional<std::string> piece = std::move(std::get<0>(next));
            if (!piece) break;
            if (piece->empty()) continue;  // an empty chunk would end the body
            if (!chunked) {
                if (!co_await write_all(stream, buffers(asio::buffer(*piece)))) co_return false;
                continue;
            }
            std::string size_line = hex_size_line(piece->size());
            if (!co_await write_all(stream, buffers(asio::buffer(size_line),
                                             asio::buffer(*piece), asio::buffer("\r\n", 2))))
                co_return false;
        }
        if (chunked) co_return co_await write_all(stream, buffers(asio::buffer("0\r\n\r\n", 5)));
        co_return true;
    }

    if (res.file) {
        const std::uint64_t length = res.file->length();
        std::string head = response_head(res, version, keep_alive, length, false);
        if (head_only || length == 0) co_return co_await write_all(stream, buffers(asio::buffer(head)));
        co_return co_await send_file(stream, head, *res.file);
    }

    std::optional<std::uint64_t> length;
    if (!no_body_status(res.status)) length = res.body.size();
    std::string head = response_head(res, version, keep_alive, length, false);
    if (head_only || !length || res.body.empty()) co_return co_await write_all(stream, buffers(asio::buffer(head)));
    co_return co_await write_all(stream, buffers(asio::buffer(head), asio::buffer(res.body)));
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

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(header_limit);
            // Beast refuses an oversized Content-Length as the header ends, which would
            // answer 413 before 415: the limit is set once the content type is known.
            parser.body_limit(boost::none);
            stream.expires_after(header_timeout);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            if (ec) {
                // Garbage that is not HTTP gets a bare answer; a closed or idle peer gets none.
                if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                    ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    co_await write_raw(stream, ec == http::error::header_limit
                                                   ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                                     "content-length: 0\r\nconnection: close\r\n\r\n"
                                                   : "HTTP/1.1 400 Bad Request\r\n"
                                                     "content-length: 0\r\nconnection: close\r\n\r\n");
                }
                break;
            }
            auto& msg = parser.get();
            const unsigned version = msg.version();
            bool keep_alive = msg.keep_alive();

            Request req;
            req.method = method_of(msg.method());
            req.target = std::string(msg.target());
            req.path = req.target.substr(0, req.target.find('?'));
            req.headers.reserve(8);
            for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            bool body_unread = !parser.is_done();

            Response res;
            Router::Match match = router->find(req.method, req.path);
            if (match.route && match.route->body != BodyRule::none) {
                const Route& route = *match.route;
                std::optional<Response> refusal;
                if (!is_json_content_type(req.header("content-type"))) {
                    refusal = body_refusal::unsupported_media_type();
                } else if (auto length = parser.content_length(); length && *length > body_limit) {
                    refusal = body_refusal::payload_too_large();
                } else if (body_unread) {
                    parser.body_limit(body_limit);
                    if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue") && version == 11)
                        co_await write_raw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
                    stream.expires_after(body_timeout);
                    auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
                    if (body_ec == http::error::body_limit) {
                        refusal = body_refusal::payload_too_large();
                    } else if (body_ec) {
                        // A peer that went away or stalled cannot read an answer.
                        if (body_ec.category() != http::make_error_code(http::error::bad_target).category() ||
                            body_ec == http::error::partial_message)
                            break;
                        refusal = body_refusal::buffer_failed(body_ec.message());
                    } else {
                        body_unread = false;
                        req.body = std::move(msg.body());
                    }
                } else {
                    req.body = std::string();
                }
                if (refusal && route.body == BodyRule::json) {
                    res = std::move(*refusal);
                } else {
                    if (refusal) req.body.reset();  // an optional body that was refused is no body
                    res = co_await run_route(route, req);
                }
            } else if (match.route) {
                res = co_await run_route(*match.route, req);
            } else if (!match.allow.empty()) {
                res = Response::empty(405);
                res.headers.emplace_back("allow", std::move(match.allow));
            } else {
                res = router->fallback(req);
            }
            apply_security_headers(res);
            // A body left unread cannot be skipped safely: the connection ends with this answer.
            if (body_unread) keep_alive = false;
            if (!co_await write_response(stream, res, req.method == Method::head, version, keep_alive)) break;
            if (!keep_alive) break;
        }
    } catch (...) {
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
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

}  // namespace

// One io_context per thread: each connection stays on the thread that accepted it for,
// so no connection state is shared between threads and no strand is needed; the
// listener hands new connections to the threads in turn.
struct HttpServer::Impl {
    explicit Impl(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
        acceptor.emplace(*contexts.front());
    }
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::optional<tcp::acceptor> acceptor;
    std::size_t next = 0;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const SocketAddress& address, unsigned threads) {
    auto impl = std::make_unique<Impl>(threads == 0 ? 1 : threads);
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
    asio::co_spawn(
        *impl.contexts.front(),
        [&impl, router]() -> asio::awaitable<void> {
            asio::steady_timer pause(*impl.contexts.front());
            for (;;) {
                bool failed = false;
                try {
                    asio::io_context& target = *impl.contexts[impl.next++ % impl.contexts.size()];
                    auto [ec, socket] = co_await impl.acceptor->async_accept(target, use_tuple);
                    if (ec) {
                        if (concerns_one_connection(ec)) continue;
                        log::error("accept error: " + error_text(ec));
                        failed = true;
                    } else {
                        beast::error_code ignored;
                        socket.set_option(tcp::no_delay(true), ignored);
                        auto executor = socket.get_executor();
                        asio::co_spawn(executor, session(std::move(socket), router), asio::detached);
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
        },
        asio::detached);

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

}  // namespace zq::api
