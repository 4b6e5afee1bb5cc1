#pragma once
// How far some work raises a process's peak resident memory: it runs in a forked
// child of the test process, whose peak starts at what it holds after the fork, so what
// the test process used before does not hide a rise.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>

namespace zq::testing {

struct PeakMemoryRun {
    bool finished = false;  // the work returned and the child exited 0
    std::string text;       // what the work returned
    long peak_rise_kib = -1;
};

inline long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline PeakMemoryRun run_measuring_peak_memory(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        int code = 0;
        try {
            const long before = peak_rss_kib();
            std::string text = work();
            report = std::to_string(peak_rss_kib() - before) + " " + text;
        } catch (const std::exception& e) {
            report = std::string("-1 ") + e.what();
            code = 1;
        }
        for (std::size_t at = 0; at < report.size();) {
            ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) report.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    PeakMemoryRun run;
    const std::size_t blank = report.find(' ');
    if (blank == std::string::npos) return run;
    run.peak_rise_kib = std::stol(report.substr(0, blank));
    run.text = report.substr(blank + 1);
    run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace zq::testing
