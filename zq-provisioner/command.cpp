/*
 * Runs an external command for the provisioner and records its outcome. execute_command checks the
 * environment overrides, builds the child's environment and spawns the program with stdout and
 * stderr on pipes. drain reads both pipes until they end, or until a grace period after the child
 * exits. The child is then reaped with waitpid. The wait status becomes text, and each stream
 * becomes a scrubbed, capped excerpt. CommandSpec::shell and CommandSpec::direct build specs with
 * a display form, and command_failed_error turns a result into a message.
 */
#include "zq-provisioner/command.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "zq-common/spawn.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/paths.hpp"

extern char** environ;

namespace zq::provisioner {

namespace {

// Each excerpt keeps at most this many characters.
constexpr std::size_t max_excerpt_chars = 240;

// The parent's entries are copied except those whose name is overridden; the overrides are then
// appended. With PATH=/usr/bin inherited and an override PATH=/opt, the child gets only PATH=/opt,
// at the end. An entry without '=' is treated as a name on its own.
std::vector<std::string> child_environment(const EnvOverrides& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (overrides.find(std::string(name)) != overrides.end()) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

// Reads both pipes together, so neither can fill up while the other is read, until both
// end or until `grace` after the child has exited (`exit_fd`, when there is one, becomes
// readable then): a background process the child left may hold the pipes for ever. What
// was read by then is kept, up to the cap of each stream; a stream still open is cut.
int drain(int out_fd, int err_fd, int exit_fd, std::chrono::milliseconds grace, common::CappedOutput& out,
          common::CappedOutput& err) {
    using clock = std::chrono::steady_clock;
    // When exit_fd is negative, poll ignores that slot, and no grace period ever starts.
    std::array<pollfd, 3> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}}};
    std::array<common::CappedOutput*, 2> sinks{&out, &err};
    std::array<char, 65536> buf;
    int open_count = 2;
    std::optional<clock::time_point> stop_at;
    // The loop ends when both pipes have ended, when the grace deadline passes, or on a poll
    // error.
    while (open_count > 0) {
        int timeout = -1;
        if (stop_at) {
            // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout that
            // would spin without waiting.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*stop_at - clock::now()).count();
            if (left <= 0) {
                for (std::size_t i = 0; i < sinks.size(); ++i)
                    if (fds[i].fd >= 0) sinks[i]->stop_early();
                break;
            }
            timeout = static_cast<int>(left);
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Returns poll's errno; execute_command still reaps the child before reporting it.
            return errno;
        }
        // The exit descriptor is used only once: it starts the grace deadline and is then dropped.
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            fds[2].fd = -1;
            stop_at = clock::now() + grace;
        }
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // One chunk of up to 64 KiB per ready stream per poll, so a busy stream cannot starve
            // the other.
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got > 0) {
                sinks[i]->append(std::string_view(buf.data(), static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // the caller closes it
                --open_count;
            }
        }
    }
    return 0;
}

// A stream cut at its cap or at the grace holds back the tail that may begin a secret in
// a form the scrub could no longer recognise; the rest of its last line stays.
std::string excerpt_of(common::CappedOutput stream, const common::SecretSet& secrets) {
    // take_kept is given how many tail bytes to hold back. Invalid UTF-8 is replaced before
    // scrubbing and capping.
    return common::scrubbed_excerpt(zq::text::lossy_utf8(std::move(stream).take_kept(secrets.cut_tail_bytes())),
                                    secrets, max_excerpt_chars);
}

constexpr std::array<std::string_view, 32> signal_names{
    "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS"};

}  // namespace

// The line runs under /bin/sh -lc, so the shell parses it; the display form is the line as given.
CommandSpec CommandSpec::shell(std::string label, std::string command_line) {
    CommandSpec spec;
    spec.display = command_line;
    spec.program = "/bin/sh";
    spec.args = {"-lc", std::move(command_line)};
    spec.label = std::move(label);
    return spec;
}

// The display form joins the program and args with single spaces and no quoting. Program
// /usr/bin/x with args {"a", "b c"} displays as "/usr/bin/x a b c".
CommandSpec CommandSpec::direct(std::string label, const std::filesystem::path& program,
                                std::vector<std::string> args) {
    CommandSpec spec;
    spec.program = path_text(program);
    spec.display = spec.program;
    if (!args.empty()) {
        spec.display += ' ';
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i > 0) spec.display += ' ';
            spec.display += args[i];
        }
    }
    spec.args = std::move(args);
    spec.label = std::move(label);
    return spec;
}

