#pragma once
// The route table: the one place that knows every handler.

#include "zq-local-api/http/router.hpp"
#include "zq-local-api/install/progress_stream.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// GET "/healthz": 204, always, touching nothing.
Reply health_check(const Request& req);

// What the routes are given besides the service. The daemon uses the defaults; tests set
// their own (a short keep-alive, a count of open streams).
struct RouteOptions {
    EventStreamOptions event_stream;
};

// Every route of the API, with the static setup UI behind them. Handlers that touch files
// or the stores' locks run on the runtime's blocking pool.
Router route_table(const LocalApiService& service, const RouteOptions& options = {});

}  // namespace zq::api
