// The listener's connection cap, with a cap given to it, and the descriptors it leaves to
// running children.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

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

// A connection given up to make room counts until its socket is closed, which happens on
// its own I/O thread. With that thread held up by a handler, accepting waits: the server
// never holds more sockets than its cap and the one being accepted, and the descriptors
// kept for the daemon's own files stay free.
TEST(HttpServerCap, SocketsGivenUpCountUntilTheirThreadClosesThem) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (...) {
            }
        }
    } release_at_end{release};
    std::atomic<bool> holding{false};
    Router router;
    router.add(Method::get, "/healthz", [](const Request&) -> Reply { return Response::empty(204); });
    router.add(Method::get, "/hold", [released, &holding](const Request&) -> Reply {
        holding = true;
        released.wait();  // holds its I/O thread
        return Response::empty(204);
    });
    constexpr std::size_t cap = 4;
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    auto bound = HttpServer::bind(loopback, 2, ServerOptions{.connection_cap = cap});
    ASSERT_TRUE(bound) << bound.error();
    const int port = (*bound)->local_address().port;
    std::thread([server = std::move(*bound), router = std::move(router)]() mutable {
        server->serve(std::move(router));
    }).detach();

    // Connections go to the two threads in turn: the first to the accepting thread, the
    // second to the other, which the handler then holds.
    zq::test::HttpConnection first(port);
    ASSERT_EQ(first.request("GET", "/healthz").status, 204);
    zq::test::HttpConnection held(port);
    held.send_request("GET", "/hold");
    ASSERT_TRUE(zq::test::eventually([&] { return holding.load(); }));

    // Idle connections beyond the cap: every second one is given to the held thread.
    std::vector<std::unique_ptr<zq::test::HttpConnection>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<zq::test::HttpConnection>(port));
    EXPECT_FALSE(zq::test::eventually([&] { return server_sockets(port) > cap + 1; }, std::chrono::seconds(2)))
        << server_sockets(port) << " sockets";

    release.set_value();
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
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    auto bound = HttpServer::bind(loopback, 1, ServerOptions{.connection_cap = cap});
    ASSERT_TRUE(bound) << bound.error();
    const int port = (*bound)->local_address().port;
    common::HeldChildDescriptors children(cap - 1);
    std::thread([server = std::move(*bound), router = std::move(router)]() mutable {
        server->serve(std::move(router));
    }).detach();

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

}  // namespace
}  // namespace zq::api
