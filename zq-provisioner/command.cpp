#include "zq-provisioner/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "zq-common/text.hpp"
#include "zq-provisioner/paths.hpp"

extern char** environ;

namespace zq::provisioner {

namespace {

constexpr std::size_t max_excerpt_chars = 240;

// Closes a descriptor once; the spawn and read paths share the pipe ends.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Keeps a pipe end off 0, 1 and 2, so the child's dup2 and open actions cannot clobber it
// when the daemon was started with a standard descriptor closed.
int above_std_fds(int fd) {
    if (fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// A close-on-exec pipe whose ends are both above the standard descriptors.
int make_pipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    ends[0] = above_std_fds(ends[0]);
    ends[1] = above_std_fds(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        int err = errno;
        if (ends[0] >= 0) ::close(ends[0]);
        if (ends[1] >= 0) ::close(ends[1]);
        return err;
    }
    return 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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

// Reads both pipes to their ends together, so neither can fill up while the other is read.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buf;
    int open_count = 2;
    while (open_count > 0) {
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got > 0) {
                sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // the caller closes it
                --open_count;
            }
        }
    }
    return 0;
}

constexpr std::array<std::string_view, 32> signal_names{
    "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS"};

}  // namespace

CommandSpec CommandSpec::shell(std::string label, std::string command_line) {
    CommandSpec spec;
    spec.display = command_line;
    spec.program = "/bin/sh";
    spec.args = {"-lc", std::move(command_line)};
    spec.label = std::move(label);
    return spec;
}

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

std::string truncate_output(std::string_view text) {
    std::string_view trimmed = zq::text::trim(text);
    std::string_view head = zq::text::truncate_chars(trimmed, max_excerpt_chars);
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return std::string(head) + "...";
}

std::string command_failed_error(std::string_view label, std::string_view display,
                                 const CommandResult& result) {
    std::string text = std::string(label) + " command failed: " + std::string(display) + " (" +
                       result.status + ")";
    if (!result.stderr_excerpt.empty()) text += ": " + result.stderr_excerpt;
    return text;
}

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

Result<CommandResult> execute_command(const CommandSpec& spec, const EnvOverrides& env) {
    bool nul = has_nul(spec.program);
    for (const auto& a : spec.args) nul = nul || has_nul(a);
    for (const auto& [k, v] : env) nul = nul || has_nul(k) || has_nul(v) || k.find('=') != std::string::npos;
    if (nul) return fail(ProvisionerError::invalid_input("nul byte found in provided data"));

    std::vector<std::string> environment = child_environment(env);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_store;
    argv_store.reserve(spec.args.size() + 1);
    argv_store.push_back(spec.program);
    for (const auto& a : spec.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Pipes are close-on-exec in the parent; the file actions give the child its copies.
    int out_pipe[2];
    int err_pipe[2];
    if (int err = make_pipe(out_pipe); err != 0) return fail_errno(err);
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (int err = make_pipe(err_pipe); err != 0) return fail_errno(err);
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnAttributes sa;
    posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, err_write.fd, STDERR_FILENO);
    // Nothing else of the daemon (listener, connections, files) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, STDERR_FILENO + 1);

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&sa.attr, &default_signals);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return fail_errno(rc);
    out_write.reset();
    err_write.reset();

    std::string out;
    std::string err;
    int read_error = drain(out_read.fd, err_read.fd, out, err);
    out_read.reset();
    err_read.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    if (read_error != 0) return fail_errno(read_error);

    CommandResult result;
    result.status = wait_status_text(status);
    result.stdout_excerpt = truncate_output(zq::text::lossy_utf8(out));
    result.stderr_excerpt = truncate_output(zq::text::lossy_utf8(err));
    result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace zq::provisioner
