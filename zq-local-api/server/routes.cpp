// The route table, in the order the API lists its routes. Each handler's header adds its
// line here; see router.hpp for the registration forms.
#include "zq-local-api/server/router.hpp"
#include "zq-local-api/server/setup_routes.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

Reply health_check(const Request&) { return Response::empty(204); }

Router LocalApiService::router() const {
    Router router;
    const LocalApiService& svc = *this;
    router.add(Method::get, "/healthz", health_check);
    router.add(Method::get, "/api/v1/device/status", [svc](const Request& req) { return get_device_status(svc, req); });
    // GET  /api/v1/troubleshooting/diagnostics
    // GET  /api/v1/troubleshooting/export
    // POST /api/v1/troubleshooting/restart-service
    router.add(Method::get, "/api/v1/options/gateways", get_gateway_options);
    router.add(Method::get, "/api/v1/options/llm-providers", get_llm_provider_options);
    router.add(Method::get, "/api/v1/setup/draft", [svc](const Request& req) { return get_setup_draft(svc, req); });
    router.add_json<SetupDraftRequest>(Method::put, "/api/v1/setup/draft",
                                       [svc](const Request& req, SetupDraftRequest body) {
                                           return put_setup_draft(svc, req, std::move(body));
                                       });
    // GET  /api/v1/install/progress
    // GET  /api/v1/install/checkpoints
    // GET  /api/v1/install/progress/stream
    // POST /api/v1/install/start
    // POST /api/v1/recovery/clear-staged-config
    // POST /api/v1/recovery/runtime-cleanup
    // POST /api/v1/recovery/factory-reset
    router.add(Method::get, "/api/v1/cloud/config", [svc](const Request& req) { return get_cloud_config(svc, req); });
    router.add_json<CloudConfig>(Method::put, "/api/v1/cloud/config", [svc](const Request& req, CloudConfig body) {
        return put_cloud_config(svc, req, std::move(body));
    });
    router.set_static_dir(setup_ui_dir());
    return router;
}

}  // namespace zq::api
