#pragma once
// A router served in-process on a loopback port (port 0, so nothing is reused), for tests
// that must set what the daemon never does: the routes' options, the file-call hooks, a
// single I/O thread. Only for test programs that link the daemon's libraries. The server
// runs until the test program ends.
//
//     int port = zq::test::serve_in_process(route_table(service, options), 1);

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "zq-local-api/http/router.hpp"
#include "zq-local-api/http/server.hpp"

namespace zq::test {

// Serves `router` on a runtime of `workers` I/O threads (and its blocking pool); the port.
inline int serve_in_process(zq::api::Router router, unsigned workers, zq::api::ServerOptions options = {}) {
    zq::api::SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    auto server = zq::api::HttpServer::bind(loopback, workers, std::move(options));
    if (!server) throw std::runtime_error(server.error());
    const int port = (*server)->local_address().port;
    std::thread([server = std::move(*server), router = std::move(router)]() mutable {
        server->serve(std::move(router));
    }).detach();
    return port;
}

}  // namespace zq::test