// Scrubs with an empty SecretSet, so the 240-character cap is the only limit tied to this file.
std::string truncate_output(std::string_view text) {
    return common::scrubbed_excerpt(text, common::SecretSet{}, max_excerpt_chars);
}

// With label "install", display "sh x", status "exit code 1" and stderr "boom", this gives
// "install command failed: sh x (exit code 1): boom". The ": boom" part is left out when stderr is
// empty.
std::string command_failed_error(std::string_view label, std::string_view display,
                                 const CommandResult& result) {
    std::string text = std::string(label) + " command failed: " + std::string(display) + " (" +
                       result.status + ")";
    if (!result.stderr_excerpt.empty()) text += ": " + result.stderr_excerpt;
    return text;
}

// An exit of 3 gives "exit code 3". A signal from 1 to 31 adds its name from signal_names, and any
// other number appears alone. " (core dumped)" is appended when a core was written.
std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(sig);
        if (sig > 0 && static_cast<std::size_t>(sig) < signal_names.size())
            text += " (" + std::string(signal_names[static_cast<std::size_t>(sig)]) + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "unrecognised wait status: " + std::to_string(status);
}

Result<CommandResult> execute_command(const CommandSpec& spec, const EnvOverrides& env,
                                      const CommandOptions& options) {
    // Names containing '=' or NUL are rejected before anything is spawned; values are not checked
    // here.
    for (const auto& [name, value] : env) {
        if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
            return fail(ProvisionerError::invalid_input("nul byte found in provided data"));
    }
    const std::vector<std::string> environment = child_environment(env);

    auto out_pipe = common::make_child_pipe();
    if (!out_pipe.ok()) return fail_errno(out_pipe.failure.os_code);
    auto err_pipe = common::make_child_pipe();
    if (!err_pipe.ok()) return fail_errno(err_pipe.failure.os_code);
    // Counted while held, so the daemon's listener leaves room for them.
    common::HeldChildDescriptors read_ends(2);
    common::HeldChildDescriptors write_ends(2);

    auto pid = common::spawn_child_process(spec.program, spec.args,
                                           {out_pipe.value.write_end.get(), err_pipe.value.write_end.get()},
                                           &environment);
    // Our write ends go at once, so the reads see the end when the child closes its own.
    out_pipe.value.write_end.reset();
    err_pipe.value.write_end.reset();
    // The count of held descriptors drops once both write ends are closed.
    write_ends.release();
    // Checked before ok(), so a NUL in the program or args is reported as invalid input, not as an
    // OS error.
    if (pid.failure.kind == common::SpawnFailure::Kind::nul_byte)
        return fail(ProvisionerError::invalid_input("nul byte found in provided data"));
    if (!pid.ok()) return fail_errno(pid.failure.os_code);

    // When no exit descriptor is available, none is counted, and drain waits for both pipes to end
    // with no grace period.
    common::UniqueFd exited(common::open_child_exit_fd(pid.value));
    common::HeldChildDescriptors exit_fd(exited.get() >= 0 ? 1 : 0);
    common::CappedOutput out;
    common::CappedOutput err;
    int read_error = drain(out_pipe.value.read_end.get(), err_pipe.value.read_end.get(), exited.get(),
                           options.output_grace, out, err);
    // The read ends close before waitpid, so a process still writing to them no longer blocks on a
    // full pipe.
    out_pipe.value.read_end.reset();
    err_pipe.value.read_end.reset();
    read_ends.release();
    exited.reset();
    exit_fd.release();

    int status = 0;
    // The child is always reaped, retrying on EINTR, before any drain error is reported.
    while (::waitpid(pid.value, &status, 0) < 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    // A drain error is returned only after the child has been reaped.
    if (read_error != 0) return fail_errno(read_error);

    CommandResult result;
    result.status = wait_status_text(status);
    result.stdout_excerpt = excerpt_of(std::move(out), options.secrets);
    result.stderr_excerpt = excerpt_of(std::move(err), options.secrets);
    // A child killed by a signal, or exiting with any nonzero code, counts as failure.
    result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace zq::provisioner
