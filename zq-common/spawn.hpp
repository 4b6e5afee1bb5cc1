#pragma once
// The one policy for starting a child process. Every child of the daemon gets:
// - stdin from /dev/null, so it reads end of file at once;
// - no inherited descriptor beyond 0-2 (the listener, connections and files stay ours);
// - an empty signal mask and the default SIGPIPE (the daemon ignores SIGPIPE itself);
// - its program looked up on PATH when the name has no slash.
// A NUL byte in the program, an argument or an environment entry is refused before
// anything starts, since it would silently cut that text short.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq-common/unique_fd.hpp"

namespace zq::common {

// How long a runner still reads a child's output after the child itself has exited: a
// background process it left behind may hold the pipes open for ever.
inline constexpr std::chrono::milliseconds child_output_grace{500};

// The most of one output stream of a child that is kept. The rest is still read to its
// end and dropped, so the child never blocks on a full pipe and a flood costs no memory.
inline constexpr std::size_t child_output_cap = std::size_t{1} << 20;

// One captured output stream: its first `cap` bytes. What a cut leaves at the end may be
// the head of a secret that no scrub recognises, so a cut stream holds back the tail that
// its caller's scrub names (SecretSet::cut_tail_bytes), within its last line, and keeps
// the rest.
class CappedOutput {
public:
    explicit CappedOutput(std::size_t cap = child_output_cap) : cap_(cap) {}
    void append(std::string_view bytes);
    // Reading stopped before the stream ended (a process the child left still writes):
    // the stream is cut there.
    void stop_early() { cut_ = true; }
    bool cut() const { return cut_; }
    std::string take() && { return std::move(bytes_); }
    // All the bytes when the stream ended. When it was cut, its finished lines and its
    // last, unfinished one less up to `held_back` bytes at its end (a secret holds no line
    // break), ending on a whole character.
    std::string take_kept(std::size_t held_back) &&;

private:
    std::size_t cap_;
    std::string bytes_;
    bool cut_ = false;
};

// A close-on-exec pipe whose ends both lie above 0-2, so a child's redirections cannot
// clobber them when the daemon was started with a standard descriptor closed.
struct ChildPipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

struct SpawnFailure {
    enum class Kind { nul_byte, os };
    Kind kind = Kind::os;
    int os_code = 0;  // errno, for Kind::os
};

template <class T>
struct SpawnResult {
    bool ok() const { return failure.os_code == 0 && failure.kind == SpawnFailure::Kind::os; }
    T value{};
    SpawnFailure failure{};
};

SpawnResult<ChildPipe> make_child_pipe();

// What the child's stdout and stderr become; -1 keeps the daemon's.
struct ChildOutput {
    int out = -1;
    int err = -1;
};

// Whether the child leads a process group of its own, so that one kill of the group also
// reaches whatever it started; a child with a deadline needs one.
enum class ChildGroup { daemons, own };

// Starts `program` with `args` (argv[0] is the program). `environment` holds "NAME=value"
// entries; without it the child inherits the daemon's environment.
SpawnResult<pid_t> spawn_child_process(const std::string& program, const std::vector<std::string>& args,
                                       ChildOutput output, const std::vector<std::string>* environment = nullptr,
                                       ChildGroup group = ChildGroup::daemons);

// A descriptor that becomes readable when the child has exited (it stays unreaped);
// -1 when none can be had (an old kernel, or no descriptor left), errno telling why.
int open_child_exit_fd(pid_t pid);
// Tests only: `open_child_exit_fd` calls `open` instead (nullptr restores the system's).
void set_child_exit_fd_for_testing(int (*open)(pid_t));

// The descriptors that running children's waits hold now (pipes and pidfds), and those
// held for a while beside them (`CountedFd`), so that the listener keeps room for them
// beside its sockets. A runner counts each one it opens for as long as it holds it.
std::size_t child_descriptors_held() noexcept;

class HeldChildDescriptors {
public:
    explicit HeldChildDescriptors(std::size_t count = 0) noexcept;
    HeldChildDescriptors(HeldChildDescriptors&& other) noexcept : count_(std::exchange(other.count_, 0)) {}
    HeldChildDescriptors& operator=(HeldChildDescriptors&& other) noexcept {
        if (this != &other) {
            release();
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    ~HeldChildDescriptors() { release(); }
    void add(std::size_t count) noexcept;
    // Gives them all back now; the wake-up below runs when any were held.
    void release() noexcept;

private:
    std::size_t count_;
};

// A descriptor kept open for a while outside a child's wait (a tree copy's first copy of a
// file with several names), counted with the children's: accepting leaves room for it,
// and its close wakes the listener as theirs does.
class CountedFd {
public:
    CountedFd() = default;
    explicit CountedFd(UniqueFd fd) noexcept : held_(fd.ok() ? 1 : 0), fd_(std::move(fd)) {}
    CountedFd(CountedFd&&) noexcept = default;
    // The descriptor is closed before its count is given back, so a woken listener finds
    // the room there.
    CountedFd& operator=(CountedFd&& other) noexcept {
        fd_ = std::move(other.fd_);
        held_ = std::move(other.held_);
        return *this;
    }
    int get() const { return fd_.get(); }

private:
    HeldChildDescriptors held_;  // destroyed after the descriptor is closed
    UniqueFd fd_;
};

// Runs `wake` (on the releasing thread, so it must only post) each time held descriptors
// are given back; one wake-up at a time, a later call replaces it.
void when_child_descriptors_released(std::function<void()> wake);

}  // namespace zq::common
