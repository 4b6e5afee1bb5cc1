#pragma once
// Unit-test helpers of the code that runs the system's programs (the command runners,
// recovery, troubleshooting): a coroutine run to its end, fake programs that log their
// arguments, and the daemon's log lines captured from stdout.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/test_files.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/service.hpp"
#include "tests/support/wait.hpp"

namespace zq::api::command_test {

namespace fs = std::filesystem;

inline const Headers write_access = {{"x-tavo-local-write", "setup-ui"}};
inline const std::string unavailable =
    "409 recovery actions are unavailable while local setup orchestration is running";

// "{status} {body}" of an answer, "{status} {message}" of a refusal.
inline std::string reply_text(const Reply& r) {
    return r ? std::to_string(r->status) + " " + r->body : std::to_string(r.error().status) + " " + r.error().message;
}

// The progress once the running job has ended (up to five seconds).
inline InstallProgress settled(const LocalApiService& service) {
    zq::test::eventually([&] { return !service.job_in_progress(); });
    return service.current_install_progress();
}

template <class T>
T run_async(boost::asio::awaitable<T> op) {
    boost::asio::io_context loop;
    std::optional<T> out;
    std::exception_ptr thrown;
    boost::asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e, T value) {
        thrown = e;
        if (!e) out.emplace(std::move(value));
    });
    loop.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
}

inline void run_async(boost::asio::awaitable<void> op) {
    boost::asio::io_context loop;
    std::exception_ptr thrown;
    boost::asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e) { thrown = e; });
    loop.run();
    if (thrown) std::rethrow_exception(thrown);
}

// A folder of fake programs; each logs "NAME ARGS" to calls.log, then runs its body.
class Fakes {
public:
    explicit Fakes(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
    // Returns the program's path.
    std::string add(const std::string& name, const std::string& body = "") const {
        fs::path p = dir_ / name;
        zq::testing::write_file(p, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log().string() + "'\n" + body + "\n",
                                0755);
        return p.string();
    }
    fs::path log() const { return dir_ / "calls.log"; }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(zq::testing::read_file(log()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    fs::path dir_;
};

// Every system path under `root`, every program a fake of `fakes` (systemctl as given).
inline RecoveryConfig temp_recovery_config(const fs::path& root, const Fakes& fakes, std::string systemctl) {
    RecoveryConfig rc;
    rc.bootstrap_complete_path = root / "var/bootstrap-complete";
    rc.network_connection_path = root / "nm/tavo-velmar.nmconnection";
    rc.wpa_supplicant_path = root / "wpa/wpa_supplicant.conf";
    rc.runtime_health_history_path = root / "runtime/health-history.json";
    rc.update_status_path = root / "runtime/update-status.json";
    rc.gateway_unit_path = root / "unit/tavo-velmar-gateway.service";
    rc.velmar_cli_path = root / "usr/velmar";
    rc.hostname_path = root / "hostname";
    rc.daemon_env_path = root / "daemon-env";
    rc.systemctl_program = std::move(systemctl);
    rc.nmcli_program = fakes.add("nmcli", "exit 10");
    rc.wpa_cli_program = fakes.add("wpa_cli");
    rc.systemd_run_program = fakes.add("systemd-run");
    rc.journalctl_program = fakes.add("journalctl");
    return rc;
}

// The daemon's stdout (its log lines) while it lives.
class CapturedLog {
public:
    CapturedLog() {
        log::set_colour(false);
        log::set_filter("info");
        char name[] = "/tmp/zq-log-XXXXXX";
        file_ = ::mkstemp(name);
        path_ = name;
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_, STDOUT_FILENO);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog() {
        restore();
        ::close(file_);
        ::unlink(path_.c_str());
    }
    std::string text() const { return zq::testing::read_file(path_); }
    std::size_t count(const std::string& needle) const {
        std::string all = text();
        std::size_t n = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int file_ = -1;
    int saved_ = -1;
    fs::path path_;
};

}  // namespace zq::api::command_test
