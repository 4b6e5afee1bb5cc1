// The route table: every path the daemon serves, with its handler. A new route is one
// line in `route_table`; see router.hpp for the registration forms.
#include "zq-local-api/routes.hpp"

#include "zq-local-api/install/checkpoints.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"
#include "zq-local-api/troubleshooting/export.hpp"
#include "zq-local-api/troubleshooting/report_flights.hpp"
#include "zq-local-api/recovery/factory_reset.hpp"
#include "zq-local-api/install/install_start.hpp"
#include "zq-local-api/install/progress_stream.hpp"
#include "zq-local-api/recovery/runtime_cleanup.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/http/router.hpp"
#include "zq-local-api/setup/setup_routes.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

namespace {

// The handler on the blocking pool: it reads or writes files, or waits on a store's lock
// (which a publication holds through its synced write), and none of that may hold an I/O
// thread. What it throws comes back here, as if it had run in place.
template <class F>
auto blocking(F handler) {
    return [handler = std::move(handler)](const Request& req, auto&&... body) -> boost::asio::awaitable<Reply> {
        co_return co_await run_blocking([&] { return handler(req, std::forward<decltype(body)>(body)...); });
    };
}

}  // namespace

Reply health_check(const Request&) { return Response::empty(204); }

Router route_table(const LocalApiService& svc, const RouteOptions& options) {
    Router router;
    router.add(Method::get, "/healthz", health_check).cancellable = true;
    router.add(Method::get, "/api/v1/device/status",
               blocking([svc](const Request& req) { return get_device_status(svc, req); })).cancellable = true;
    // Copies share the flights: both routes wait on the same ones.
    const ReportFlights reports;
    // They wait on builds that others share, so a client that ends its input is given up,
    // as a proxy gives up a client that closes.
    auto report = [](Route& route) {
        route.cancellable = true;
        route.gone_at_end_of_input = true;
    };
    report(router.add(Method::get, "/api/v1/troubleshooting/diagnostics",
                      [svc, reports](const Request&) { return reports.diagnostics(svc); }));
    report(router.add(Method::get, "/api/v1/troubleshooting/export",
                      [svc, reports](const Request&) { return reports.export_file(svc); }));
    router.add_json<TroubleshootingServiceRestartRequest>(
        Method::post, "/api/v1/troubleshooting/restart-service",
        [svc](const Request& req, TroubleshootingServiceRestartRequest body) {
            return post_restart_troubleshooting_service(svc, req, std::move(body));
        });
    router.add(Method::get, "/api/v1/options/gateways", get_gateway_options).cancellable = true;
    router.add(Method::get, "/api/v1/options/llm-providers", get_llm_provider_options).cancellable = true;
    router.add(Method::get, "/api/v1/setup/draft",
               blocking([svc](const Request& req) { return get_setup_draft(svc, req); })).cancellable = true;
    router.add_json<SetupDraftRequest>(Method::put, "/api/v1/setup/draft",
                                       [svc](const Request& req, SetupDraftRequest body) {
                                           return put_setup_draft(svc, req, std::move(body));
                                       });
    router.add(Method::get, "/api/v1/install/progress",
               blocking([svc](const Request&) { return get_install_progress(svc); })).cancellable = true;
    router.add(Method::get, "/api/v1/install/checkpoints",
               blocking([svc](const Request&) { return get_install_checkpoints(svc); })).cancellable = true;
    router.add(Method::get, "/api/v1/install/progress/stream",
               [svc, stream = options.event_stream](const Request&) -> Reply {
                   return stream_install_progress(svc, stream);
               }).cancellable = true;
    router.add_optional_json<InstallStartRequest>(
        Method::post, "/api/v1/install/start",
        blocking([svc](const Request& req, std::optional<InstallStartRequest> body) {
            return post_install_start(svc, req.headers, body);
        }));
    router.add(Method::post, "/api/v1/recovery/clear-staged-config",
               blocking([svc](const Request& req) { return post_clear_staged_config(svc, req.headers); }));
    router.add_json<RuntimeCleanupRequest>(Method::post, "/api/v1/recovery/runtime-cleanup",
                                           blocking([svc](const Request& req, RuntimeCleanupRequest body) {
                                               return post_runtime_cleanup(svc, req.headers, body);
                                           }));
    router.add_json<FactoryResetRequest>(Method::post, "/api/v1/recovery/factory-reset",
                                         blocking([svc](const Request& req, FactoryResetRequest body) {
                                             return post_factory_reset(svc, req.headers, body);
                                         }));
    router.add(Method::get, "/api/v1/cloud/config",
               blocking([svc](const Request& req) { return get_cloud_config(svc, req); })).cancellable = true;
    const CloudConfigSaves cloud_saves;
    router.add_json<CloudConfig>(Method::put, "/api/v1/cloud/config",
                                 [svc, cloud_saves](const Request& req, CloudConfig body) {
                                     return put_cloud_config(svc, req, std::move(body), cloud_saves);
                                 });
    router.set_static_dir(svc.setup_ui_dir());
    return router;
}

}  // namespace zq::api
