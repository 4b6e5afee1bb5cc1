/*
 * Helpers for running child processes. A capped buffer collects child output, flags a cut and
 * trims a cut tail back to a whole character. Spawning goes through posix_spawnp: stdin reads
 * /dev/null, the given descriptors become stdout and stderr, every descriptor above stderr is
 * closed, signals are unblocked, SIGPIPE is reset to default, and the child may get its own
 * process group. A process-wide count of descriptors held for children runs a registered wake
 * callback on each release, and the opener of process exit descriptors can be swapped for tests.
 */
#include "zq-common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>

extern char** environ;

namespace zq::common {

void CappedOutput::append(std::string_view bytes) {
    // Room is the cap minus what is held, never below zero: with cap 10, 8 bytes held and 5
    // offered, room is 2, the cut is flagged and only 2 bytes are kept.
    const std::size_t room = cap_ - std::min(cap_, bytes_.size());
    if (bytes.size() > room) cut_ = true;
    bytes_.append(bytes.substr(0, room));
}

namespace {

// `end`, or the start of the character that a cut there would split.
std::size_t whole_characters_end(std::string_view bytes, std::size_t end) {
    // Looks back at most 3 bytes for a lead byte, skipping continuation bytes (10xxxxxx): for "é"
    // (C3 A9) with the end just after C3, back 1 finds a 2-byte lead, so the end moves back one
    // byte.
    for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[end - back]);
        if ((byte & 0xc0) == 0x80) continue;
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? end - back : end;
    }
    return end;
}

}  // namespace

std::string CappedOutput::take_kept(std::size_t held_back) && {
    if (!cut_) return std::move(bytes_);
    // No staged value holds a line break, so nothing before the last one can begin a secret.
    const std::size_t last_break = bytes_.rfind('\n');
    const std::size_t line_start = last_break == std::string::npos ? 0 : last_break + 1;
    // The held-back bytes never reach past the start of the last line: with 100 bytes, a break at
    // 89 and 32 held back, only 10 are dropped and the end is 90.
    const std::size_t end = bytes_.size() - std::min(held_back, bytes_.size() - line_start);
    bytes_.resize(whole_characters_end(bytes_, end));
    return std::move(bytes_);
}

namespace {

int above_std_fds(int fd) {
    if (fd > STDERR_FILENO) return fd;
    // Duplicates onto the lowest descriptor above 2 with close-on-exec, closes the original, and
    // keeps the errno of fcntl across the close; on failure it returns -1.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An error code of 0 becomes EIO, so the failure always carries a nonzero code.
SpawnFailure os_failure(int err) { return {SpawnFailure::Kind::os, err != 0 ? err : EIO}; }

// The attribute and action objects, destroyed however the spawn ends.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Builds a null-terminated pointer array, with `first` as the leading entry (argv[0]); the
// pointers borrow the strings and are valid only while those strings are alive.
std::vector<char*> pointers(const std::vector<std::string>& texts, const std::string* first = nullptr) {
    std::vector<char*> out;
    out.reserve(texts.size() + 2);
    if (first) out.push_back(const_cast<char*>(first->c_str()));
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

SpawnResult<ChildPipe> make_child_pipe() {
    SpawnResult<ChildPipe> result;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.failure = os_failure(errno);
        return result;
    }
    // Each errno is saved right after its call, because the next call may overwrite it.
    int r = above_std_fds(ends[0]);
    int r_err = errno;
    int w = above_std_fds(ends[1]);
    int w_err = errno;
    result.value.read_end = UniqueFd(r);
    result.value.write_end = UniqueFd(w);
    if (r < 0 || w < 0) result.failure = os_failure(r < 0 ? r_err : w_err);
    return result;
}

SpawnResult<pid_t> spawn_child_process(const std::string& program, const std::vector<std::string>& args,
                                       ChildOutput output, const std::vector<std::string>* environment,
                                       ChildGroup group) {
    SpawnResult<pid_t> result;
    // A NUL byte would cut the C string short, so such input is refused before anything is
    // spawned.
    bool nul = has_nul(program);
    for (const auto& a : args) nul = nul || has_nul(a);
    if (environment)
        for (const auto& e : *environment) nul = nul || has_nul(e);
    if (nul) {
        result.failure = {SpawnFailure::Kind::nul_byte, 0};
        return result;
    }

    std::vector<char*> argv = pointers(args, &program);
    std::vector<char*> envp;
    if (environment) envp = pointers(*environment);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output.out >= 0) posix_spawn_file_actions_adddup2(&setup.actions, output.out, STDOUT_FILENO);
    if (output.err >= 0) posix_spawn_file_actions_adddup2(&setup.actions, output.err, STDERR_FILENO);
    // Asio's sockets, the listener and every file of the daemon stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    // The child starts with no blocked signals and default SIGPIPE, because both the mask and
    // ignored signals would otherwise carry over from the daemon.
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == ChildGroup::own) {
        // Process group 0 makes the child the leader of a new group whose id is its own pid.
        posix_spawnattr_setpgroup(&setup.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    pid_t pid = -1;
    // posix_spawnp searches PATH and returns its error number instead of setting errno; without an
    // environment list the child gets the daemon's own.
    int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                            environment ? envp.data() : environ);
    if (rc != 0) {
        result.failure = os_failure(rc);
        return result;
    }
    result.value = pid;
    return result;
}

namespace {

// Relaxed ordering suffices, since the count is read only as a number and orders no other data.
std::atomic<std::size_t> descriptors_held{0};
std::mutex wake_mutex;
std::function<void()> wake_on_release;

}  // namespace

std::size_t child_descriptors_held() noexcept { return descriptors_held.load(std::memory_order_relaxed); }

HeldChildDescriptors::HeldChildDescriptors(std::size_t count) noexcept : count_(0) { add(count); }

void HeldChildDescriptors::add(std::size_t count) noexcept {
    count_ += count;
    descriptors_held.fetch_add(count, std::memory_order_relaxed);
}

void HeldChildDescriptors::release() noexcept {
    if (count_ == 0) return;
    // The exchange zeroes count_, so a second release does nothing. The callback runs under
    // wake_mutex, which is not recursive, so it must not call when_child_descriptors_released.
    descriptors_held.fetch_sub(std::exchange(count_, 0), std::memory_order_relaxed);
    std::lock_guard lock(wake_mutex);
    try {
        if (wake_on_release) wake_on_release();
    } catch (...) {
        // No memory to post with: the next release or leaving connection wakes it.
    }
}

void when_child_descriptors_released(std::function<void()> wake) {
    std::lock_guard lock(wake_mutex);
    wake_on_release = std::move(wake);
}

namespace {

int system_exit_fd(pid_t pid) {
    // pidfd_open is called as a raw syscall, close-on-exec is set afterwards, and any failure
    // returns -1.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

std::atomic<int (*)(pid_t)> exit_fd_opener{system_exit_fd};

}  // namespace

int open_child_exit_fd(pid_t pid) { return exit_fd_opener.load()(pid); }

// Passing null restores the system opener.
void set_child_exit_fd_for_testing(int (*open)(pid_t)) { exit_fd_opener.store(open ? open : system_exit_fd); }

}  // namespace zq::common
