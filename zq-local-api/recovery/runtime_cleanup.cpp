/*
 * Builds the texts of a runtime cleanup and carries it out. post_runtime_cleanup checks write
 * access, availability and that at least one flag is set, publishes a queued state through
 * try_start_job, hands run_runtime_cleanup to spawn_recovery_job and answers 202. The job pauses,
 * publishes running and calls perform_runtime_cleanup, which handles artifacts, diagnostics and
 * the draft in that order, calling systemctl around the file removals. post_clear_staged_config
 * clears only the draft, within the request, and resets progress to its initial record.
 */
#include "zq-local-api/recovery/runtime_cleanup.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "zq-common/atomic_file.hpp"
#include "zq-common/text.hpp"
#include "zq-local-api/recovery/factory_reset.hpp"
#include "zq-local-api/troubleshooting/history_readers.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/state/storage.hpp"

namespace zq::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The fragments of the chosen parts, in flag order, joined by ", ".
std::string joined(const RuntimeCleanupRequest& flags, std::string_view artifacts, std::string_view diagnostics,
                   std::string_view staged) {
    // With only artifacts and staged set, the result is the artifacts fragment, ", ", then the
    // staged fragment; with no flag set it is empty, which post_runtime_cleanup rejects before any
    // text is built.
    std::string out;
    auto add = [&](bool on, std::string_view fragment) {
        if (!on) return;
        // The separator goes only before a fragment that follows another.
        if (!out.empty()) out += ", ";
        out += fragment;
    };
    add(flags.clear_runtime_artifacts, artifacts);
    add(flags.clear_runtime_diagnostics, diagnostics);
    add(flags.clear_staged_config, staged);
    return out;
}

}  // namespace

std::string runtime_cleanup_progress_detail(const RuntimeCleanupRequest& flags) {
    return "Cleaning the local tavo runtime while keeping the current LAN path available: " +
           joined(flags, "removing tavo-managed Velmar runtime artifacts",
                  "clearing local health, update, and cloud-sync history", "clearing the saved setup draft") +
           ".";
}

std::string runtime_cleanup_response_message(const RuntimeCleanupRequest& flags) {
    return "Runtime cleanup accepted. The Pi will " +
           joined(flags, "remove tavo-managed Velmar runtime artifacts",
                  "clear local health, update, and cloud-sync history", "clear the saved setup draft") +
           " while keeping the current LAN path available.";
}

std::string runtime_cleanup_completion_detail(const RuntimeCleanupRequest& flags) {
    // Checked from the widest effect down: a cleared draft wins over removed artifacts, and
    // diagnostics alone gets the last message.
    if (flags.clear_staged_config) return "Runtime cleanup finished. The Pi is back to an empty local setup state.";
    if (flags.clear_runtime_artifacts)
        return "Runtime cleanup finished. Review the saved draft, then restart tavo when you are ready.";
    return "Runtime cleanup finished. The daemon will repopulate health, update, and cloud-sync status on the next "
           "pass.";
}

// All three helpers join a fixed file name to the directory runtime_files_dir derives from the
// status path.
fs::path update_history_path_from_status_path(const fs::path& status_path) {
    return runtime_files_dir(status_path) / "update-history.json";
}
fs::path cloud_bridge_state_path_from_status_path(const fs::path& status_path) {
    return runtime_files_dir(status_path) / "cloud-bridge-state.json";
}
fs::path cloud_outbox_path_from_status_path(const fs::path& status_path) {
    return runtime_files_dir(status_path) / "cloud-outbox.json";
}

namespace {

using CleanupResult = Expected<void, FactoryResetError>;

// Removes each path in order; the first failure names its path.
CleanupResult remove_each(const std::vector<fs::path>& paths,
                          Expected<void, ApiStorageError> (*remove)(const fs::path&)) {
    // Stops at the first failing removal; removals already done stay done, and an empty list
    // succeeds.
    for (const fs::path& path : paths) {
        if (auto r = remove(path); !r) return unexpected(FactoryResetError(storage_error_for_path(path, r.error())));
    }
    return {};
}

// The workspace and the runtime root, then the unit file and the wrapper.
CleanupResult remove_runtime_artifacts(const LocalApiService& service) {
    const fs::path setup_root = service.setup_dir();
    // Each group uses its own remover, and a failure in one skips the groups after it.
    if (auto r = remove_each({setup_root / "phase3"}, remove_dir_if_exists); !r) return r;
    if (auto r = remove_each({setup_root / "runtime" / "velmar"}, remove_runtime_root); !r) return r;
    return remove_each({service.recovery().gateway_unit_path, service.recovery().velmar_cli_path},
                       remove_file_if_exists);
}

// The health daemon's five local records.
CleanupResult remove_runtime_records(const RecoveryConfig& rc) {
    const fs::path& status = rc.update_status_path;
    // All five paths, including the three derived from the status path, are built before any file
    // is removed.
    return remove_each({rc.runtime_health_history_path, status, update_history_path_from_status_path(status),
                        cloud_bridge_state_path_from_status_path(status), cloud_outbox_path_from_status_path(status)},
                       remove_file_if_exists);
}

}  // namespace

