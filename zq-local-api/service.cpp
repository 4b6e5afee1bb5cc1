/*
 * Keeps the daemon's install progress, its job marks, its configured paths and the write-access
 * check. A ProgressStore owns the progress value, its file and its broadcast channel behind one
 * shared mutex. LocalApiService holds that store through a shared pointer, so every copy of the
 * service, including those made by with_setup_ui_dir and with_recovery_config, reads and publishes
 * the same progress. A job starts only through try_start_job, which numbers it and hands back a
 * JobGuard holding that number. finish_job publishes the job's last value and clears the mark, and
 * the guard's destructor clears it only if no later job has taken its place.
 */
#include "zq-local-api/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "zq-common/atomic_file.hpp"
#include "zq-security/constant_time.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/state/storage.hpp"
#include "zq-common/path_rules.hpp"

namespace zq::api {

namespace fs = std::filesystem;

fs::path default_setup_draft_path() { return "/var/lib/tavo-velmar/setup/staged-config.json"; }
fs::path default_setup_secret_path() { return "/var/lib/tavo-velmar/setup/staged-secrets.json"; }
fs::path default_install_progress_path() { return "/var/lib/tavo-velmar/setup/install-progress.json"; }

// The fixed setup directory is used only when parent_directory yields no value; any other result,
// even an empty path, is returned as it is.
fs::path setup_dir_for(const fs::path& progress_path) {
    return common::parent_directory(progress_path).value_or("/var/lib/tavo-velmar/setup");
}

// Only a validation error becomes a 400, and it carries text(); every other kind becomes a 500
// carrying to_string().
ApiError to_api_error(const common::DeviceError& error) {
    if (error.kind() == common::DeviceError::Kind::validation) return ApiError::bad_request(error.text());
    return ApiError::internal(error.to_string());
}

// The progress value, its file and its broadcast. Nothing waits while the lock is held
// except the file write, which the lock must cover so memory, file and channel agree.
class ProgressStore {
public:
    // Members are built in declaration order, and current_ is declared before channel_. So initial
    // is copied into current_ before it is moved into channel_, and memory and channel start with
    // the same value.
    ProgressStore(fs::path path, InstallProgress initial)
        : path_(std::move(path)), current_(initial), channel_(std::move(initial)) {}

    InstallProgress current() const {
        std::shared_lock lock(mutex_);
        return current_;
    }

    // publish_locked takes the value by const reference, so the value returned is exactly the one
    // published.
    InstallProgress set(InstallProgress progress) {
        std::unique_lock lock(mutex_);
        publish_locked(progress);
        return progress;
    }

    // The job's number, for its guard.
    Expected<std::uint64_t, ApiError> try_start(InstallProgress queued, ApiError refusal) {
        std::unique_lock lock(mutex_);
        // Refuses in two cases: while the published state is a queued or running job, which may
        // have been restored from the file or set by set(), and while this process still marks a
        // job, which a draft save publishing "idle" does not clear.
        if (current_.job_active() || active_job_ != 0) return unexpected(std::move(refusal));
        // Job numbers start at 1 and do not repeat within the process, so 0 stays free to mean no
        // job. A stale guard therefore cannot clear a newer mark. For example, job 1 finishes, job
        // 2 starts, and guard 1 is then destroyed: end_job(1) finds active_job_ at 2 and leaves
        // it.
        active_job_ = ++last_job_;
        publish_locked(queued);
        return active_job_;
    }

    // The job's last value and the end of its mark under one lock, so a client acting on
    // that value at once is not refused by a mark that is about to go.
    void finish(const InstallProgress& last) {
        std::unique_lock lock(mutex_);
        publish_locked(last);
        active_job_ = 0;
    }

    bool job_in_progress() const {
        std::shared_lock lock(mutex_);
        return current_.job_active() || active_job_ != 0;
    }

    // Only the job's own mark: a later job may have started once this one finished.
    void end_job(std::uint64_t job) {
        std::unique_lock lock(mutex_);
        if (active_job_ == job) active_job_ = 0;
    }

