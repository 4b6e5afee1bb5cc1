#pragma once
// Diagnostics and export requests that come together share one reply being built, and the
// two kinds take turns building, so one report's children run at a time however many ask:
// a flood of report requests stays within the descriptors the daemon keeps in reserve.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zq-local-api/http/async_turns.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

class ReportFlights {
public:
    // GET /api/v1/troubleshooting/diagnostics and GET /api/v1/troubleshooting/export, each
    // answered with a copy of the reply built for everyone who asked meanwhile.
    boost::asio::awaitable<Reply> diagnostics(LocalApiService service) const;
    boost::asio::awaitable<Reply> export_file(LocalApiService service) const;

private:
    using SharedReply = std::shared_ptr<const Reply>;
    AsyncTurn builds_;
    SingleFlight<SharedReply> diagnostics_;
    SingleFlight<SharedReply> export_;
};

}  // namespace zq::api
