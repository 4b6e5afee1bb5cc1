#pragma once
// Diagnostics and export requests share the reply of the next build of their kind that has
// not begun yet (so each answer was read after its request came), and the two kinds take
// turns building, so one report's children run at a time however many ask: a flood of
// report requests stays within the descriptors the daemon keeps in reserve.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zq-local-api/http/async_turns.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

class ReportFlights {
public:
    // GET /api/v1/troubleshooting/diagnostics and GET /api/v1/troubleshooting/export, each
    // answered with the reply built for everyone who asked before it began.
    boost::asio::awaitable<Reply> diagnostics(LocalApiService service) const;
    boost::asio::awaitable<Reply> export_file(LocalApiService service) const;

private:
    using SharedReply = std::shared_ptr<const Reply>;
    AsyncTurn builds_;
    SingleFlight<SharedReply> diagnostics_{builds_};
    SingleFlight<SharedReply> export_{builds_};
};

}  // namespace zq::api
