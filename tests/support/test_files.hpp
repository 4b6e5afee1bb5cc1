#pragma once
// Test helpers for file tests: the temporary directory, small file makers and a scoped
// umask.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace zq::testing {

namespace fs = std::filesystem;

using zq::test::TempDir;

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        ::pclose(pipe);
    }
    return out;
}

inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Permission bits; 0 when the path does not exist.
inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// Runs `body` without root's right to pass every permission check: in a child that drops
// to the user and group nobody when the test runs as root, else in place. Returns what
// `body` returns (a small exit code), or 100 + n when the child could not run it.
template <class F>
int run_unprivileged(F&& body) {
    if (!running_as_root()) return body();
    pid_t child = ::fork();
    if (child < 0) return 101;
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(102);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 103;
    return WEXITSTATUS(status);
}

}  // namespace zq::testing
