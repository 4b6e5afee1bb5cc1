// Any bytes from a client, through the real connection code over a socket pair: heads,
// framing, chunked bodies, pipelining and the answers. The connection always ends (the
// client side closes after its bytes) and nothing crashes or hangs.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "zq-local-api/http/router.hpp"
#include "zq-local-api/http/server.hpp"

namespace {

using namespace zq::api;

struct Probe {
    std::string name;
    std::optional<bool> flag;

    static constexpr std::string_view json_name = "Probe";
    static constexpr auto json_fields() {
        return std::tuple{zq::json::required("name", &Probe::name), zq::json::optional("flag", &Probe::flag)};
    }
};

// One route of each kind the daemon has: no body, a JSON body, an optional JSON body, a
// streamed answer.
Router fuzz_router() {
    Router r;
    r.add(Method::get, "/healthz", [](const Request&) -> Reply { return Response::empty(204); });
    r.add_json<Probe>(Method::put, "/probe", [](const Request&, Probe p) -> Reply {
        return Response::text(200, p.name);
    });
    r.add_optional_json<Probe>(Method::post, "/optional", [](const Request&, std::optional<Probe> p) -> Reply {
        return Response::text(200, p ? p->name : "none");
    });
    r.add(Method::get, "/stream", [](const Request&) -> Reply {
        auto left = std::make_shared<int>(2);
        Response res = Response::empty(200);
        res.stream = [left]() -> boost::asio::awaitable<std::optional<std::string>> {
            if ((*left)-- == 0) co_return std::nullopt;
            co_return std::string("data: x\n\n");
        };
        return res;
    });
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Router router = fuzz_router();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // The client sends its bytes while reading the answers (so neither side waits on a full
    // buffer), closes its sending side, and reads to the end.
    std::thread client([fd = fds[1], data, size] {
        std::size_t off = 0;
        bool open_for_send = true;
        char buf[16384];
        for (;;) {
            if (open_for_send && off == size) {
                ::shutdown(fd, SHUT_WR);
                open_for_send = false;
            }
            pollfd p{fd, static_cast<short>(POLLIN | (open_for_send ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, -1) < 0) break;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            }
            if (open_for_send && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) open_for_send = false;
                if (n > 0) off += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    });
    serve_connected_socket(fds[0], router);
    client.join();
    return 0;
}
