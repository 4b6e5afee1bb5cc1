#pragma once
// POST /api/v1/recovery/clear-staged-config, within the request, and
// POST /api/v1/recovery/runtime-cleanup, a job that removes the managed Velmar runtime,
// clears the health daemon's local records and clears the staged draft, in that order,
// keeping the current network path.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zq-common/expected.hpp"
#include "zq-local-api/recovery/jobs.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/records.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

inline constexpr std::string_view managed_gateway_unit = "tavo-velmar-gateway.service";
inline constexpr std::string_view runtime_health_daemon_unit = "tavo-velmar-daemon.service";

std::string runtime_cleanup_progress_detail(const RuntimeCleanupRequest& flags);
std::string runtime_cleanup_response_message(const RuntimeCleanupRequest& flags);
std::string runtime_cleanup_completion_detail(const RuntimeCleanupRequest& flags);

// Siblings of the update-status file: its parent (by the setup-directory rule, with
// "/var/lib/tavo-velmar/runtime" for a path with no parent) joined with the file name.
std::filesystem::path update_history_path_from_status_path(const std::filesystem::path& status_path);
std::filesystem::path cloud_bridge_state_path_from_status_path(const std::filesystem::path& status_path);
std::filesystem::path cloud_outbox_path_from_status_path(const std::filesystem::path& status_path);

// The selected parts in the order artifacts, diagnostics, staged draft; the first error
// ends the work and nothing is undone.
boost::asio::awaitable<Expected<void, FactoryResetError>> perform_runtime_cleanup(LocalApiService service,
                                                                                  RuntimeCleanupRequest flags);

// The job: the pause, "running", the work, then idle or "failed".
boost::asio::awaitable<void> run_runtime_cleanup(LocalApiService service, RuntimeCleanupRequest flags,
                                                 RecoveryTimings timings = {});

Reply post_clear_staged_config(const LocalApiService& service, const Headers& headers);
Reply post_runtime_cleanup(const LocalApiService& service, const Headers& headers, const RuntimeCleanupRequest& body);

}  // namespace zq::api
