#include "zq-local-api/troubleshooting/report_flights.hpp"

#include <memory>
#include <string>
#include <utility>

#include "zq-common/compiler.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"
#include "zq-local-api/troubleshooting/export.hpp"

namespace zq::api {

namespace asio = boost::asio;

namespace {

using SharedReply = std::shared_ptr<const Reply>;

// The reports' replies carry their body in memory, never a file or a stream. A report
// may be megabytes, and its askers are answered together as its build lands: each gets
// the one body, not a copy of its own.
Reply copy_of(const Reply& shared) {
    if (!shared) return unexpected(shared.error());
    Response out;
    out.status = shared->status;
    out.headers = shared->headers;
    out.shared_body = shared->shared_body;
    return out;
}

SharedReply kept_once(Reply reply) {
    if (reply) reply->shared_body = std::make_shared<const std::string>(std::move(reply->body));
    return std::make_shared<const Reply>(std::move(reply));
}

// The builders are named before they are passed: GCC 12 destroys a lambda twice when it
// is passed as a temporary to a coroutine call that is awaited.
ZQ_GCC_BUG_109224_BEGIN
template <class Build>
asio::awaitable<Reply> shared_reply(SingleFlight<SharedReply> flight, Build build) {
    auto shared = [build = std::move(build)]() -> asio::awaitable<SharedReply> {
        co_return kept_once(co_await build());
    };
    SharedReply reply = co_await flight.share(std::move(shared));
    co_return copy_of(*reply);
}
ZQ_GCC_BUG_109224_END

}  // namespace

asio::awaitable<Reply> ReportFlights::diagnostics(LocalApiService service) const {
    auto build = [service = std::move(service)] { return get_troubleshooting_diagnostics(service); };
    return shared_reply(diagnostics_, std::move(build));
}

asio::awaitable<Reply> ReportFlights::export_file(LocalApiService service) const {
    auto build = [service = std::move(service)] { return get_troubleshooting_export(service); };
    return shared_reply(export_, std::move(build));
}

}  // namespace zq::api
