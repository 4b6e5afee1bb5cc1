/*
 * Implements the setup-draft, option, device-status and cloud-config handlers and the
 * LocalApiService members that wrap the draft store. Store errors become ApiError through
 * to_api_error, and the write routes and the cloud-config read check require_write_access first.
 * put_cloud_config validates the body, writes the daemon environment file, then restarts the
 * daemon unit by spawning systemctl and awaiting its exit through a pidfd, so the coroutine holds
 * no thread while it waits; a signal or a non-zero exit becomes an internal error with the status
 * text.
 */
#include "zq-local-api/server/setup_routes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zq-common/atomic_file.hpp"
#include "zq-local-api/server/cloud_config.hpp"
#include "zq-local-api/server/storage.hpp"
#include "zq-local-api/service.hpp"
#include "zq-provisioner/command.hpp"

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace zq::api {

namespace asio = boost::asio;

// Validation runs first, so an invalid request never reaches the store.
Expected<SetupDraftView, ApiError> LocalApiService::save_setup_draft(SetupDraftRequest request) const {
    if (auto valid = validate_setup_draft(request); !valid) return unexpected(std::move(valid).error());
    auto view = draft_store().save(std::move(request));
    if (!view) return unexpected(to_api_error(view.error()));
    return std::move(*view);
}

Expected<void, ApiError> LocalApiService::clear_setup_draft() const {
    if (auto r = draft_store().clear(); !r) return unexpected(to_api_error(r.error()));
    return {};
}

// Three outcomes: a store error, an empty optional when no draft exists, or the draft's
// updated_at_unix.
Expected<std::optional<std::uint64_t>, ApiError> LocalApiService::current_draft_updated_at_unix() const {
    auto bundle = draft_store().load_bundle();
    if (!bundle) return unexpected(to_api_error(bundle.error()));
    if (!*bundle) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>((*bundle)->record.updated_at_unix);
}

Reply get_setup_draft(const LocalApiService& svc, const Request&) {
    auto bundle = svc.draft_store().load_bundle();
    if (!bundle) return unexpected(to_api_error(bundle.error()));
    // No draft is a successful JSON null, not an error.
    if (!*bundle) return Response::json("null");
    // The binding lets record and secrets be moved into the view.
    auto& [record, secrets] = **bundle;
    return Response::json(json::write_compact(build_setup_view(std::move(record), std::move(secrets))));
}

Reply put_setup_draft(const LocalApiService& svc, const Request& req, SetupDraftRequest body) {
    if (auto allowed = svc.require_write_access(req.headers); !allowed) return unexpected(std::move(allowed).error());
    auto view = svc.save_setup_draft(std::move(body));
    if (!view) return unexpected(std::move(view).error());
    // Also while a job runs: a saved draft always resets the progress to "draft-saved".
    svc.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved",
                                                   "Configuration draft saved. Waiting for explicit install start."));
    return Response::json(json::write_compact(*view));
}

Reply get_gateway_options(const Request&) {
    return Response::json(json::write_compact(gateway_options()));
}

Reply get_llm_provider_options(const Request&) {
    return Response::json(json::write_compact(llm_provider_options()));
}

Expected<DeviceStatusResponse, ApiError> build_device_status_response(const LocalApiService& svc) {
    // Any failed load, of the state or of the draft timestamp, ends the build with that error.
    auto state = common::load_state(svc.state_path());
    if (!state) return unexpected(to_api_error(state.error()));
    InstallProgress progress = svc.current_install_progress();
    auto draft_updated = svc.current_draft_updated_at_unix();
    if (!draft_updated) return unexpected(std::move(draft_updated).error());
    return assemble_device_status(std::move(*state), std::move(progress), *draft_updated,
                                  current_local_hostname(svc.recovery().hostname_path),
                                  common::metadata_readable(svc.draft_path()),
                                  svc.setup_session_token().has_value());
}

Reply get_device_status(const LocalApiService& svc, const Request&) {
    auto status = build_device_status_response(svc);
    if (!status) return unexpected(std::move(status).error());
    return Response::json(json::write_compact(*status));
}

Reply get_cloud_config(const LocalApiService& svc, const Request& req) {
    // Reading the cloud config needs write access too.
    if (auto allowed = svc.require_write_access(req.headers); !allowed) return unexpected(std::move(allowed).error());
    return Response::json(json::write_compact(read_cloud_config(svc.recovery().daemon_env_path)));
}

namespace {

// Spawns the program found on PATH with this process's stdout and stderr, an empty stdin,
// no other inherited descriptor, and default signal handling.
Expected<pid_t, common::IoError> spawn_inherited(const std::string& program, std::vector<std::string> args) {
    // argv is the program name, then each argument, then a terminating null; args is taken by
    // value so data() yields the mutable char* that argv needs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Closes every descriptor above stderr in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so SIGPIPE is reset to its default here.
    sigaddset(&defaults, SIGPIPE);
    // An empty mask keeps the child from inheriting signals blocked in the calling thread.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number rather than setting errno.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    // Both objects are destroyed before the result is checked, so neither leaks on failure.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return unexpected(common::IoError::from_errno(rc));
    return pid;
}

// Waits for the child without holding a worker thread: its pidfd turns readable on exit.
asio::awaitable<int> wait_child(pid_t pid) {
    // If pidfd_open fails, the function falls through to a blocking waitpid.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        // The stream_descriptor owns the pidfd and closes it when it goes out of scope.
        asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, pidfd);
        boost::system::error_code ec;
        // A wait error is only recorded in ec; waitpid below runs either way and reaps the child.
        co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    int status = 0;
    // Retried only on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return status;
}

// "exit status: 3" for a normal exit, as the platform words it; signals as the provisioner does.
std::string exit_status_text(int status) {
    // A normal exit with code 3 gives "exit status: 3"; any other status is worded by
    // wait_status_text.
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    return provisioner::wait_status_text(status);
}

}  // namespace

// Parameters are taken by value because the coroutine suspends while systemctl runs.
asio::awaitable<Reply> put_cloud_config(LocalApiService svc, Request req, CloudConfig body) {
    if (auto allowed = svc.require_write_access(req.headers); !allowed)
        co_return unexpected(std::move(allowed).error());
    if (auto clean = check_cloud_config(body); !clean) co_return unexpected(std::move(clean).error());
    if (auto written = write_cloud_config(svc.recovery().daemon_env_path, body); !written)
        co_return unexpected(std::move(written).error());
    // The environment file has already been written when the restart runs, so a failed restart
    // leaves the new file in place.
    auto pid = spawn_inherited("systemctl", {"restart", std::string(daemon_unit)});
    if (!pid) co_return unexpected(ApiError::internal("failed to execute systemctl restart: " + pid.error().text));
    const int status = co_await wait_child(*pid);
    // Success needs a normal exit with code 0; on success the reply echoes the body that was
    // written.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        co_return unexpected(ApiError::internal("systemctl restart failed (" + exit_status_text(status) + ")"));
    co_return Response::json(json::write_compact(body));
}

}  // namespace zq::api
