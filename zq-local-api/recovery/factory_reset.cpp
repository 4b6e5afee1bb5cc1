/*
 * Carries out the factory-reset recovery job. post_factory_reset checks write access, recovery
 * availability and the flag combination, then claims the job with a queued value, spawns
 * run_factory_reset and answers 202. The job publishes a running value. perform_factory_reset then
 * clears the draft, stops the BLE unit and deletes the bootstrap state and the completion marker.
 * It optionally clears network settings, restarts the BLE unit and polls until the state file
 * reappears. Success ends the job with the initial progress; any error or exception ends it as
 * failed.
 */
#include "zq-local-api/recovery/factory_reset.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "zq-common/atomic_file.hpp"
#include "zq-common/text.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/state/storage.hpp"

namespace zq::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The same text serves as the detail of both the queued value and the running value.
std::string_view factory_reset_progress_detail(bool wipe_network_config) {
    return wipe_network_config ? "Returning the Pi to BLE onboarding and removing tavo-managed Wi-Fi settings. "
                                 "The current browser session may lose contact."
                               : "Returning the Pi to BLE onboarding while preserving the current network path for "
                                 "faster retesting.";
}

std::string_view factory_reset_response_message(bool wipe_network_config) {
    return wipe_network_config ? "Factory reset accepted. The Pi is clearing staged setup, reopening BLE onboarding, "
                                 "and removing tavo-managed Wi-Fi credentials."
                               : "Factory reset accepted. The Pi is reopening BLE onboarding while preserving the "
                                 "current network path for repeat testing.";
}

namespace {

using ResetResult = Expected<void, FactoryResetError>;

// Turns a storage error into a reset error that names the path; a success passes through.
ResetResult removed(const fs::path& path, Expected<void, ApiStorageError> result) {
    if (!result) return unexpected(FactoryResetError(storage_error_for_path(path, result.error())));
    return {};
}

}  // namespace

// Takes the service by value so the coroutine keeps its own copy across suspensions.
asio::awaitable<ResetResult> clear_network_config(LocalApiService service, FactoryResetRequest flags) {
    const RecoveryConfig& rc = service.recovery();
    // Results of best-effort commands are not checked here, so a missing connection does not stop
    // the reset.
    co_await run_best_effort_command(rc.nmcli_program,
                                     command_args("connection", "delete", std::string(managed_connection_name)));
    co_await run_best_effort_command(rc.nmcli_program, command_args("connection", "reload"));
    // Removing the connection file does count: a failure here ends the reset.
    if (auto r = removed(rc.network_connection_path, remove_file_if_exists(rc.network_connection_path)); !r)
        co_return r;

    const fs::path& wpa = rc.wpa_supplicant_path;
    // An unreadable or absent file leaves nothing more to do, and wpa_cli is not run.
    if (!common::metadata_readable(wpa)) co_return ResetResult{};
    // Unless forced, the file is removed only when it carries the managed marker, and a failed
    // read ends the reset.
    if (!flags.force_clear_wpa_supplicant) {
        auto content = common::read_file_utf8(wpa);
        if (!content)
            co_return unexpected(FactoryResetError("failed to read " + wpa.string() + ": " + content.error().text));
        // A file the appliance did not write stays, and so does its interface's state.
        if (content->find(wpa_supplicant_managed_marker) == std::string::npos) co_return ResetResult{};
    }
    if (auto r = removed(wpa, remove_file_if_exists(wpa)); !r) co_return r;
    // wpa_supplicant is asked to reconfigure only after its file is gone.
    co_await run_best_effort_command(rc.wpa_cli_program, command_args("reconfigure"));
    co_return ResetResult{};
}

