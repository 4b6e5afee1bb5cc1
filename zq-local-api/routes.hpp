#pragma once
// The route table: the one place that knows every handler.

#include "zq-local-api/http/router.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// GET "/healthz": 204, always, touching nothing.
Reply health_check(const Request& req);

// Every route of the API, with the static setup UI behind them.
Router route_table(const LocalApiService& service);

}  // namespace zq::api
