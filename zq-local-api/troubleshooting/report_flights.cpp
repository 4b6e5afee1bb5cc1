#include "zq-local-api/troubleshooting/report_flights.hpp"

#include <utility>

#include "zq-common/compiler.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"
#include "zq-local-api/troubleshooting/export.hpp"

namespace zq::api {

namespace asio = boost::asio;

namespace {

using SharedReply = std::shared_ptr<const Reply>;

// The reports' replies carry their body in memory, never a file or a stream.
Reply copy_of(const Reply& shared) {
    if (!shared) return unexpected(shared.error());
    Response out;
    out.status = shared->status;
    out.headers = shared->headers;
    out.body = shared->body;
    return out;
}

// The builders are named before they are passed: GCC 12 destroys a lambda twice when it
// is passed as a temporary to a coroutine call that is awaited.
ZQ_GCC_BUG_109224_BEGIN
template <class Build>
asio::awaitable<Reply> shared_reply(SingleFlight<SharedReply> flight, Build build) {
    auto shared = [build = std::move(build)]() -> asio::awaitable<SharedReply> {
        co_return std::make_shared<const Reply>(co_await build());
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
