#pragma once
// Writing a response out: a plain body, a file sent from the page cache, or an event
// stream. Each wait for socket room has a deadline, counted from the last byte that left
// the socket's send queue, and is marked in the connection's slot, so that a reader that
// stalls the answer can be given up at the cap. Internal to the HTTP library.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection.hpp"
#include "zq-local-api/http/http.hpp"

namespace zq::api::detail {

// Whether the connection may stay open after `res`, given what the client asked for: an
// event stream keeps it only on HTTP/1.1 and only when its body is sent.
bool keeps_alive(const Response& res, bool head_only, unsigned version, bool asked);

// Sends the response, announcing the connection's end unless `keep_alive`; false when the
// connection is no longer usable.
asio::awaitable<bool> write_response(Connection& conn, Response& res, bool head_only, unsigned version,
                                     bool keep_alive);

// Bytes of the HTTP layer's own, such as a bare refusal; errors are the close's to find.
asio::awaitable<void> write_raw(Connection& conn, std::string_view bytes);

}  // namespace zq::api::detail
