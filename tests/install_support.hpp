#pragma once
// Install tests against the built daemon: a daemon with every provisioner path in a
// temporary directory and the sim/ stand-ins first on PATH (optionally inside its own
// mount namespace with a tmpfs over /var/lib, for the one file setup completion writes
// there), a raw event-stream client, and a loopback provider peer.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/http_client.hpp"
#include "support/test_files.hpp"

namespace zq::install_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zq::test::HeaderList;
using zq::test::HttpResponse;

inline const fs::path source_dir = ZQ_SOURCE_DIR;
inline const fs::path sim_dir = source_dir / "sim";
inline const HeaderList write_headers = {{"x-tavo-local-write", "setup-ui"}, {"content-type", "application/json"}};

inline void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    zq::testing::write_file(path, text, static_cast<mode_t>(mode));
}

inline bool namespaces_available() { return std::system("unshare -m true >/dev/null 2>&1") == 0; }

// One progress value as the API writes it.
struct Progress {
    std::string state, step, detail;
    static Progress parse(const std::string& json) {
        auto v = nlohmann::json::parse(json);
        return {v.at("state"), v.at("step"), v.at("detail")};
    }
    bool terminal() const { return state == "blocked" || state == "failed" || state == "completed"; }
    std::string line() const { return state + " " + step; }
};

// A client of the event stream that reads the raw bytes: the response head, then each
// chunk the daemon sends (one event or one keep-alive comment per chunk).
class EventStream {
public:
    explicit EventStream(int port) : conn_(port, 10000) {
        conn_.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
        head_ = read_until("\r\n\r\n");
    }

    const std::string& head() const { return head_; }
    int fd() const { return conn_.fd(); }

