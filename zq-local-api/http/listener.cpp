// The listener: accepting within the connection cap and the descriptor budget, and
// binding and serving on the runtime's I/O threads.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "detail/connection.hpp"
#include "detail/session.hpp"
#include "zq-common/log.hpp"
#include "zq-common/spawn.hpp"
#include "zq-common/text.hpp"
#include "zq-common/unique_fd.hpp"
#include "zq-local-api/http/connection_table.hpp"
#include "zq-local-api/http/server.hpp"
#include "zq-local-api/http/static_files.hpp"

namespace zq::api {

using namespace detail;

namespace {

// Descriptors kept free beyond those the daemon holds when it starts serving.
constexpr std::size_t descriptor_headroom = 64;

// Connections the kernel has set up and holds for accepting: a listening socket's
// accept queue.
std::size_t connections_to_accept(tcp::acceptor& acceptor) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_unacked;
}

// While connections wait to be accepted and there is no room, places are made for them
// again this often: one that could not make room before may be able to now, and nothing
// else need wake the listener when it can.
constexpr auto room_retry = std::chrono::milliseconds(250);

// Returns once the sockets open, and the descriptors that running children hold, are
// within the table's socket limit. A connection given up to make room counts until its
// socket is closed on its own thread, so at the limit the next accept waits for that, and
// the sockets never pass it by more than the one being accepted; a child's pipes and
// pidfd are waited for in the same way, so that accepting never takes what a child's
// wait needs.
// For connections waiting to be accepted, places are made at once (up to
// `most_closing` closing together), so that a thread slow to close one socket holds up
// no one: the next place comes from whichever closes first. They are made again at each
// wake-up and every `room_retry` until there is room, as children may take more
// descriptors meanwhile.
asio::awaitable<void> room_for_next(ConnectionTable& table, tcp::acceptor& acceptor, std::size_t most_closing) {
    using namespace asio::experimental::awaitable_operators;
    // Only accepting adds to the table.
    auto fits = [&] { return table.size() + common::child_descriptors_held() <= table.socket_limit(); };
    if (fits()) co_return;
    auto executor = co_await asio::this_coro::executor;
    // Shared with the callbacks, which may still run after an exception (out of memory)
    // has ended this coroutine; the timer goes with the coroutine. Both run on this
    // executor, so a callback's post never meets a timer being dropped.
    struct Wake {
        std::optional<asio::steady_timer> signal;
        bool woken = false;
    };
    auto wake = std::make_shared<Wake>();
    asio::steady_timer& signal = wake->signal.emplace(executor, asio::steady_timer::time_point::max());
    struct DropTimer {
        Wake& wake;
        ~DropTimer() {
            // No child's release may post to an executor that could be gone later.
            common::when_child_descriptors_released({});
            wake.signal.reset();
        }
    } drop_timer{*wake};
    auto rouse = [wake, executor] {
        asio::post(executor, [wake] {
            wake->woken = true;
            if (wake->signal) wake->signal->cancel();
        });
    };
    bool arriving = false;
    for (;;) {
        wake->woken = false;
        std::size_t held = common::child_descriptors_held();
        common::when_child_descriptors_released(rouse);
        table.when_sockets_within_limit(rouse, held);
        // What was released before the hook was set is seen here.
        if (fits()) co_return;
        if (arriving) {
            // Children's descriptors count like arriving connections: at the cap, the
            // connections in line make room for both, or nothing new would get in while a
            // child runs. The acceptor was readable: one at least is in line.
            std::size_t waiting = std::max<std::size_t>(connections_to_accept(acceptor), 1);
            table.make_room_ahead(waiting + common::child_descriptors_held(), most_closing);
        }
        while (!wake->woken) {
            if (arriving) {
                signal.expires_after(room_retry);
                co_await signal.async_wait(use_tuple);
                break;
            }
            signal.expires_at(asio::steady_timer::time_point::max());
            auto woke =
                co_await (signal.async_wait(use_tuple) || acceptor.async_wait(tcp::acceptor::wait_read, use_tuple));
            if (woke.index() == 1 && !wake->woken) {
                arriving = true;
                break;
            }
        }
        if (fits()) co_return;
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
std::shared_ptr<ConnectionTable> table_for_descriptors(std::size_t threads, ConnectionTable::Clock clock) {
    rlimit limit{};
    std::size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        soft = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        soft = max_connections * 2;
    std::size_t reserve = open_descriptors() + static_file_cache_budget + threads + descriptor_headroom;
    return std::make_shared<ConnectionTable>(connection_cap(soft, reserve), socket_room(soft, reserve),
                                             std::move(clock));
}

common::UniqueFd open_spare() { return common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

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

    // With no descriptor left, a pending connection would make every accept fail at once
    // again: the spare descriptor is given up for a moment to take that connection and
    // close it. False when there is no spare to give.
    bool shed_pending() {
        if (!spare.ok()) spare = open_spare();
        if (!spare.ok()) return false;
        spare.reset();
        common::UniqueFd pending(::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        pending.reset();  // closed at once: that is the shedding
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
    common::UniqueFd spare;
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
    auto table = impl.options.connection_cap
                     ? std::make_shared<ConnectionTable>(*impl.options.connection_cap, 0, impl.options.clock)
                     : table_for_descriptors(impl.contexts.size(), impl.options.clock);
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

}  // namespace zq::api
