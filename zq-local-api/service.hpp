#pragma once
// The daemon's one shared state. Copies are cheap (shared handles) and all see
// the same install progress.

#include <chrono>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "zq-common/device_state.hpp"
#include "zq-common/expected.hpp"
#include "zq-local-api/state/draft_store.hpp"
#include "zq-local-api/http/async_turn.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-local-api/state/watch.hpp"

namespace zq::api {

std::filesystem::path default_setup_draft_path();
std::filesystem::path default_setup_secret_path();
std::filesystem::path default_install_progress_path();

// The directory of the progress file, from which the provisioner's workspace and the
// runtime root derive: the path without its last component ("" for a bare file name,
// the working directory); "/var/lib/tavo-velmar/setup" only for a path with no parent at
// all ("/" or "").
std::filesystem::path setup_dir_for(const std::filesystem::path& progress_path);

// How long each child of a troubleshooting route (a report's probe, the restart's systemctl
// or systemd-run) may run before it and its process group are killed: far above what a
// healthy systemctl or journalctl needs on a slow board.
inline constexpr std::chrono::milliseconds troubleshooting_command_deadline{10000};

// System paths and program names of recovery and diagnostics. The daemon uses only the
// defaults; tests attach their own with LocalApiService::with_recovery_config.
struct RecoveryConfig {
    std::filesystem::path bootstrap_complete_path = "/var/lib/tavo-velmar/bootstrap-complete";
    std::filesystem::path runtime_health_history_path = "/var/lib/tavo-velmar/runtime/health-history.json";
    std::filesystem::path update_status_path = "/var/lib/tavo-velmar/runtime/update-status.json";
    std::filesystem::path gateway_unit_path = "/etc/systemd/system/tavo-velmar-gateway.service";
    std::filesystem::path velmar_cli_path = "/usr/local/bin/velmar";
    std::filesystem::path network_connection_path = "/etc/NetworkManager/system-connections/tavo-velmar.nmconnection";
    std::filesystem::path wpa_supplicant_path = "/etc/wpa_supplicant/wpa_supplicant.conf";
    std::string ble_unit = "tavo-velmar-ble.service";
    std::string systemctl_program = "systemctl";
    std::string systemd_run_program = "systemd-run";
    std::string journalctl_program = "journalctl";
    std::string nmcli_program = "nmcli";
    std::string wpa_cli_program = "wpa_cli";
    // Fixed system files of the device status and the cloud settings.
    std::filesystem::path hostname_path = "/etc/hostname";
    std::filesystem::path daemon_env_path = "/etc/default/tavo-velmar-daemon";
    // The deadline of the troubleshooting routes' children.
    std::chrono::milliseconds command_deadline = troubleshooting_command_deadline;

    static RecoveryConfig defaults() { return {}; }
};

// The 409 text of the recovery actions and the service restart while a job runs.
inline constexpr std::string_view recovery_unavailable_text =
    "recovery actions are unavailable while local setup orchestration is running";

// 400 with the inner text for a validation error, else 500 with the error's display text.
ApiError to_api_error(const common::DeviceError& error);

class ProgressStore;

// Held by a running job: while any guard lives, no other job may start, whatever the
// published state says. Move it into the job's task; it clears the mark when the task
// ends, however it ends.
class JobGuard {
public:
    JobGuard(JobGuard&& other) noexcept : store_(std::move(other.store_)), job_(other.job_) {}
    JobGuard& operator=(JobGuard&& other) noexcept;
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;
    ~JobGuard();

private:
    friend class LocalApiService;
    JobGuard(std::shared_ptr<ProgressStore> store, std::uint64_t job) : store_(std::move(store)), job_(job) {}
    std::shared_ptr<ProgressStore> store_;
    std::uint64_t job_ = 0;
};

struct StartedJob {
    InstallProgress progress;  // the "queued" value as published
    JobGuard guard;
};

// Runs a job's `task` on a thread of its own, which holds `guard` until the task has
// ended, however it ends; nothing the task throws goes further. Nobody waits for the
// thread. Throws when no thread can be started; the guard, and with it the mark, is
// then gone already.
template <class Task>
void spawn_job_thread(Task&& task, JobGuard guard) {
    std::thread([task = std::forward<Task>(task), guard = std::move(guard)]() mutable {
        // The mark goes only after the job's last value is out.
        JobGuard held = std::move(guard);
        try {
            task();
        } catch (...) {
            // A job publishes its own failures; nothing may end the daemon from here.
        }
    }).detach();
}

using ProgressSubscription = Watch<InstallProgress>::Subscription;

class LocalApiService {
public:
    // Restores the stored progress (a "queued"/"draft-saved" value comes back "idle");
    // never fails.
    LocalApiService(std::filesystem::path state_path, std::filesystem::path draft_path,
                    std::filesystem::path secret_path, std::filesystem::path progress_path,
                    std::optional<std::string> setup_session_token);