    // The next chunk's payload, or none after `timeout`; `raw` gets the chunk as framed.
    std::optional<std::string> next_chunk(std::chrono::milliseconds timeout, std::string* raw = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t eol = buffer_.find("\r\n");
            if (eol != std::string::npos) {
                std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
                if (buffer_.size() >= eol + 2 + size + 2) {
                    std::string payload = buffer_.substr(eol + 2, size);
                    if (raw) *raw = buffer_.substr(0, eol + 2 + size + 2);
                    buffer_.erase(0, eol + 2 + size + 2);
                    return payload;
                }
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // The next event's data (keep-alive comments skipped), or none after `timeout`.
    std::optional<Progress> next_event(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto chunk = next_chunk(left);
            if (!chunk) return std::nullopt;
            const std::string prefix = "event: install-progress\ndata: ";
            if (chunk->rfind(prefix, 0) != 0) continue;
            return Progress::parse(chunk->substr(prefix.size(), chunk->size() - prefix.size() - 2));
        }
    }

    // Every event until a final value (blocked, failed, completed), that one included.
    std::vector<Progress> until_final(std::chrono::milliseconds timeout = 120s) {
        std::vector<Progress> out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.empty() || !out.back().terminal()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto e = next_event(std::max(left, 1ms));
            if (!e) {
                ADD_FAILURE() << "no final progress value in time";
                break;
            }
            out.push_back(*e);
        }
        return out;
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left < 0ms) return false;
        pollfd p{conn_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[8192];
        ssize_t n = ::recv(conn_.fd(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::string read_until(const std::string& end) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            std::size_t at = buffer_.find(end);
            if (at != std::string::npos) {
                std::string out = buffer_.substr(0, at + end.size());
                buffer_.erase(0, at + end.size());
                return out;
            }
            if (!fill(deadline)) throw std::runtime_error("no response head from the event stream");
        }
    }

    zq::test::HttpConnection conn_;
    std::string head_;
    std::string buffer_;
};

// A loopback HTTP peer that answers every request with one JSON body (the provider's
// model list), then closes.
class JsonPeer {
public:
    explicit JsonPeer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("peer cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~JsonPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            std::string res = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                              std::to_string(body_.size()) + "\r\nconnection: close\r\n\r\n" + body_;
            (void)::send(c, res.data(), res.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Sockets the process holds open (its listener included).
inline int open_sockets(pid_t pid) {
    int n = 0;
    fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        std::error_code e2;
        fs::path target = fs::read_symlink(entry.path(), e2);
        if (!e2 && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// The daemon with all its files, and every provisioner path, under one temporary directory.
class InstallDaemon {
public:
    struct Options {
        bool installer = false;                // the stand-in installer hook in place from the start
        std::vector<std::pair<std::string, std::string>> env;  // more variables (ZQ_SIM_FAIL, ...)
        bool own_var_lib = false;              // a private tmpfs over /var/lib (needs unshare)
    };

    explicit InstallDaemon(Options options) {
        fs::create_directories(dir_.path() / "sim");
        if (options.installer) configure_installer();
        zq::test::DaemonOptions o;
        const std::string daemon = zq::test::default_daemon_path();
        daemon_ = zq::test::Daemon::start_on_free_port([&](int free) {
            port_ = free;
            std::vector<std::string> args = {"--bind",        "127.0.0.1:" + std::to_string(port_),
                                             "--state-path",  file("bootstrap-state.json"),
                                             "--draft-path",  file("setup/staged-config.json"),
                                             "--secret-path", file("setup/staged-secrets.json"),
                                             "--progress-path", file("setup/install-progress.json")};
            if (options.own_var_lib) {
                o.program = "unshare";
                o.args = {"-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs /var/lib && exec \"$0\" \"$@\"",
                          daemon};
                o.args.insert(o.args.end(), args.begin(), args.end());
            } else {
                o.program = daemon;
                o.args = args;
            }
            o.path_prefix = {(sim_dir / "bin").string()};
            o.env = {{"ZQ_SIM_STATE_DIR", file("sim")},
                     {"ZQ_SIM_BOOTSTRAP_STATE_PATH", file("bootstrap-state.json")},
                     {"TAVO_VELMAR_SYSTEMCTL_BIN", (sim_dir / "bin" / "systemctl").string()},
                     {"TAVO_VELMAR_INSTALL_HOOK_PATH", file("installer-hook")},
                     {"TAVO_VELMAR_CLI_BIN_PATH", file("usr-local-bin/velmar")},
                     {"TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH", file("systemd/tavo-velmar-gateway.service")},
                     {"TAVO_VELMAR_GATEWAY_SERVICE_NAME", "tavo-velmar-gateway-" + std::to_string(port_) + ".service"}};
            for (auto& [k, v] : options.env) o.env.emplace_back(k, v);
            env_ = o.env;
            return o;
        });
    }

    ~InstallDaemon() {
        // The stand-in systemd really runs the managed gateway; stop it with the daemon.
        (void)systemctl("stop " + unit());
    }

    // The stand-in systemctl with the daemon's variables: its standard output.
    std::string systemctl(const std::string& args) const {
        std::string cmd;
        for (const auto& [k, v] : env_) {
            if (v) cmd += k + "='" + *v + "' ";
        }
        cmd += (sim_dir / "bin" / "systemctl").string() + " " + args + " 2>/dev/null";
        return zq::testing::command_output(cmd);
    }

    std::string unit() const { return "tavo-velmar-gateway-" + std::to_string(port_) + ".service"; }
    int port() const { return port_; }
    pid_t pid() const { return daemon_->pid(); }
    zq::test::Daemon& daemon() { return *daemon_; }
    std::string file(std::string_view relative) const { return dir_.file(relative); }
    fs::path setup_dir() const { return dir_.path() / "setup"; }

    // The stand-in installer at the configured hook path.
    void configure_installer() {
        write_text(file("installer-hook"), "#!/bin/sh\nexec '" + (sim_dir / "velmar" / "install-hook").string() +
                                               "' \"$@\"\n",
                   fs::perms(0755));
    }

    void write_bootstrap_state() {
        write_text(file("bootstrap-state.json"),
                   R"({"version":1,"device":{"hostname":"pi","hardware_model":"sim","supported":true},)"
                   R"("provisioning":"connected","wifi":{"hidden":false},"setup_complete":false,)"
                   R"("created_at_unix":1,"updated_at_unix":1})",
                   fs::perms(0640));
    }

    HttpResponse put_draft(const std::string& body) {
        return zq::test::http_request(port_, "PUT", "/api/v1/setup/draft", write_headers, body);
    }
    HttpResponse start(const std::string& body = "", HeaderList headers = write_headers) {
        return zq::test::http_request(port_, "POST", "/api/v1/install/start", headers, body);
    }
    HttpResponse get(std::string_view target) { return zq::test::http_get(port_, target); }
    Progress progress() { return Progress::parse(get("/api/v1/install/progress").body); }

    // Waits for a final progress value through GET polls.
    Progress wait_final(std::chrono::milliseconds timeout = 120s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Progress p = progress();
            if (p.terminal() || std::chrono::steady_clock::now() > deadline) return p;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    zq::test::TempDir dir_;
    int port_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_;
    std::unique_ptr<zq::test::Daemon> daemon_;
};

// A ready draft: one webhook gateway delivering to the log (checked offline) and an
// OpenAI-compatible provider at `provider_port`.
inline std::string ready_draft(int provider_port, std::string device_name = "kitchen-pi") {
    return R"({"device_name":")" + device_name +
           R"(","timezone":"Europe/Berlin","gateways":[{"id":"hooks","kind":"webhook","enabled":true,)"
           R"("settings":{"route_name":"alerts"},"secrets":{"secret":"whsec-1"}}],)"
           R"("llm_provider":{"kind":"open-ai-compatible","settings":{"base_url":"http://127.0.0.1:)" +
           std::to_string(provider_port) + R"(/v1","model":"m1"}}})";
}

// The queued value is replaced at once by the first running one, so a client sees it or
// has it merged away (only the latest value is sent): compare what follows it.
inline std::vector<std::string> after_queued(std::vector<std::string> lines) {
    if (!lines.empty() && lines.front().rfind("queued ", 0) == 0) lines.erase(lines.begin());
    return lines;
}

inline const std::string provider_models = R"({"data":[{"id":"m1"}]})";

}  // namespace zq::install_test
