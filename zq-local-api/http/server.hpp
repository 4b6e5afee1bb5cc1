#pragma once
// The HTTP/1.1 server: one listener, one coroutine per connection on a multi-threaded
// io_context. Beast and Asio stay inside the library's sources (server.cpp, listener.cpp,
// response_writer.cpp).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zq-common/expected.hpp"
#include "zq-local-api/http/connection_table.hpp"
#include "zq-local-api/http/router.hpp"
#include "zq-local-api/http/runtime.hpp"
#include "zq-local-api/http/socket_address.hpp"

namespace zq::api {

struct ServerOptions {
    // The most client connections held at once, and the most sockets open, those of
    // connections given up but not yet closed included. None: the room under the
    // descriptor limit when serving starts, which is what the daemon uses.
    std::optional<std::size_t> connection_cap;
    // The time in which waits, stalls and send deadlines are measured; none: the steady
    // clock. Tests set it.
    ConnectionTable::Clock clock;
};

class HttpServer {
public:
    // Binds and listens on the runtime's workers, which must outlive the server; the error
    // is the operating system's text.
    static Expected<std::unique_ptr<HttpServer>, std::string> bind(const SocketAddress& address, Runtime& runtime,
                                                                   ServerOptions options = {});
    // The same on a runtime of its own with `threads` workers.
    static Expected<std::unique_ptr<HttpServer>, std::string> bind(const SocketAddress& address, unsigned threads,
                                                                   ServerOptions options = {});
    ~HttpServer();

    // The address actually bound (port 0 becomes the chosen port).
    SocketAddress local_address() const;
    // Serves until the process ends; returns only on a server I/O error, with its text.
    std::string serve(Router router);

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Serves one connected stream socket on the calling thread until its connection ends, as
// the listener's connections are served. Takes ownership of `fd`. For the fuzz target.
void serve_connected_socket(int fd, const Router& router);

}  // namespace zq::api
