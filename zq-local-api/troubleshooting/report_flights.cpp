#include "zq-local-api/troubleshooting/report_flights.hpp"

#include <string>
#include <utility>

#include "zq-local-api/troubleshooting/detail/shared_reply.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"
#include "zq-local-api/troubleshooting/export.hpp"

namespace zq::api {

namespace asio = boost::asio;

SharedReply kept_once(Reply reply) {
    if (reply) reply->shared_body = std::make_shared<const std::string>(std::move(reply->body));
    return std::make_shared<const Reply>(std::move(reply));
}

Reply answer_from(const Reply& shared) {
    if (!shared) return unexpected(shared.error());
    Response out;
    out.status = shared->status;
    out.headers = shared->headers;
    out.shared_body = shared->shared_body;
    return out;
}

// The builders are named before they are passed: GCC 12 destroys a lambda twice when it
// is passed as a temporary to a coroutine call that is awaited.
asio::awaitable<Reply> ReportFlights::diagnostics(LocalApiService service) const {
    auto build = [service = std::move(service)] { return get_troubleshooting_diagnostics(service); };
    return shared_reply(diagnostics_, std::move(build));
}

asio::awaitable<Reply> ReportFlights::export_file(LocalApiService service) const {
    auto build = [service = std::move(service)] { return get_troubleshooting_export(service); };
    return shared_reply(export_, std::move(build));
}

}  // namespace zq::api
