#include "zq-local-api/commands/runners.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zq-common/text.hpp"
#include "zq-common/log.hpp"
#include "zq-provisioner/command.hpp"

extern char** environ;

namespace zq::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::posix::stream_descriptor;

std::string command_display(std::string_view program, const std::vector<std::string>& args) {
    std::string out(program);
    out.push_back(' ');
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += args[i];
    }
    return out;
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    return provisioner::wait_status_text(status);
}

namespace {

// A descriptor closed with its holder.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

Expected<pid_t, common::IoError> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                             int out, int err) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    // Asio's sockets and every other descriptor of the daemon stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return unexpected(common::IoError::from_errno(rc));
    return pid;
}

namespace {

// Waits for a child nobody awaits any more, so it leaves no zombie; the runners never
// kill a child.
void reap_later(pid_t pid) noexcept {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the zombie stays until the daemon ends.
    }
}

}  // namespace

asio::awaitable<Expected<int, common::IoError>> wait_child(pid_t pid) {
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (!reaped) reap_later(pid);
        }
    } reaper{pid};
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        stream_descriptor exited(co_await asio::this_coro::executor, pidfd);
        boost::system::error_code ec;
        co_await exited.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return unexpected(common::IoError::from_errno(ECANCELED));
    }
    // Without a pidfd (an old kernel) the wait blocks; it still ends when the child does.
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            reaper.reaped = true;
            co_return status;
        }
        if (errno != EINTR) {
            reaper.reaped = errno == ECHILD;
            co_return unexpected(common::IoError::from_errno(errno));
        }
    }
}

namespace {

asio::awaitable<boost::system::error_code> read_to_end(stream_descriptor& pipe, std::string& sink) {
    boost::system::error_code ec;
    co_await asio::async_read(pipe, asio::dynamic_buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) ec = {};
    co_return ec;
}

std::string cleaned(std::string_view bytes) { return std::string(text::trim(text::lossy_utf8(bytes))); }

}  // namespace

asio::awaitable<Expected<void, FactoryResetError>> run_required_command(std::string program,
                                                                        std::vector<std::string> args) {
    const std::string display = command_display(program, args);
    auto pid = spawn_child(program, args);
    if (!pid) co_return unexpected(FactoryResetError("failed to execute " + display + ": " + pid.error().text));
    auto status = co_await wait_child(*pid);
    if (!status) co_return unexpected(FactoryResetError("failed to execute " + display + ": " + status.error().text));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        co_return unexpected(FactoryResetError("command failed: " + display + " (" + exit_status_text(*status) + ")"));
    co_return Expected<void, FactoryResetError>{};
}

asio::awaitable<void> run_best_effort_command(std::string program, std::vector<std::string> args) {
    auto done = co_await run_required_command(std::move(program), std::move(args));
    if (!done) log::warn("best-effort recovery command failed", {{"error", done.error().message()}});
}

asio::awaitable<Expected<CapturedCommand, common::IoError>> capture_command_output(std::string program,
                                                                                   std::vector<std::string> args) {
    using namespace asio::experimental::awaitable_operators;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return unexpected(common::IoError::from_errno(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return unexpected(common::IoError::from_errno(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    auto pid = spawn_child(program, args, out_write.fd, err_write.fd);
    // Our write ends go at once, so the reads see the end when the child (and its own
    // children) close theirs.
    { Fd drop_out(out_write.release()), drop_err(err_write.release()); }
    if (!pid) co_return unexpected(std::move(pid).error());

    auto executor = co_await asio::this_coro::executor;
    stream_descriptor out(executor, out_read.release());
    stream_descriptor err(executor, err_read.release());
    std::string out_bytes, err_bytes;
    auto [out_ec, err_ec, status] =
        co_await (read_to_end(out, out_bytes) && read_to_end(err, err_bytes) && wait_child(*pid));
    if (!status) co_return unexpected(std::move(status).error());
    if (out_ec) co_return unexpected(common::IoError::from_errno(out_ec.value()));
    if (err_ec) co_return unexpected(common::IoError::from_errno(err_ec.value()));
    co_return CapturedCommand{cleaned(out_bytes), cleaned(err_bytes)};
}

namespace {

Expected<void, ApiStorageError> io_failure(int err) {
    return unexpected(ApiStorageError::io(common::IoError::from_errno(err)));
}

}  // namespace

Expected<void, ApiStorageError> remove_file_if_exists(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return io_failure(errno);
}

Expected<void, ApiStorageError> remove_dir_if_exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return io_failure(errno);
    }
    if (S_ISLNK(st.st_mode)) return remove_file_if_exists(path);
    if (!S_ISDIR(st.st_mode)) return io_failure(ENOTDIR);
    // remove_all removes links inside the tree without following them.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return io_failure(ec.value());
    return {};
}

std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace zq::api
