// The route table, in the order the API lists its routes. Each handler's header adds its
// line here; see router.hpp for the registration forms.
#include "zq-local-api/server/router.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

Reply health_check(const Request&) { return Response::empty(204); }

Router LocalApiService::router() const {
    Router router;
    const LocalApiService& svc = *this;
    (void)svc;
    router.add(Method::get, "/healthz", health_check);
    // GET  /api/v1/device/status
    // GET  /api/v1/troubleshooting/diagnostics
    // GET  /api/v1/troubleshooting/export
    // POST /api/v1/troubleshooting/restart-service
    // GET  /api/v1/options/gateways
    // GET  /api/v1/options/llm-providers
    // GET  /api/v1/setup/draft
    // PUT  /api/v1/setup/draft
    // GET  /api/v1/install/progress
    // GET  /api/v1/install/checkpoints
    // GET  /api/v1/install/progress/stream
    // POST /api/v1/install/start
    // POST /api/v1/recovery/clear-staged-config
    // POST /api/v1/recovery/runtime-cleanup
    // POST /api/v1/recovery/factory-reset
    // GET  /api/v1/cloud/config
    // PUT  /api/v1/cloud/config
    router.set_static_dir(setup_ui_dir());
    return router;
}

}  // namespace zq::api
