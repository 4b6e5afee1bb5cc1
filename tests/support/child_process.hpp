#pragma once
// Test helpers for work that must not touch the test process itself: a body run in a
// forked child (under a descriptor limit, or in a mount namespace of its own with a small
// tmpfs), and a chain of nested directories far deeper than a path may be long.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace zq::testing {

// Runs `body` in a forked child and returns what it returned: "" when all went well, else
// what went wrong. A child that dies or cannot report says so instead.
inline std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe: " + std::string(std::strerror(errno));
    pid_t pid = ::fork();
    if (pid < 0) return "fork: " + std::string(std::strerror(errno));
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
        } catch (...) {
            out = "threw";
        }
        for (std::size_t done = 0; done < out.size();) {
            ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally; " + report;
    return report;
}

// Within a child: the soft limit of open descriptors, as a service manager sets it.
inline std::string limit_descriptors(rlim_t soft) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
    limit.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    return "";
}

// Within a child: a mount namespace of its own (what `unshare -m` gives) with a tmpfs of
// `options` ("size=16m") over `dir`, so nothing of it reaches the host.
inline std::string private_tmpfs(const std::filesystem::path& dir, const std::string& options) {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "private mounts: " + std::string(std::strerror(errno));
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return "mount tmpfs: " + std::string(std::strerror(errno));
    return "";
}

// Whether the tests may make mount namespaces (root, as CI runs them).
inline bool mount_namespaces_available() {
    return in_child([] { return private_tmpfs("/tmp", "size=1m"); }).empty();
}

// `depth` nested directories named `name` below `top` (made if missing), built one
// descriptor at a time; a file `leaf` with `content` at the bottom. "" or what failed.
inline std::string make_chain(const std::filesystem::path& top, int depth, const std::string& name = "d",
                              const std::string& content = "bottom") {
    std::filesystem::create_directories(top);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return "open top";
    for (int i = 0; i < depth; ++i) {
        if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir at level " + std::to_string(i);
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        if (next < 0) return "open at level " + std::to_string(i);
        at = next;
    }
    int leaf = ::openat(at, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = leaf >= 0 && ::write(leaf, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (leaf >= 0) ::close(leaf);
    ::close(at);
    return written ? "" : "leaf";
}

// How many levels of `name` lie below `top` and what the bottom's "leaf" holds, walked one
// descriptor at a time: "{levels} {leaf}", or what failed.
inline std::string describe_chain(const std::filesystem::path& top, const std::string& name = "d") {
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return "no " + top.string();
    int levels = 0;
    for (;;) {
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) break;
        ::close(at);
        at = next;
        ++levels;
    }
    std::string leaf;
    int fd = ::openat(at, "leaf", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) leaf.assign(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    ::close(at);
    return std::to_string(levels) + " " + (fd >= 0 ? leaf : "(no leaf)");
}

}  // namespace zq::testing