asio::awaitable<ResetResult> perform_factory_reset(LocalApiService service, FactoryResetRequest flags,
                                                   RecoveryTimings timings) {
    const RecoveryConfig& rc = service.recovery();
    // The draft is cleared first; if that fails, nothing else is touched.
    if (auto cleared = service.clear_setup_draft(); !cleared)
        co_return unexpected(FactoryResetError(cleared.error().message));
    // Stopping the BLE unit and resetting its failed state are best effort; the later start is
    // required.
    co_await run_best_effort_command(rc.systemctl_program, command_args("stop", rc.ble_unit));
    co_await run_best_effort_command(rc.systemctl_program, command_args("reset-failed", rc.ble_unit));
    // Deleting the state file is what lets the wait below detect a fresh one.
    if (auto r = removed(service.state_path(), remove_file_if_exists(service.state_path())); !r) co_return r;
    if (auto r = removed(rc.bootstrap_complete_path, remove_file_if_exists(rc.bootstrap_complete_path)); !r)
        co_return r;
    if (flags.wipe_network_config) {
        if (auto r = co_await clear_network_config(service, flags); !r) co_return r;
    }
    // A failed start ends the reset, and the files already removed stay removed.
    if (auto started = co_await run_required_command(rc.systemctl_program, command_args("start", rc.ble_unit));
        !started)
        co_return started;

    // The deadline is tested before each look, so a file written after it is not seen.
    const auto deadline = std::chrono::steady_clock::now() + timings.bootstrap_wait;
    // Example: with a 10 s wait and a 1 s poll, the file is looked for about ten times before the
    // timeout.
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return unexpected(
                FactoryResetError("timed out waiting for " + service.state_path().string() + " to be recreated"));
        if (common::metadata_readable(service.state_path())) break;
        co_await pause_for(timings.bootstrap_poll);
    }
    // Ends the job by resetting progress to the initial value rather than a completed one.
    service.finish_job(InstallProgress::initial());
    co_return ResetResult{};
}

// Collects a failure from either the reset's result or an exception and publishes one failed
// value; on success, perform_factory_reset has already ended the job.
asio::awaitable<void> run_factory_reset(LocalApiService service, FactoryResetRequest flags, RecoveryTimings timings) {
    std::optional<std::string> failure;
    try {
        // The pause comes before any work and before the running value.
        co_await start_pause(timings);
        service.set_install_progress(
            InstallProgress::make(InstallState::running, "factory-resetting",
                                  std::string(factory_reset_progress_detail(flags.wipe_network_config))));
        auto done = co_await perform_factory_reset(service, flags, timings);
        if (!done) failure = done.error().message();
    } catch (...) {
        failure = current_exception_text();
    }
    if (failure) publish_job_failure(service, "factory reset failed", "factory-reset-failed", *failure);
}

Reply post_factory_reset(const LocalApiService& service, const Headers& headers, const FactoryResetRequest& body) {
    if (auto allowed = service.require_write_access(headers); !allowed) return unexpected(std::move(allowed).error());
    if (auto available = service.ensure_recovery_available(); !available)
        return unexpected(std::move(available).error());
    // Example: force_clear_wpa_supplicant true with wipe_network_config false is refused with 400
    // before any job is claimed.
    if (body.force_clear_wpa_supplicant && !body.wipe_network_config)
        return unexpected(
            ApiError::bad_request("force_clear_wpa_supplicant requires wipe_network_config to be enabled"));

    const bool wipe = body.wipe_network_config;
    // The conflict error passed here is what the caller gets when the job cannot be claimed.
    auto started = service.try_start_job(InstallProgress::make(InstallState::queued, "factory-reset-queued",
                                                               std::string(factory_reset_progress_detail(wipe))),
                                         ApiError::conflict(std::string(recovery_unavailable_text)));
    if (!started) return unexpected(std::move(started).error());

    // The job uses the default timings; the guard moves into the spawned job, and a spawn failure
    // becomes the reply.
    if (auto spawned = spawn_recovery_job(
            service, [service, body] { return run_factory_reset(service, body); }, std::move(started->guard),
            "factory-reset-failed");
        !spawned)
        return unexpected(std::move(spawned).error());
    // The reset runs after this reply, so its outcome is seen only through install progress.
    return Response::json(
        json::write_compact(RecoveryActionResponse{true, std::string(factory_reset_response_message(wipe))}), 202);
}

}  // namespace zq::api
