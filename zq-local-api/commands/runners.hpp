#pragma once
// The child processes and removals shared by setup, install, recovery and troubleshooting.
// The runners start each program on the blocking pool (the search of PATH and the exec
// are file work) and wait for it asynchronously, so no worker thread is held while a
// program runs; the removals are plain blocking calls.
//
// Every child is started by the shared policy of zq-common/spawn.hpp.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zq-common/atomic_file.hpp"
#include "zq-common/expected.hpp"
#include "zq-common/spawn.hpp"
#include "zq-local-api/state/storage.hpp"

namespace zq::api {

// The shared error of every runner caller; shown as its message, unchanged.
class FactoryResetError {
public:
    explicit FactoryResetError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const std::string& to_string() const { return message_; }
    bool operator==(const FactoryResetError&) const = default;

private:
    std::string message_;
};

// What a captured child wrote: lossy UTF-8, trimmed of Unicode white space.
struct CapturedCommand {
    std::string stdout_text;
    std::string stderr_text;
};

// An argument list built without a braced list (g++ 12 cannot keep one alive across a
// co_await in a coroutine).
template <class... A>
std::vector<std::string> command_args(A&&... args) {
    std::vector<std::string> out;
    out.reserve(sizeof...(args));
    (out.emplace_back(std::forward<A>(args)), ...);
    return out;
}

// "{program} {args joined by blanks}"; a program without arguments keeps the blank.
std::string command_display(std::string_view program, const std::vector<std::string>& args);

// "exit status: 3" for a normal exit, "signal: 9 (SIGKILL)" for a killed child.
std::string exit_status_text(int wait_status);

// A child's time limit. None lets it run for as long as it lives (the recovery jobs'
// commands); at the deadline the child and its process group are killed with SIGKILL and
// reaped, and its wait fails with `deadline_text`.
using ChildDeadline = std::optional<std::chrono::milliseconds>;

// "did not finish within 10 s" (in ms below whole seconds, as a test's deadline may be).
std::string deadline_text(std::chrono::milliseconds deadline);

// The primitives under the runners. Starts the program (found on PATH without a slash);
// `out` and `err`, when not -1, replace its stdout and stderr.
Expected<pid_t, common::IoError> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                             int out = -1, int err = -1,
                                             common::ChildGroup group = common::ChildGroup::daemons);
// The child's raw wait status, awaited on its pidfd so no thread is held meanwhile; without
// a pidfd (no descriptor left, or an old kernel) on the blocking pool, never on the calling
// I/O thread. A wait that is cancelled, or whose coroutine is destroyed, leaves the child to
// a reaper thread: it runs to its end and leaves no zombie. With a deadline the child must
// lead its own process group (spawn_child with ChildGroup::own).
boost::asio::awaitable<Expected<int, common::IoError>> wait_child(pid_t pid, ChildDeadline deadline = std::nullopt);

// Runs the program to its end with the daemon's stdout and stderr. "failed to execute
// {}: {}" when it cannot be started or waited for, "command failed: {} ({})" when it ends
// other than with code 0 or is killed at its deadline ("did not finish within 10 s").
boost::asio::awaitable<Expected<void, FactoryResetError>> run_required_command(std::string program,
                                                                               std::vector<std::string> args,
                                                                               ChildDeadline deadline = std::nullopt);

// The same; a failure is the warning "best-effort recovery command failed" only.
boost::asio::awaitable<void> run_best_effort_command(std::string program, std::vector<std::string> args,
                                                     ChildDeadline deadline = std::nullopt);

struct CaptureLimits {
    ChildDeadline deadline;
    // How long reading goes on once the child itself has exited.
    std::chrono::milliseconds output_grace = common::child_output_grace;
    // What a stream cut short loses at its end: a caller that hides staged secrets passes
    // the set's cut_tail_bytes, since only it knows them.
    std::size_t held_back = 0;
};

// Both outputs read together with the wait, to their end or until `output_grace` after the
// child has exited, each kept up to common::child_output_cap; the exit status is dropped.
boost::asio::awaitable<Expected<CapturedCommand, common::IoError>> capture_command_output(
    std::string program, std::vector<std::string> args, CaptureLimits limits = {});

// A missing path is success. A directory is an error for the file removal, a plain file
// for the directory removal; links are removed, never followed.
Expected<void, ApiStorageError> remove_file_if_exists(const std::filesystem::path& path);
Expected<void, ApiStorageError> remove_dir_if_exists(const std::filesystem::path& path);
// The runtime root, after what an interrupted restore left beside it (beside the link's
// target when the root is a link), which would otherwise come back as the runtime at the
// next install.
Expected<void, ApiStorageError> remove_runtime_root(const std::filesystem::path& root);

// The text of the exception being handled; for a job's last word.
std::string current_exception_text();

}  // namespace zq::api
