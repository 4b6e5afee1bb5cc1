#include "zq-local-api/commands/runners.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zq-common/compiler.hpp"
#include "zq-common/spawn.hpp"
#include "zq-common/text.hpp"
#include "zq-common/log.hpp"
#include "zq-provisioner/command.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/tree.hpp"
#include "zq-local-api/http/blocking.hpp"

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

std::string deadline_text(std::chrono::milliseconds deadline) {
    const auto ms = deadline.count();
    return "did not finish within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

Expected<pid_t, common::IoError> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                             int out, int err, common::ChildGroup group) {
    auto pid = common::spawn_child_process(program, args, {out, err}, nullptr, group);
    if (pid.failure.kind == common::SpawnFailure::Kind::nul_byte)
        return unexpected(common::IoError{EINVAL, "nul byte found in provided data"});
    if (!pid.ok()) return unexpected(common::IoError::from_errno(pid.failure.os_code));
    return pid.value;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a child nobody awaits any more, so it leaves no zombie.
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

// The child is still unreaped, so its pid names its group and nobody else's.
void kill_group(pid_t pid) noexcept {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Without a pidfd the wait polls on the blocking pool a slice at a time: no I/O thread
// waits, no pool thread is held for longer than a slice (the pool has only a few), and the
// deadline and a cancel are looked at between slices.
constexpr std::chrono::milliseconds poll_slice{50};
constexpr std::chrono::milliseconds poll_step{5};

struct Polled {
    bool exited = false;
    int status = 0;
    int error = 0;  // errno of a failed waitpid
};

Polled poll_exit(pid_t pid, Clock::time_point until) {
    for (;;) {
        Polled out;
        const pid_t r = ::waitpid(pid, &out.status, WNOHANG);
        if (r == pid) {
            out.exited = true;
            return out;
        }
        if (r < 0 && errno != EINTR) {
            out.error = errno;
            return out;
        }
        if (r == 0) {
            if (Clock::now() >= until) return out;
            std::this_thread::sleep_for(poll_step);
        }
    }
}

// The wait's outcome once the child is reaped or cannot be; none while it runs.
std::optional<Expected<int, common::IoError>> outcome(const Polled& polled, bool& reaped) {
    if (polled.exited) {
        reaped = true;
        return polled.status;
    }
    if (polled.error == 0) return std::nullopt;
    reaped = polled.error == ECHILD;
    return unexpected(common::IoError::from_errno(polled.error));
}

}  // namespace

asio::awaitable<Expected<int, common::IoError>> wait_child(pid_t pid, ChildDeadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (!reaped) reap_later(pid);
        }
    } reaper{pid};
    const Clock::time_point until = deadline ? Clock::now() + *deadline : Clock::time_point::max();
    auto timed_out = [&] {
        kill_group(pid);
        return unexpected(common::IoError{ETIMEDOUT, deadline_text(*deadline)});
    };
    auto executor = co_await asio::this_coro::executor;
    if (int pidfd = common::open_child_exit_fd(pid); pidfd >= 0) {
        const common::HeldChildDescriptors held(1);
        stream_descriptor exited(executor, pidfd);
        boost::system::error_code ec;
        if (deadline) {
            asio::steady_timer timer(executor, until);
            auto ended = co_await (exited.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                                   timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (ended.index() == 1) {
                if (std::get<0>(std::get<1>(ended)) == asio::error::operation_aborted)
                    co_return unexpected(common::IoError::from_errno(ECANCELED));
                co_return timed_out();
            }
            ec = std::get<0>(std::get<0>(ended));
        } else {
            co_await exited.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == asio::error::operation_aborted) co_return unexpected(common::IoError::from_errno(ECANCELED));
        // It has exited: reaping it does not block.
        if (auto done = outcome(poll_exit(pid, Clock::time_point::min()), reaper.reaped)) co_return std::move(*done);
    }
    for (;;) {
        auto done = outcome(
            co_await run_blocking([&] { return poll_exit(pid, std::min(until, Clock::now() + poll_slice)); }),
            reaper.reaped);
        if (done) co_return std::move(*done);
        if (Clock::now() >= until) co_return timed_out();
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return unexpected(common::IoError::from_errno(ECANCELED));
    }
}

namespace {

// To the end of the stream, keeping what the cap allows, or until `stopped`. The flag, not
// the cancel alone, ends it: a read that completed just before the cancel is not aborted,
// and the next read would wait for a writer that may never write or close.
asio::awaitable<boost::system::error_code> read_to_end(stream_descriptor& pipe, common::CappedOutput& sink,
                                                       const bool& stopped) {
    std::array<char, 65536> buf;
    for (;;) {
        boost::system::error_code ec;
        std::size_t got =
            co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        sink.append(std::string_view(buf.data(), got));
        if (ec == asio::error::eof) co_return boost::system::error_code{};
        if (stopped && !ec) ec = asio::error::operation_aborted;
        if (ec == asio::error::operation_aborted) sink.stop_early();
        if (ec) co_return ec;
    }
}

common::ChildGroup group_for(const ChildDeadline& deadline) {
    return deadline ? common::ChildGroup::own : common::ChildGroup::daemons;
}

// Lossy UTF-8, trimmed.
std::string cleaned(std::string kept) { return std::string(text::trim(text::lossy_utf8(kept))); }

// Cleaning walks every byte, a few milliseconds a megabyte: output longer than this (a
// journal of long lines) is cleaned on the blocking pool, not on the I/O thread.
constexpr std::size_t clean_in_place_limit = 64 * 1024;

}  // namespace

