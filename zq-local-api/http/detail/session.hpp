#pragma once
// The session of one connection, as the listener starts it. Internal to the HTTP library.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "zq-local-api/http/connection_table.hpp"
#include "zq-local-api/http/router.hpp"

namespace zq::api::detail {

// Takes a new connection into the table, in the order of accepting, and starts serving it
// on its own thread; at the cap with nothing to give up, it is closed at once.
void start_session(boost::asio::ip::tcp::socket socket, const std::shared_ptr<ConnectionTable>& table,
                   const std::shared_ptr<const Router>& router);

}  // namespace zq::api::detail
