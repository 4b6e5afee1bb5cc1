#pragma once
// The troubleshooting report and the service restart: the fixed table of watched units,
// each unit's states and last journal lines (lines with secret-like words or a staged
// secret redacted), the whole report, and the restart with the delayed self-restart of the local API's own unit.
// Every child runs through the recovery runners, one after another, each within the
// deadline of RecoveryConfig::command_deadline.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zq-common/expected.hpp"
#include "zq-common/redaction.hpp"
#include "zq-local-api/commands/runners.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/records.hpp"
#include "zq-local-api/troubleshooting/troubleshooting_records.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

struct TroubleshootingServiceSpec {
    std::string_view unit;
    std::string_view label;
    bool restart_supported = true;
    std::string_view restart_hint;  // the sentence that opens the unit's note
};

inline constexpr std::string_view local_api_unit = "tavo-velmar-local-api.service";

// Compiled in, in the report's order; the units do not follow RecoveryConfig.
inline constexpr std::array<TroubleshootingServiceSpec, 6> troubleshooting_service_specs{{
    {"tavo-velmar-ble.service", "BLE onboarding", true,
     "Restarting BLE onboarding re-reads bootstrap state and resumes advertising while the browser stays on the "
     "current LAN path."},
    {local_api_unit, "Local setup API", true,
     "Restarting the local setup API uses a delayed reconnect handoff, so this page may briefly lose contact before "
     "diagnostics reconnect."},
    {"tavo-velmar-daemon.service", "Runtime health daemon", true,
     "Restarting the runtime health daemon resumes service, resource, and bootstrap health history collection."},
    {"tavo-velmar-gateway.service", "Velmar gateway", true,
     "Restarting the managed Velmar gateway reloads the persisted runtime config and reconnects the configured "
     "provider and gateway surfaces."},
    {"nginx.service", "Nginx", true,
     "Restarting Nginx refreshes the browser-facing reverse proxy and any active requests may retry once."},
    {"avahi-daemon.service", "Local discovery", true,
     "Restarting local discovery refreshes the .local advertisement and name resolution may take a moment to "
     "settle."},
}};

// The row's hint; empty for a unit outside the table.
std::string_view troubleshooting_service_restart_hint(std::string_view unit);

// The row whose unit equals `unit` byte for byte (no trimming, case-sensitive).
const TroubleshootingServiceSpec* troubleshooting_service_spec_by_unit(std::string_view unit);

struct ServiceState {
    std::string state;
    std::optional<std::string> note;
};

// `program subcommand unit`: the first non-blank line of stdout, else of stderr, else
// "unknown"; the exit status does not matter. A program that cannot be run, or does not
// finish within `deadline`, gives "unknown" and the note "{subcommand} unavailable for
// {unit}: {error}". `held_back`: what a cut output holds back (capture_command_output).
boost::asio::awaitable<ServiceState> read_service_state(
    std::string program, std::string subcommand, std::string unit,
    std::chrono::milliseconds deadline = troubleshooting_command_deadline, std::size_t held_back = 0);

// `staged`: the report's staged secrets (read_staged_secret_forms); a state, a journal line
// or the journal note from stderr that holds one is "<redacted>". The matching runs on the
// blocking pool: a long journal line makes it long.
boost::asio::awaitable<ServiceDiagnostics> collect_single_service_diagnostics(LocalApiService service,
                                                                              TroubleshootingServiceSpec row,
                                                                              const common::SecretSet& staged);
// Tests only: `hook` runs on the thread that scrubs each row's texts, before it does.
void set_row_scrub_hook_for_testing(void (*hook)());

// The six rows in table order, strictly one after another.
boost::asio::awaitable<std::vector<ServiceDiagnostics>> collect_service_diagnostics(LocalApiService service,
                                                                                   const common::SecretSet& staged);

// The whole report; never fails: each section carries its own trouble as notes. The first
// form reads the staged secrets itself.
boost::asio::awaitable<TroubleshootingDiagnosticsResponse> build_troubleshooting_diagnostics_response(
    LocalApiService service);
boost::asio::awaitable<TroubleshootingDiagnosticsResponse> build_troubleshooting_diagnostics_response(
    LocalApiService service, const common::SecretSet& staged);

// GET /api/v1/troubleshooting/diagnostics: 200 with the report, compact.
boost::asio::awaitable<Reply> get_troubleshooting_diagnostics(LocalApiService service);

// "reset-failed" (best effort), then the restart: for the local API's own unit a transient
// systemd timer 3 s ahead, so this reply still goes out; else "--no-block restart".
boost::asio::awaitable<Expected<void, FactoryResetError>> restart_troubleshooting_service(
    LocalApiService service, TroubleshootingServiceSpec row);
std::string restart_troubleshooting_service_message(const TroubleshootingServiceSpec& row);

class ServiceRestarts;

// POST /api/v1/troubleshooting/restart-service (guarded): 401, 409 while a job is active,
// 400 for a unit not in the table, 500 when the restart fails, else 202. The restart is
// one of `restarts` (service_restarts.hpp), asked for once the checks have passed however
// the request is cancelled; only the wait for its outcome can be cut.
boost::asio::awaitable<Reply> post_restart_troubleshooting_service(LocalApiService service, Request req,
                                                                   TroubleshootingServiceRestartRequest body,
                                                                   ServiceRestarts restarts);

}  // namespace zq::api
