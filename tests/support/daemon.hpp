#pragma once
// Black-box test support: temporary directories, free loopback ports, and the built daemon
// (or any program) started with its own environment, PATH prefix and arguments, its
// standard output and error captured.
//
//     zq::test::TempDir dir;
//     zq::test::DaemonOptions opts;
//     opts.args = {"--progress-path", dir.file("setup/install-progress.json")};
//     opts.env = {{"TAVO_VELMAR_SETUP_TOKEN", "secret"}};
//     auto daemon = zq::test::Daemon::start_listening(opts);   // free port, waits for the line
//     auto res = zq::test::http_get(daemon->port(), "/healthz");

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace zq::test {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::string default_daemon_path() {
#ifdef ZQ_DAEMON_PATH
    return ZQ_DAEMON_PATH;
#else
    return "zq-local-api";
#endif
}

struct DaemonOptions {
    std::string program = default_daemon_path();
    std::vector<std::string> args;  // after the program name
    // Set (a value) or removed (none). Applied over the inherited environment, from which
    // every TAVO_VELMAR_* variable and SPDLOG_LEVEL are dropped first; NO_COLOR=1 is set
    // unless overridden here.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<std::string> path_prefix;  // directories put first in PATH
    std::optional<std::string> working_dir;
};

class Daemon {
public:
    // Starts the program; throws when it cannot be started.
    static std::unique_ptr<Daemon> start(const DaemonOptions& opts) {
        std::unique_ptr<Daemon> d(new Daemon());
        d->spawn(opts);
        return d;
    }

    // How a started server shows that it serves, given at most `timeout` to do so.
    using Ready = std::function<bool(Daemon&, std::chrono::milliseconds timeout)>;
    // The daemon's own sign: its "zq-local-api listening" line.
    static bool listening(Daemon& d, std::chrono::milliseconds timeout) {
        return d.wait_for_stdout("zq-local-api listening", timeout);
    }

    // For a daemon that prints no listening line (a "warn" log level, a closed standard
    // output): it listens on its port, so the /healthz answer there is its own.
    static bool serving(Daemon& d, std::chrono::milliseconds timeout) {
        return d.wait_until(
            [&] {
                if (!d.listens_on_port()) return false;
                try {
                    return http_get(d.port(), "/healthz").status == 204;
                } catch (const std::exception&) {
                    return false;
                }
            },
            timeout);
    }

    // Adds "--bind 127.0.0.1:{free port}" (unless the options name a bind) and waits up to
    // `timeout` for "zq-local-api listening"; throws with the output when it does not come.
    static std::unique_ptr<Daemon> start_listening(DaemonOptions opts, std::chrono::milliseconds timeout = 30s) {
        bool has_bind = false;
        for (const auto& a : opts.args) has_bind = has_bind || a == "--bind";
        if (has_bind) return start_on_free_port([&](int) { return opts; }, timeout, false);
        return start_on_free_port(
            [&](int port) {
                DaemonOptions o = opts;
                o.args.insert(o.args.begin(), {"--bind", "127.0.0.1:" + std::to_string(port)});
                return o;
            },
            timeout);
    }

    // Starts the server `make(port)` describes, for a loopback port that was free a moment
    // before, and gives it up to `timeout` to be `ready`. Another test may take the port in
    // between: the server then fails to bind, and is started again with another port.
    // Throws with the output when it does not serve.
    static std::unique_ptr<Daemon> start_on_free_port(const std::function<DaemonOptions(int port)>& make,
                                                      std::chrono::milliseconds timeout = 30s, bool retry = true,
                                                      const Ready& ready = listening) {
        for (int attempt = 0;; ++attempt) {
            int port = free_port();
            auto d = start(make(port));
            d->port_ = port;
            if (ready(*d, timeout)) return d;
            // The daemon says "failed to bind"; other servers give the OS text.
            const std::string err = d->stderr_text();
            bool port_taken = err.find("failed to bind") != std::string::npos ||
                              err.find("Address already in use") != std::string::npos;
            if (retry && attempt < 5 && port_taken && !d->running()) continue;
            throw std::runtime_error("server did not start serving; stdout: " + d->stdout_text() +
                                     " stderr: " + err);
        }
    }

    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (auto& t : readers_) {
            if (t.joinable()) t.join();
        }
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
        return wait_for(out_, out_ended_, needle, timeout);
    }
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
        return wait_for(err_, err_ended_, needle, timeout);
    }
    // Polls `done` until it holds, the program ends, or `timeout` passes; the last answer.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done()) return true;
            if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Whether the program holds the listening socket of its port: another server that took
    // the port first would answer in its place.
    bool listens_on_port() const {
        std::vector<std::string> inodes;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            FILE* f = std::fopen(table, "r");
            if (!f) continue;
            char line[512];
            while (std::fgets(line, sizeof line, f)) {
                char local[128], remote[128], state[8];
                unsigned long inode = 0;
                // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
                if (std::sscanf(line, " %*s %127s %127s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
                    continue;
                const char* colon = std::strrchr(local, ':');
                if (std::strcmp(state, "0A") == 0 && colon && std::strtol(colon + 1, nullptr, 16) == port_)
                    inodes.push_back("socket:[" + std::to_string(inode) + "]");
            }
            std::fclose(f);
        }
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code link_ec;
            auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
            for (const auto& inode : inodes)
                if (target == inode) return true;
        }
        return false;
    }
    // False once the program has exited (its status is then kept for `wait_exit`).
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    std::string stdout_text() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string stderr_text() {
        std::lock_guard lock(mutex_);
        return err_;
    }

    // The exit status (128 + signal for a signal), or none after `timeout`. Once it has
    // exited, both outputs are complete.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        for (auto& t : readers_) {
            if (t.joinable()) t.join();
        }
        return exit_code_;
    }

    // Resident memory in KiB (VmRSS), or -1.
    long rss_kib() const {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
        if (!f) return -1;
        char line[256];
        long kib = -1;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
        }
        std::fclose(f);
        return kib;
    }

