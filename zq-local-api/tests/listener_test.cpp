// The listener's connection cap, with a cap given to it, and the descriptors it leaves to
// running children, however many they take while a connection waits to be accepted.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/daemon.hpp"
#include "tests/support/wait.hpp"
#include "zq-common/spawn.hpp"
#include "zq-local-api/http/router.hpp"
#include "zq-local-api/http/server.hpp"
#include "zq-local-api/http/socket_address.hpp"

namespace zq::api {
namespace {

// The server's sockets of connections on `port` that this process holds open (both ends
// of a loopback connection made here are in this process; the server's have `port` as
// their local port). The listening socket is not counted.
std::size_t server_sockets(int port) {
    std::set<std::string> inodes;
    if (FILE* f = std::fopen("/proc/net/tcp", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            char local[128], state[8];
            unsigned long inode = 0;
            if (std::sscanf(line, " %*s %127s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) != 3) continue;
            const char* colon = std::strrchr(local, ':');
            if (colon && std::strtol(colon + 1, nullptr, 16) == port && std::strcmp(state, "0A") != 0 && inode != 0)
                inodes.insert("socket:[" + std::to_string(inode) + "]");
        }
        std::fclose(f);
    }
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        n += inodes.count(std::filesystem::read_symlink(it->path(), link_ec).string());
    }
    return n;
}

// A route that holds its I/O thread until released, at the latest when this goes, and
// /healthz beside it.
struct ThreadHold {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};

    ~ThreadHold() { end(); }
    void end() {
        try {
            release.set_value();
        } catch (...) {
        }
    }
    Router router() {
        Router router;
        router.add(Method::get, "/healthz", [](const Request&) -> Reply { return Response::empty(204); });
        router.add(Method::get, "/hold", [released = released, &holding = holding](const Request&) -> Reply {
            holding = true;
            released.wait();  // holds its I/O thread
            return Response::empty(204);
        });
        return router;
    }
};

// Serves `router` with a given cap on `threads` I/O threads, until the program ends; the port.
int serve_with_cap(Router router, unsigned threads, std::size_t cap) {
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    auto bound = HttpServer::bind(loopback, threads, ServerOptions{.connection_cap = cap});
    if (!bound) throw std::runtime_error(bound.error());
    const int port = (*bound)->local_address().port;
    std::thread([server = std::move(*bound), router = std::move(router)]() mutable {
        server->serve(std::move(router));
    }).detach();
    return port;
}

// A connection given up to make room counts until its socket is closed, which happens on
// its own I/O thread. With that thread held up by a handler, accepting waits: the server
// never holds more sockets than its cap and the one being accepted, and the descriptors
// kept for the daemon's own files stay free.
TEST(HttpServerCap, SocketsGivenUpCountUntilTheirThreadClosesThem) {
    ThreadHold hold;
    constexpr std::size_t cap = 4;
    const int port = serve_with_cap(hold.router(), 2, cap);

    // Connections go to the two threads in turn: the first to the accepting thread, the
    // second to the other, which the handler then holds.
    zq::test::HttpConnection first(port);
    ASSERT_EQ(first.request("GET", "/healthz").status, 204);
    zq::test::HttpConnection held(port);
    held.send_request("GET", "/hold");
    ASSERT_TRUE(zq::test::eventually([&] { return hold.holding.load(); }));

    // Idle connections beyond the cap: every second one is given to the held thread.
    std::vector<std::unique_ptr<zq::test::HttpConnection>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<zq::test::HttpConnection>(port));
    EXPECT_FALSE(zq::test::eventually([&] { return server_sockets(port) > cap + 1; }, std::chrono::seconds(2)))
        << server_sockets(port) << " sockets";