asio::awaitable<Expected<void, FactoryResetError>> run_required_command(std::string program,
                                                                        std::vector<std::string> args,
                                                                        ChildDeadline deadline) {
    const std::string display = command_display(program, args);
    auto failed = [&](const std::string& why) {
        return unexpected(FactoryResetError("command failed: " + display + " (" + why + ")"));
    };
    auto pid = co_await run_blocking([&] { return spawn_child(program, args, -1, -1, group_for(deadline)); });
    if (!pid) co_return unexpected(FactoryResetError("failed to execute " + display + ": " + pid.error().text));
    auto status = co_await wait_child(*pid, deadline);
    // Killed at its deadline, it ran and failed: the deadline stands for its exit status.
    if (!status && deadline && status.error().os_code == ETIMEDOUT) co_return failed(status.error().text);
    if (!status) co_return unexpected(FactoryResetError("failed to execute " + display + ": " + status.error().text));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) co_return failed(exit_status_text(*status));
    co_return Expected<void, FactoryResetError>{};
}

asio::awaitable<void> run_best_effort_command(std::string program, std::vector<std::string> args,
                                             ChildDeadline deadline) {
    auto done = co_await run_required_command(std::move(program), std::move(args), deadline);
    if (!done) log::warn("best-effort recovery command failed", {{"error", done.error().message()}});
}

ZQ_GCC_BUG_109224_BEGIN
asio::awaitable<Expected<CapturedCommand, common::IoError>> capture_command_output(
    std::string program, std::vector<std::string> args, CaptureLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    // No descriptor left for the pipes: the child cannot be started.
    auto out_pipe = common::make_child_pipe();
    if (!out_pipe.ok()) co_return unexpected(common::IoError::from_errno(out_pipe.failure.os_code));
    auto err_pipe = common::make_child_pipe();
    if (!err_pipe.ok()) co_return unexpected(common::IoError::from_errno(err_pipe.failure.os_code));
    const common::HeldChildDescriptors read_ends(2);
    common::HeldChildDescriptors write_ends(2);

    auto pid = co_await run_blocking([&] {
        return spawn_child(program, args, out_pipe.value.write_end.get(), err_pipe.value.write_end.get(),
                           group_for(limits.deadline));
    });
    // Our write ends go at once, so the reads see the end when the child (and its own
    // children) close theirs.
    out_pipe.value.write_end.reset();
    err_pipe.value.write_end.reset();
    write_ends.release();
    if (!pid) co_return unexpected(std::move(pid).error());

    auto executor = co_await asio::this_coro::executor;
    stream_descriptor out(executor, out_pipe.value.read_end.release());
    stream_descriptor err(executor, err_pipe.value.read_end.release());
    common::CappedOutput out_bytes, err_bytes;
    // A background process the child left may hold the pipes for ever: reading stops
    // `output_grace` after the child itself has exited, keeping what came until then.
    bool reading = true;
    bool stopped = false;
    asio::steady_timer grace(executor);
    auto read_both = [&]() -> asio::awaitable<std::pair<boost::system::error_code, boost::system::error_code>> {
        auto [out_ec, err_ec] =
            co_await (read_to_end(out, out_bytes, stopped) && read_to_end(err, err_bytes, stopped));
        reading = false;
        grace.cancel();
        co_return std::pair{out_ec, err_ec};
    };
    auto wait_then_grace = [&]() -> asio::awaitable<Expected<int, common::IoError>> {
        auto status = co_await wait_child(*pid, limits.deadline);
        if (reading) {
            grace.expires_after(limits.output_grace);
            boost::system::error_code ec;
            co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (reading) {
                stopped = true;
                out.cancel();
                err.cancel();
            }
        }
        co_return status;
    };
    auto [codes, status] = co_await (read_both() && wait_then_grace());
    if (!status) co_return unexpected(std::move(status).error());
    for (const auto& ec : {codes.first, codes.second}) {
        if (ec && ec != asio::error::operation_aborted) co_return unexpected(common::IoError::from_errno(ec.value()));
    }
    // A stream cut at its cap or at the grace may end in the head of a secret that no check
    // recognises: the caller's tail goes, the rest of the line stays.
    std::string out_kept = std::move(out_bytes).take_kept(limits.held_back);
    std::string err_kept = std::move(err_bytes).take_kept(limits.held_back);
    auto clean = [&] { return CapturedCommand{cleaned(std::move(out_kept)), cleaned(std::move(err_kept))}; };
    if (out_kept.size() + err_kept.size() > clean_in_place_limit) co_return co_await run_blocking(clean);
    co_return clean();
}
ZQ_GCC_BUG_109224_END

namespace {

Expected<void, ApiStorageError> io_failure(int err) {
    return unexpected(ApiStorageError::io(common::IoError::from_errno(err)));
}

// The engine's failures here are all I/O: its errno and the system's text.
Expected<void, ApiStorageError> engine_failure(const provisioner::ProvisionerError& e) {
    return unexpected(ApiStorageError::io(common::IoError{e.os_errno, e.detail}));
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
    // Links inside the tree are removed, not followed, and however deep it goes the walk
    // holds only a few descriptors.
    if (auto removed = provisioner::remove_tree(path); !removed) return engine_failure(removed.error());
    return {};
}

Expected<void, ApiStorageError> remove_runtime_root(const fs::path& root) {
    if (auto r = provisioner::finish_interrupted_restore(provisioner::resolve_runtime_root(root)); !r)
        return engine_failure(r.error());
    return remove_dir_if_exists(root);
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