private:
    Daemon() = default;

    static std::vector<std::string> build_env(const DaemonOptions& opts) {
        std::vector<std::pair<std::string, std::string>> vars;
        for (char** e = environ; *e; ++e) {
            std::string_view kv = *e;
            std::size_t eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key(kv.substr(0, eq));
            if (key.rfind("TAVO_VELMAR_", 0) == 0 || key == "SPDLOG_LEVEL") continue;
            vars.emplace_back(key, std::string(kv.substr(eq + 1)));
        }
        auto set = [&](const std::string& key, const std::optional<std::string>& value) {
            std::erase_if(vars, [&](const auto& v) { return v.first == key; });
            if (value) vars.emplace_back(key, *value);
        };
        set("NO_COLOR", "1");
        if (!opts.path_prefix.empty()) {
            std::string path;
            for (const auto& p : opts.path_prefix) path += p + ":";
            const char* old = std::getenv("PATH");
            path += old ? old : "/usr/bin:/bin";
            set("PATH", path);
        }
        for (const auto& [key, value] : opts.env) set(key, value);
        std::vector<std::string> out;
        for (auto& [k, v] : vars) out.push_back(k + "=" + v);
        return out;
    }

    void spawn(const DaemonOptions& opts) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        // Only the three standard streams: what the test runner leaves open is not the program's.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (opts.working_dir) posix_spawn_file_actions_addchdir_np(&actions, opts.working_dir->c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argv_s{opts.program};
        argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s = build_env(opts);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        int rc = posix_spawnp(&pid_, opts.program.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (rc != 0) {
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
            throw std::runtime_error("cannot start " + opts.program + ": " + std::strerror(rc));
        }
        readers_.emplace_back([this, fd = out_pipe[0]] { pump(fd, out_, out_ended_); });
        readers_.emplace_back([this, fd = err_pipe[0]] { pump(fd, err_, err_ended_); });
    }

    void pump(int fd, std::string& sink, bool& ended) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            sink.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended = true;
        cv_.notify_all();
    }

    // Until the text appears, the stream ends (the program has closed it or exited), or
    // `timeout` passes.
    bool wait_for(const std::string& sink, const bool& ended, std::string_view needle,
                  std::chrono::milliseconds timeout) {
        auto found = [&] { return sink.find(needle) != std::string::npos; };
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return found() || ended; });
        return found();
    }

    pid_t pid_ = -1;
    int port_ = 0;
    bool exited_ = false;
    int exit_code_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool out_ended_ = false, err_ended_ = false;
    std::vector<std::thread> readers_;
};

// Runs a program to its end (killed after `timeout`): exit status and both outputs.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline RunResult run_to_exit(const DaemonOptions& opts, std::chrono::milliseconds timeout = 10s) {
    auto d = Daemon::start(opts);
    RunResult r;
    auto code = d->wait_exit(timeout);
    r.exit_code = code.value_or(-1);
    r.out = d->stdout_text();
    r.err = d->stderr_text();
    return r;
}

}  // namespace zq::test