    LocalApiService with_setup_ui_dir(std::optional<std::filesystem::path> dir) const;
    LocalApiService with_recovery_config(RecoveryConfig config) const;

    const std::filesystem::path& state_path() const { return config_->state_path; }
    const std::filesystem::path& draft_path() const { return config_->draft_path; }
    const std::filesystem::path& secret_path() const { return config_->secret_path; }
    // Nothing in the daemon reads it back (the progress store holds the path), but the
    // service's paths are named as a set: it stays beside the other three.
    const std::filesystem::path& install_progress_path() const { return config_->progress_path; }
    std::filesystem::path setup_dir() const { return setup_dir_for(config_->progress_path); }
    const RecoveryConfig& recovery() const { return config_->recovery; }
    const std::optional<std::string>& setup_session_token() const { return config_->token; }
    const std::optional<std::filesystem::path>& setup_ui_dir() const { return config_->setup_ui_dir; }

    InstallProgress current_install_progress() const;
    // Replaces the value, writes the progress file (a failure is one warning) and
    // broadcasts, all under the write lock; returns the value.
    InstallProgress set_install_progress(InstallProgress progress) const;
    // The one way to start a job: under the write lock, refuses with `refusal` while a job
    // is queued or running (or still active in this process); otherwise publishes `queued`
    // and hands back the guard the job must hold until it ends.
    Expected<StartedJob, ApiError> try_start_job(InstallProgress queued, ApiError refusal) const;
    // A job's last value: published, and the job's mark cleared, under one lock.
    void finish_job(InstallProgress last) const;
    // True while the state is "queued" or "running" or a job of this process still runs.
    bool job_in_progress() const;
    ProgressSubscription subscribe_install_progress() const;

    // The staged draft: its store, and saving (validated), clearing and its time stamp.
    const DraftStore& draft_store() const { return drafts_; }
    Expected<SetupDraftView, ApiError> save_setup_draft(SetupDraftRequest request) const;
    Expected<void, ApiError> clear_setup_draft() const;
    Expected<std::optional<std::uint64_t>, ApiError> current_draft_updated_at_unix() const;
    // Draft saves take this turn in their order of arrival and wait for it without a
    // thread, so that on a slow disk only the save that is writing holds a pool thread; an
    // abandoned save that a later one supersedes leaves the line.
    const SaveLine& draft_save_turn() const { return draft_saves_; }

    // The 409 of the recovery actions and the service restart while a job is queued,
    // running or still active in this process.
    Expected<void, ApiError> ensure_recovery_available() const;

    // The write-access guard of every state-changing route.
    Expected<void, ApiError> require_write_access(const Headers& headers) const;

    // Marks setup complete in the bootstrap state, then writes the completion marker.
    Expected<void, ApiError> persist_setup_complete() const;

private:
    struct Config {
        std::filesystem::path state_path;
        std::filesystem::path draft_path;
        std::filesystem::path secret_path;
        std::filesystem::path progress_path;
        RecoveryConfig recovery;
        std::optional<std::string> token;
        std::optional<std::filesystem::path> setup_ui_dir;
    };

    std::shared_ptr<const Config> config_;
    std::shared_ptr<ProgressStore> progress_;
    DraftStore drafts_;
    SaveLine draft_saves_;
};

// The stored progress as the daemon restores it at start-up.
InstallProgress restore_install_progress(const std::filesystem::path& progress_path);

// `spawn_job_thread` for a job whose "queued" is out already: when no thread can be had,
// that value must not stay with no job behind it. It becomes {failed, `failed_step`, the
// text `reason()` gives while the failure is being handled}, and the text comes back as a
// 500.
template <class Task, class Reason>
Expected<void, ApiError> start_job_thread(const LocalApiService& service, Task&& task, JobGuard guard,
                                          std::string_view failed_step, Reason&& reason) {
    try {
        spawn_job_thread(std::forward<Task>(task), std::move(guard));
        return {};
    } catch (...) {
        std::string text = reason();
        service.set_install_progress(InstallProgress::make(InstallState::failed, std::string(failed_step), text));
        return unexpected(ApiError::internal(std::move(text)));
    }
}

}  // namespace zq::api