// service and flags are taken by value because the coroutine runs on another thread after the
// request that started it has returned.
asio::awaitable<CleanupResult> perform_runtime_cleanup(LocalApiService service, RuntimeCleanupRequest flags) {
    const RecoveryConfig& rc = service.recovery();
    const std::string& systemctl = rc.systemctl_program;
    if (flags.clear_runtime_artifacts) {
        const std::string unit(managed_gateway_unit);
        // The results of these three calls are not checked; the unit is stopped and disabled
        // before its files are removed.
        co_await run_best_effort_command(systemctl, command_args("stop", unit));
        co_await run_best_effort_command(systemctl, command_args("reset-failed", unit));
        co_await run_best_effort_command(systemctl, command_args("disable", unit));
        if (auto r = remove_runtime_artifacts(service); !r) co_return r;
        // Run after the unit file is gone so systemd reloads its unit definitions without it.
        co_await run_best_effort_command(systemctl, command_args("daemon-reload"));
    }
    if (flags.clear_runtime_diagnostics) {
        const std::string unit(runtime_health_daemon_unit);
        co_await run_best_effort_command(systemctl, command_args("stop", unit));
        co_await run_best_effort_command(systemctl, command_args("reset-failed", unit));
        if (auto r = remove_runtime_records(rc); !r) co_return r;
        // Unlike the stop calls, the restart of the health daemon is checked, and its failure ends
        // the job with that error.
        if (auto started = co_await run_required_command(systemctl, command_args("start", unit)); !started)
            co_return started;
    }
    if (flags.clear_staged_config) {
        // The store's error is carried on as a FactoryResetError built from its message.
        if (auto cleared = service.clear_setup_draft(); !cleared)
            co_return unexpected(FactoryResetError(cleared.error().message));
    }
    co_return CleanupResult{};
}

asio::awaitable<void> run_runtime_cleanup(LocalApiService service, RuntimeCleanupRequest flags,
                                          RecoveryTimings timings) {
    // Every path that reaches the publish below has set failure, since success returns early.
    std::optional<std::string> failure;
    try {
        co_await start_pause(timings);
        service.set_install_progress(InstallProgress::make(InstallState::running, "runtime-cleanup-running",
                                                           runtime_cleanup_progress_detail(flags)));
        auto done = co_await perform_runtime_cleanup(service, flags);
        // On success the final state depends on whether the draft file is readable at that moment:
        // idle with the completion text if so, the initial record otherwise.
        if (done) {
            // A draft saved while the job ran is still there to review.
            service.finish_job(common::metadata_readable(service.draft_path())
                                             ? InstallProgress::make(InstallState::idle, "runtime-cleanup-completed",
                                                                     runtime_cleanup_completion_detail(flags))
                                             : InstallProgress::initial());
            co_return;
        }
        failure = done.error().message();
    } catch (...) {
        // Exceptions from the pause, the progress writes or the cleanup end up here, so a thrown
        // error is published like a returned one.
        failure = current_exception_text();
    }
    publish_job_failure(service, "runtime cleanup failed", "runtime-cleanup-failed", *failure);
}

// Runs within the request and takes no job guard; the progress reset happens only after the draft
// has been cleared.
Reply post_clear_staged_config(const LocalApiService& service, const Headers& headers) {
    if (auto allowed = service.require_write_access(headers); !allowed) return unexpected(std::move(allowed).error());
    if (auto available = service.ensure_recovery_available(); !available)
        return unexpected(std::move(available).error());
    if (auto cleared = service.clear_setup_draft(); !cleared) return unexpected(std::move(cleared).error());
    service.set_install_progress(InstallProgress::initial());
    return Response::json(
        json::write_compact(RecoveryActionResponse{true, "Staged configuration and install progress were cleared."}));
}

Reply post_runtime_cleanup(const LocalApiService& service, const Headers& headers, const RuntimeCleanupRequest& body) {
    if (auto allowed = service.require_write_access(headers); !allowed) return unexpected(std::move(allowed).error());
    if (auto available = service.ensure_recovery_available(); !available)
        return unexpected(std::move(available).error());
    // Rejected before try_start_job, so an empty selection never publishes a queued state.
    if (!body.clear_runtime_artifacts && !body.clear_runtime_diagnostics && !body.clear_staged_config)
        return unexpected(ApiError::bad_request("select at least one runtime cleanup target"));

    // On success the queued record is published and a guard is returned; otherwise the error comes
    // back to the caller unchanged.
    auto started = service.try_start_job(
        InstallProgress::make(InstallState::queued, "runtime-cleanup-queued", runtime_cleanup_progress_detail(body)),
        ApiError::conflict(std::string(recovery_unavailable_text)));
    if (!started) return unexpected(std::move(started).error());

    // The lambda keeps copies of service and body because it runs later on the job's thread; the
    // timings take their defaults.
    if (auto spawned = spawn_recovery_job(
            service, [service, body] { return run_runtime_cleanup(service, body); }, std::move(started->guard),
            "runtime-cleanup-failed");
        !spawned)
        return unexpected(std::move(spawned).error());
    // 202, since the work goes on after this reply.
    return Response::json(json::write_compact(RecoveryActionResponse{true, runtime_cleanup_response_message(body)}),
                          202);
}

}  // namespace zq::api