    hold.end();
    EXPECT_EQ(held.read_response().status, 204);
    EXPECT_TRUE(zq::test::eventually([&] {
        try {
            return zq::test::http_get(port, "/healthz").status == 204;
        } catch (const std::exception&) {
            return false;
        }
    }));
    EXPECT_LE(server_sockets(port), cap + 1);
}

// Descriptors that children's waits hold count against the socket limit: while they are
// held, accepting waits, and it goes on as soon as they are given back.
TEST(HttpServerCap, AcceptingLeavesRoomForTheDescriptorsChildrenHold) {
    Router router;
    router.add(Method::get, "/healthz", [](const Request&) -> Reply { return Response::empty(204); });
    constexpr std::size_t cap = 4;
    common::HeldChildDescriptors children(cap - 1);
    const int port = serve_with_cap(std::move(router), 1, cap);

    // One socket and the children's descriptors fill the room; the next accept waits until
    // the idle connections have made room for it, so it never takes the children's
    // descriptors, and it is served while the children still hold them.
    zq::test::HttpConnection first(port);
    ASSERT_EQ(first.request("GET", "/healthz").status, 204);
    zq::test::HttpConnection second(port);
    ASSERT_EQ(second.request("GET", "/healthz").status, 204);
    zq::test::HttpConnection third(port);
    const auto asked = std::chrono::steady_clock::now();
    third.send_request("GET", "/healthz");
    EXPECT_EQ(third.read_response().status, 204);
    // Well before the idle ones' own 30 s deadline would have freed their places.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    EXPECT_FALSE(zq::test::eventually([&] { return server_sockets(port) > 2; }, std::chrono::seconds(2)))
        << server_sockets(port) << " sockets";
    children.release();
}

// Children that take more descriptors while a connection waits to be accepted: the places
// made for it and for the descriptors the children held then are not enough, and more are
// made, rather than the connection waiting for a child to end or a connection to leave of
// itself (the idle ones' 30 s deadline).
TEST(HttpServerCap, AConnectionInLineGetsInWhenChildrenTakeMoreDescriptorsMeanwhile) {
    ThreadHold hold;
    Router router = hold.router();
    router.add(Method::get, "/stream", [](const Request&) -> Reply {
        Response res = Response::empty(200);
        res.stream = []() -> boost::asio::awaitable<std::optional<std::string>> {
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                            boost::asio::steady_timer::time_point::max());
            co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return std::nullopt;
        };
        return res;
    });
    constexpr std::size_t cap = 16;  // a stream budget of 8
    const int port = serve_with_cap(std::move(router), 2, cap);

    // Connections go to the two threads in turn, the first to the accepting one: there,
    // event streams within their budget; the other thread is held by a handler, so its
    // idle connections, once given up, cannot close until it is released.
    std::vector<std::unique_ptr<zq::test::HttpConnection>> held;
    for (std::size_t i = 0; i < cap; ++i) {
        held.push_back(std::make_unique<zq::test::HttpConnection>(port));
        if (i % 2 == 0) {
            held.back()->send_request("GET", "/stream");
            ASSERT_EQ(held.back()->read_response(true).status, 200);
        } else if (i == 1) {
            held.back()->send_request("GET", "/hold");
            ASSERT_TRUE(zq::test::eventually([&] { return hold.holding.load(); }));
        }
    }
    ASSERT_TRUE(zq::test::eventually([&] { return server_sockets(port) == cap; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the next accept waits

    common::HeldChildDescriptors children(1);
    // Taken at once: one of the held thread's idle connections gives way, and is closing.
    zq::test::HttpConnection first(port);
    ASSERT_EQ(first.request("GET", "/healthz").status, 204);
    // Now accepting waits; places are made for this one and the children's descriptor.
    zq::test::HttpConnection next(port);
    next.send_request("GET", "/healthz");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    children.add(2);
    const auto asked = std::chrono::steady_clock::now();
    hold.end();
    int status = 0;
    try {
        status = next.read_response().status;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(status, 204);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    EXPECT_EQ(held[1]->read_response().status, 204);
    children.release();
}

}  // namespace
}  // namespace zq::api