    ProgressSubscription subscribe() const { return channel_.subscribe(); }

private:
    // The caller must hold the unique lock. A failed save is only logged, while memory and channel
    // still take the value, so the file can lag until the next save succeeds.
    void publish_locked(const InstallProgress& progress) {
        current_ = progress;
        if (auto saved = save_json(path_, progress); !saved) {
            log::warn("failed to persist install progress",
                      {{"error", saved.error().debug_string()}, {"path", path_.string()}});
        }
        channel_.publish(progress);
    }

    const fs::path path_;
    mutable std::shared_mutex mutex_;
    InstallProgress current_;
    Watch<InstallProgress> channel_;
    std::uint64_t active_job_ = 0;  // 0: no job of this process runs
    // The counter behind job numbers; only try_start advances it, and only under the unique lock.
    std::uint64_t last_job_ = 0;
};

// Ends the job this guard already held before taking over the other one. After the shared_ptr move
// the other guard's store_ is empty, so its destructor ends nothing.
JobGuard& JobGuard::operator=(JobGuard&& other) noexcept {
    if (this != &other) {
        if (store_) store_->end_job(job_);
        store_ = std::move(other.store_);
        job_ = other.job_;
    }
    return *this;
}

// A moved-from guard has no store, so only the guard that last owned a job number ends it.
JobGuard::~JobGuard() {
    if (store_) store_->end_job(job_);
}

InstallProgress restore_install_progress(const fs::path& progress_path) {
    auto stored = load_json<InstallProgress>(progress_path);
    // Either a failed load or a load that yields no value falls back to
    // InstallProgress::initial().
    if (!stored || !*stored) return InstallProgress::initial();
    InstallProgress progress = std::move(**stored);
    // A draft save that never got further is no job: it must not keep installs refused.
    if (progress.state == InstallState::queued && progress.step == "draft-saved") progress.state = InstallState::idle;
    return progress;
}

LocalApiService::LocalApiService(fs::path state_path, fs::path draft_path, fs::path secret_path, fs::path progress_path,
                                 std::optional<std::string> setup_session_token)
    : drafts_(draft_path, secret_path) {
    auto config = std::make_shared<Config>();
    config->state_path = std::move(state_path);
    config->draft_path = std::move(draft_path);
    config->secret_path = std::move(secret_path);
    config->progress_path = std::move(progress_path);
    config->recovery = RecoveryConfig::defaults();
    config->token = std::move(setup_session_token);
    // The progress file is read once, here, and the store keeps its own copy of the path.
    progress_ = std::make_shared<ProgressStore>(config->progress_path, restore_install_progress(config->progress_path));
    config_ = std::move(config);
}

LocalApiService LocalApiService::with_setup_ui_dir(std::optional<fs::path> dir) const {
    // The copy keeps the same progress_ pointer, so it shares this service's jobs and progress.
    // Config is shared as const, so a fresh Config is copied from the current one and changed, and
    // this service's settings stay as they were.
    LocalApiService copy = *this;
    auto config = std::make_shared<Config>(*config_);
    config->setup_ui_dir = std::move(dir);
    copy.config_ = std::move(config);
    return copy;
}

LocalApiService LocalApiService::with_recovery_config(RecoveryConfig recovery) const {
    LocalApiService copy = *this;
    auto config = std::make_shared<Config>(*config_);
    config->recovery = std::move(recovery);
    copy.config_ = std::move(config);
    return copy;
}

InstallProgress LocalApiService::current_install_progress() const { return progress_->current(); }

InstallProgress LocalApiService::set_install_progress(InstallProgress progress) const {
    return progress_->set(std::move(progress));
}

Expected<StartedJob, ApiError> LocalApiService::try_start_job(InstallProgress queued, ApiError refusal) const {
    // queued is copied into the store here and then moved into the StartedJob. The guard holds its
    // own shared pointer to the store, so the store stays alive while the job runs.
    auto started = progress_->try_start(queued, std::move(refusal));
    if (!started) return unexpected(std::move(started).error());
    return StartedJob{std::move(queued), JobGuard(progress_, *started)};
}

void LocalApiService::finish_job(InstallProgress last) const { progress_->finish(last); }

bool LocalApiService::job_in_progress() const { return progress_->job_in_progress(); }

ProgressSubscription LocalApiService::subscribe_install_progress() const { return progress_->subscribe(); }

namespace {

// Visible ASCII (space included) and horizontal tab only.
bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        // Any byte outside ASCII is rejected whatever the signedness of char. For example, byte
        // 0xC3 is -61 when char is signed, which fails c < 0x20, and 195 when it is unsigned,
        // which fails c > 0x7e.
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

Expected<void, ApiError> LocalApiService::require_write_access(const Headers& headers) const {
    auto write = find_header(headers, "x-tavo-local-write");
    if (!write) return unexpected(ApiError::unauthorized("missing local setup write header"));
    if (!is_visible_ascii(*write) || *write != "setup-ui")
        return unexpected(ApiError::unauthorized("invalid local setup write header"));
    const auto& token = config_->token;
    // With no configured token, the write header alone grants access.
    if (!token) return {};
    auto given = find_header(headers, "x-tavo-setup-token");
    if (!given) return unexpected(ApiError::unauthorized("missing setup session token"));
    // A configured token that is not UTF-8 holds a byte no admitted header can carry, so
    // it never matches, as intended.
    if (!is_visible_ascii(*given) || given->empty() || given->size() > 256 ||
        !security::constant_time_eq(*given, *token))
        return unexpected(ApiError::unauthorized("invalid setup session token"));
    // An empty token and one longer than 256 bytes are refused before the comparison, so
    // constant_time_eq only ever sees bounded input.
    return {};
}

// The state is saved before the marker is written. If the marker step fails, the state already
// says complete and the call still returns a 500. A missing state file is a 500; no new state is
// created.
Expected<void, ApiError> LocalApiService::persist_setup_complete() const {
    auto loaded = common::load_state(config_->state_path);
    if (!loaded) return unexpected(to_api_error(loaded.error()));
    if (!*loaded) return unexpected(ApiError::internal("cannot mark setup complete before bootstrap state exists"));
    common::BootstrapState state = std::move(**loaded);
    state.setup_complete = true;
    state.touch();
    if (auto saved = common::save_state(config_->state_path, state); !saved)
        return unexpected(to_api_error(saved.error()));

    const fs::path& marker = config_->recovery.bootstrap_complete_path;
    std::vector<fs::path> made;
    // The directories this call creates are collected in made and passed to the write that
    // follows.
    if (auto parents = common::create_parent_dirs(marker, &made); !parents)
        return unexpected(ApiError::internal(parents.error().text));
    // In place, in root's own folder: an existing marker keeps its inode, mode and owner.
    if (auto written = common::write_file_in_place(marker, "complete", made); !written)
        return unexpected(ApiError::internal(written.error().text));
    return {};
}

Expected<SetupDraftView, ApiError> LocalApiService::save_setup_draft(SetupDraftRequest request) const {
    // Validation runs first, so an invalid draft never reaches the store.
    if (auto valid = validate_setup_draft(request); !valid) return unexpected(std::move(valid).error());
    auto view = draft_store().save(std::move(request));
    if (!view) return unexpected(to_api_error(view.error()));
    return std::move(*view);
}

Expected<void, ApiError> LocalApiService::clear_setup_draft() const {
    if (auto r = draft_store().clear(); !r) return unexpected(to_api_error(r.error()));
    return {};
}

Expected<std::optional<std::uint64_t>, ApiError> LocalApiService::current_draft_updated_at_unix() const {
    auto bundle = draft_store().load_bundle();
    if (!bundle) return unexpected(to_api_error(bundle.error()));
    // No stored draft is a success with no time stamp, not an error.
    if (!*bundle) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>((*bundle)->record.updated_at_unix);
}

Expected<void, ApiError> LocalApiService::ensure_recovery_available() const {
    // The in-process mark counts too: a draft saved during a job publishes "idle".
    if (job_in_progress()) return unexpected(ApiError::conflict(std::string(recovery_unavailable_text)));
    return {};
}

}  // namespace zq::api
