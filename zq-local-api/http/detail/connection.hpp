#pragma once
// One client connection as the session, the response writers and the listener share it.
// Internal to the HTTP library.

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "zq-local-api/http/async_turn.hpp"
#include "zq-local-api/http/connection_table.hpp"

namespace zq::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A stalled client holds only its own connection: every read and write has a deadline. An
// answer's is the time in which no byte has left its socket's send queue.
inline constexpr auto write_timeout = std::chrono::seconds(30);
// Unparsed bytes one connection may hold; above the head limit so that an oversized head
// is answered 431.
inline constexpr std::size_t read_buffer_limit = 20 * 1024;

// Nothing unparsed is kept beyond `read_buffer_limit`: a head, one chunk-size line with
// its extensions, or one block of trailers must fit in it.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)), buffer(read_buffer_limit) {}
    // Declared first, so it leaves the table last: a connection counts against the cap
    // until its socket is closed.
    std::optional<ConnectionSlot> slot;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // The client ended its stream (or failed) while its answer was being made: what the
    // buffer holds is all it sent, and no read may wait for more.
    bool input_ended = false;
    // Since when the connection has waited for its current request, in the table's time (its
    // accept, for its first), and whether that is its first.
    std::chrono::steady_clock::time_point waited_since{};
    bool first_request = true;
    // The turn to hold a body read whole, until the request's handler takes the body.
    std::optional<AsyncTurn::Held> body_turn;
};

}  // namespace zq::api::detail
