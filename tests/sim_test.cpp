// The stand-ins under sim/ behave as sim/README.md says: other tests rely on them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/test_files.hpp"
#include "support/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zq::testing::read_file;

const fs::path sim_dir = fs::path(ZQ_SOURCE_DIR) / "sim";

struct Result {
    int status = -1;  // exit code, or -1 when killed at the deadline
    std::string out;
    std::string err;
    // Measured on the steady clock from just before posix_spawn to after waitpid, so it includes
    // the reading and the reaping.
    std::chrono::milliseconds took{};
};

// Permission bits of a file, masked with 07777 so the file-type bits drop out and a test can
// compare directly with 0640 or 0755. A file that stat cannot reach yields 0, which fails such a
// comparison rather than throwing.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Sim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder under a unique
        // name, so concurrent test processes do not share a state directory.
        char tmpl[] = "/tmp/zq-sim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        env["ZQ_SIM_STATE_DIR"] = (root / "state").string();
        env["ZQ_SIM_BOOTSTRAP_STATE_PATH"] = (root / "bootstrap-state.json").string();
        // Default delay for the BLE unit's background write of the bootstrap state. The BLE test
        // overrides it with 2, 0 and "never" to check when the file appears.
        env["ZQ_SIM_BLE_DELAY"] = "0.1";
        env["PATH"] = (sim_dir / "bin").string() + ":/usr/bin:/bin";
    }
    // remove_all takes the state directory, unit folders and runtimes with it in one call.
    void TearDown() override { fs::remove_all(root); }

    // Runs a stand-in with the test's environment on top of ours; kills it at the deadline.
    Result run(std::vector<std::string> argv, std::chrono::milliseconds deadline = 30s) {
        // Builds the child's environment from every inherited NAME=value entry, then overlays the
        // fixture's env, so a test variable replaces an inherited one of the same name. Inherited
        // entries without '=' are dropped. The map keeps the final list sorted by name.
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (auto& [k, v] : env) merged[k] = v;
        // env_text owns the strings, and cenv and cargv hold pointers into them, so env_text and
        // argv must outlive the posix_spawn call. Both pointer arrays end with nullptr, as
        // posix_spawn requires.
        std::vector<std::string> env_text;
        for (auto& [k, v] : merged) env_text.push_back(k + "=" + v);
        std::vector<char*> cenv, cargv;
        for (auto& s : env_text) cenv.push_back(s.data());
        cenv.push_back(nullptr);
        for (auto& s : argv) cargv.push_back(s.data());
        cargv.push_back(nullptr);

        int out[2], err[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions below give the
        // child fresh descriptors 1 and 2, which do not carry the flag, so only those reach the
        // program.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        // cargv[0] is used as a path with no PATH search, so callers pass full paths. posix_spawn
        // returns the error number in rc rather than -1 with errno.
        int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has already closed its copies of the write ends. Without that the pipes would
        // never reach end of file, and the read loop would always run until the deadline.
        Result r;
        // A spawn failure records a test failure and returns status -1 with empty output, so the
        // caller's own checks fail too instead of hanging.
        if (rc != 0) {
            ADD_FAILURE() << "cannot run " << argv[0];
            ::close(out[0]);
            ::close(err[0]);
            return r;
        }
        // Reads both pipes as data arrives, so neither can fill up and block the child. sinks[i]
        // is the string that collects fds[i]. open_count drops by one each time a pipe reaches end
        // of file.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&r.out, &r.err};
        int open_count = 2;
        bool killed = false;
        while (open_count > 0) {
            // Time left before the deadline, counted from the spawn. Once it reaches zero, the
            // whole process group is killed and the loop stops without waiting for end of file.
            auto left = deadline - (std::chrono::steady_clock::now() - start);
            if (left <= 0ms) {
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            // duration_cast to milliseconds truncates: with 400 µs left the timeout would be 0 and
            // poll would return at once. Adding 1 makes poll wait 1 ms, which avoids a busy loop
            // just before the deadline.
            int n = ::poll(fds, 2, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
            // On a timeout, the next pass finds no time left and kills. On an interrupted poll
            // (-1), it simply tries again.
            if (n <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // A closed slot has fd -1, which poll ignores. POLLHUP is handled like POLLIN
                // because a writer that has gone may still leave data. A read of 0 or an error
                // then closes the slot.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(got));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        // After a kill, one or both pipes may still be open, so they are closed here before
        // reaping.
        for (auto& f : fds)
            if (f.fd >= 0) ::close(f.fd);
        // waitpid reaps the child so no zombie remains; after a SIGKILL the wait is short.
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // -1 stands for both a kill at the deadline and an end by signal. Only a normal exit
        // passes its code through: exit(3) gives 3.
        r.status = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return r;
    }

    Result systemctl(std::vector<std::string> args, std::chrono::milliseconds deadline = 30s) {
        args.insert(args.begin(), (sim_dir / "bin" / "systemctl").string());
        return run(std::move(args), deadline);
    }

    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(root / "state" / "calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
        // Polls every 20 ms until the path exists or the limit passes, with one last check after
        // the loop so a file that appears at the very end still counts. Only existence is checked,
        // and a file may still be half written, so callers sleep briefly before parsing it.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(path)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return fs::exists(path);
    }

    // The runtime as the stand-in installer puts it in place, under root/runtime/velmar.
    fs::path install_runtime() {
        // The runtime root and VELMAR_HOME are passed to the install hook. VELMAR_HOME is then
        // removed again, so later systemctl calls do not carry it and the unit must supply it
        // through its own Environment= line.
        const fs::path runtime = root / "runtime" / "velmar";
        env["TAVO_VELMAR_RUNTIME_ROOT"] = runtime.string();
        env["VELMAR_HOME"] = (runtime / "data").string();
        // A failing hook records a test failure but still returns the path, so the test goes on
        // and fails at its own checks.
        EXPECT_EQ(run({(sim_dir / "velmar" / "install-hook").string()}).status, 0);
        env.erase("VELMAR_HOME");
        return runtime;
    }

    // The managed gateway's unit in the unit folder root/systemd, running the runtime's
    // gateway with `lines` added to its [Service] section.
    fs::path write_gateway_unit(const fs::path& runtime, const std::string& lines) {
        const fs::path unit = root / "systemd" / "tavo-velmar-gateway.service";
        fs::create_directories(unit.parent_path());
        // `lines` is written right after Environment= and before [Install], so Restart=,
        // RestartSec= and sandbox settings land in [Service]. WantedBy=multi-user.target gives
        // enable a target folder to link in.
        std::ofstream(unit) << "[Service]\nType=simple\nExecStart=" << (runtime / ".local" / "bin" / "velmar").string()
                            << " gateway run --replace\nEnvironment=\"VELMAR_HOME=" << (runtime / "data").string()
                            << "\"\n" << lines << "\n[Install]\nWantedBy=multi-user.target\n";
        env["TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH"] = unit.string();
        return unit;
    }

    // is-active until it answers something else than `states`, for at most 30 s.
    std::string state_after(const std::string& unit, const std::vector<std::string>& states) {
        // Asks is-active every 50 ms while the answer is one of `states`. Answers keep systemctl's
        // newline, so callers list "activating\n", not "activating". After 30 s the last answer is
        // returned even if it is still in `states`, and the caller's comparison then fails.
        auto end = std::chrono::steady_clock::now() + 30s;
        std::string state;
        while (std::find(states.begin(), states.end(), state = systemctl({"is-active", unit}).out) != states.end() &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        return state;
    }

    // A mode of the stand-ins in their state directory; an empty value removes it.
    void set_mode(const std::string& name, const std::string& value) {
        // The value is written with a newline: set_mode("restart-sec", "60") gives a file holding
        // "60\n". fs::remove on a missing file just returns false, so clearing a mode that was
        // never set raises no error.
        fs::create_directories(root / "state");
        if (value.empty()) {
            fs::remove(root / "state" / name);
        } else {
            std::ofstream(root / "state" / name) << value << "\n";
        }
    }

    // Temporary folder of this test, made in SetUp and removed in TearDown.
    fs::path root;
    // Variables laid over the inherited environment on every run(). A key left here stays in force
    // for all later calls until it is erased.
    std::map<std::string, std::string> env;
};

// Walks the verbs in order, and each step's expected status and stdout depend on the steps before
// it, so the list cannot be reordered. The seeded units start known: the BLE unit active, the
// daemon enabled, and the gateway inactive and disabled until it is enabled and restarted here.
TEST_F(Sim, UnitStatesFollowTheVerbs) {
    // The gateway unit is installed (a unit file without ExecStart only changes state).
    const fs::path unit = root / "tavo-velmar-gateway.service";
    // Only [Unit] and [Install] sections: enable has a WantedBy= target, and restart changes the
    // recorded state without running any process.
    std::ofstream(unit) << "[Unit]\n\n[Install]\nWantedBy=multi-user.target\n";
    env["TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH"] = unit.string();
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // Exit codes follow systemctl: is-active gives 3 for inactive, is-enabled gives 1 for
    // disabled, and the unknown verb gives 1 with nothing on stdout.
    const std::vector<Step> steps = {
        {{"is-active", "tavo-velmar-ble.service"}, 0, "active\n"},
        {{"is-enabled", "tavo-velmar-daemon.service"}, 0, "enabled\n"},
        {{"is-active", "tavo-velmar-gateway.service"}, 3, "inactive\n"},
        {{"is-enabled", "tavo-velmar-gateway.service"}, 1, "disabled\n"},
        {{"daemon-reload"}, 0, ""},
        {{"enable", "tavo-velmar-gateway.service"}, 0, ""},
        {{"is-enabled", "tavo-velmar-gateway.service"}, 0, "enabled\n"},
        {{"restart", "tavo-velmar-gateway.service"}, 0, ""},
        {{"is-active", "tavo-velmar-gateway.service"}, 0, "active\n"},
        {{"--no-block", "restart", "nginx.service"}, 0, ""},
        {{"stop", "nginx.service"}, 0, ""},
        {{"is-active", "nginx.service"}, 3, "inactive\n"},
        {{"reset-failed", "nginx.service"}, 0, ""},
        {{"start", "nginx.service"}, 0, ""},
        {{"disable", "nginx.service"}, 0, ""},
        {{"is-enabled", "nginx.service"}, 1, "disabled\n"},
        {{"frobnicate", "nginx.service"}, 1, ""},
    };
    for (const auto& step : steps) {
        auto r = systemctl(step.args);
        std::string joined;
        // joined names the failing command in the assertion message, e.g. "restart nginx.service
        // ".
        for (auto& a : step.args) joined += a + " ";
        EXPECT_EQ(r.status, step.status) << joined << r.err;
        EXPECT_EQ(r.out, step.out) << joined;
    }
    auto status = systemctl({"status", "--no-pager", "--full", "nginx.service"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("Active: active (running)"), std::string::npos) << status.out;
    systemctl({"stop", "nginx.service"});
    EXPECT_EQ(systemctl({"status", "--no-pager", "--full", "nginx.service"}).status, 3);

    auto log = calls();
    // 17 steps plus status, stop and status make 20 lines, so every call is logged, including the
    // failed frobnicate and the status queries. log[9] is the tenth step, which shows that
    // --no-block is kept in the logged line.
    ASSERT_EQ(log.size(), steps.size() + 3);
    EXPECT_EQ(log[0], "systemctl is-active tavo-velmar-ble.service");
    EXPECT_EQ(log[9], "systemctl --no-block restart nginx.service");
}

// For both start and restart, a missing bootstrap state must come back as the fresh document: mode
// 0640, no trailing newline, and keys in a fixed order.
TEST_F(Sim, StartingTheBleUnitWritesAFreshBootstrapState) {
    const fs::path state = root / "bootstrap-state.json";
    for (const char* verb : {"start", "restart"}) {
        fs::remove(state);
        // start is meant to be issued to a stopped unit, so the stop comes first; restart needs no
        // such step.
        if (std::string(verb) == "start") systemctl({"stop", "tavo-velmar-ble.service"});
        auto r = systemctl({verb, "tavo-velmar-ble.service"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(wait_for_file(state, 30s)) << verb;
        EXPECT_EQ(mode_of(state), 0640u);
        auto text = read_file(state);
        EXPECT_NE(text.back(), '\n');
        // ordered_json keeps the keys in file order, so the vector below checks the order as
        // written, not just the set of keys.
        auto doc = nlohmann::ordered_json::parse(text);
        std::vector<std::string> keys;
        for (auto& [k, v] : doc.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"version", "device", "provisioning", "wifi", "setup_complete",
                                                  "created_at_unix", "updated_at_unix"}));
        EXPECT_EQ(doc["provisioning"], "idle");
        EXPECT_EQ(doc["setup_complete"], false);
        EXPECT_EQ(doc["device"]["hostname"], "tavo-velmar-sim");
        EXPECT_TRUE(doc["wifi"]["ssid"].is_null());
    }
    // The write happens in the background: systemctl returns first, the file comes later.
    fs::remove(state);
    // With a 2 s delay the file cannot exist yet when systemctl returns, which shows the write
    // happens after the command has answered.
    env["ZQ_SIM_BLE_DELAY"] = "2";
    auto r = systemctl({"restart", "tavo-velmar-ble.service"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(state));
    EXPECT_TRUE(wait_for_file(state, 30s));

    // An existing state is kept as it was.
    std::ofstream(state) << R"({"version":1,"kept":true})";
    // With delay 0, 400 ms is ample time for any write to happen, yet "kept" must still be true
    // afterwards.
    env["ZQ_SIM_BLE_DELAY"] = "0";
    systemctl({"restart", "tavo-velmar-ble.service"});
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(nlohmann::json::parse(read_file(state))["kept"], true);

    fs::remove(state);
    // "never" means no write at all; 300 ms without a file is the evidence.
    env["ZQ_SIM_BLE_DELAY"] = "never";
    systemctl({"restart", "tavo-velmar-ble.service"});
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(state));
}

// The daemon writes its files only when ZQ_SIM_RUNTIME_DIR is set. A later start reads its
// settings from the file named by ZQ_SIM_DAEMON_ENV_PATH. ZQ_SIM_HEALTH_DELAY is 0 so the write
// comes at once.
TEST_F(Sim, StartingTheHealthDaemonWritesItsFiles) {
    const fs::path runtime = root / "runtime";
    const fs::path env_file = root / "tavo-velmar-daemon";
    env["ZQ_SIM_DAEMON_ENV_PATH"] = env_file.string();
    env["ZQ_SIM_HEALTH_DELAY"] = "0";
    // Without a directory the stand-in writes nothing.
    ASSERT_EQ(systemctl({"restart", "tavo-velmar-daemon.service"}).status, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(runtime));

    env["ZQ_SIM_RUNTIME_DIR"] = runtime.string();
    ASSERT_EQ(systemctl({"restart", "tavo-velmar-daemon.service"}).status, 0);
    const char* names[] = {"health-history.json", "update-status.json", "update-history.json",
                           "cloud-bridge-state.json", "cloud-outbox.json"};
    // Waits on cloud-outbox.json, then allows 50 ms before parsing all five files, so each must be
    // complete JSON by then.
    ASSERT_TRUE(wait_for_file(runtime / "cloud-outbox.json", 30s));
    std::this_thread::sleep_for(50ms);
    for (const char* name : names) EXPECT_NO_THROW(nlohmann::json::parse(read_file(runtime / name))) << name;
    auto history = nlohmann::json::parse(read_file(runtime / "health-history.json"));
    EXPECT_EQ(history["snapshots"].size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(read_file(runtime / "cloud-bridge-state.json"))["claim_state"], "unconfigured");

    // The restarted daemon uses the settings of its environment file.
    std::ofstream(env_file) << "OTHER=1\n  TAVO_CLOUD_API_BASE_URL=https://cloud.example \n";
    // The old files go first, so the wait below succeeds only on files written by the new start.
    for (const char* name : names) fs::remove(runtime / name);
    // stop then start rather than restart, so the new settings are read by a start from stopped.
    ASSERT_EQ(systemctl({"stop", "tavo-velmar-daemon.service"}).status, 0);
    ASSERT_EQ(systemctl({"start", "tavo-velmar-daemon.service"}).status, 0);
    ASSERT_TRUE(wait_for_file(runtime / "cloud-outbox.json", 30s));
    std::this_thread::sleep_for(50ms);
    auto bridge = nlohmann::json::parse(read_file(runtime / "cloud-bridge-state.json"));
    EXPECT_EQ(bridge["claim_state"], "registered");
    EXPECT_EQ(bridge["api_base_url"], "https://cloud.example");
}

TEST_F(Sim, LlmProviderListsItsModels) {
    for (int status : {200, 503}) {
        std::optional<zq::test::HttpResponse> listing;
        // Readiness check for the provider: it passes only once the port listens and a GET of
        // /v1/models returns without throwing. It keeps that response in listing, so listing holds
        // the first answer that came back.
        auto listed = [&](zq::test::Daemon& provider, std::chrono::milliseconds timeout) {
            return provider.wait_until(
                [&] {
                    if (!provider.listens_on_port()) return false;
                    try {
                        listing = zq::test::http_get(provider.port(), "/v1/models",
                                                     {{"authorization", "Bearer sk-hidden"}});
                        return true;
                    } catch (const std::exception&) {
                        return false;
                    }
                },
                timeout);
        };
        auto provider = zq::test::Daemon::start_on_free_port(
            [&](int port) {
                zq::test::DaemonOptions opts;
                opts.program = (sim_dir / "llm" / "provider").string();
                opts.args = {"--port", std::to_string(port), "--models", "sim-model,other", "--status",
                             std::to_string(status)};
                opts.env = {{"ZQ_SIM_STATE_DIR", (root / "state").string()}};
                return opts;
            },
            30s, true, listed);
        const int port = provider->port();
        // listing is empty only if readiness never passed; the ASSERT stops the test before
        // listing is dereferenced.
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->status, status);
        if (status == 200) {
            auto body = nlohmann::json::parse(listing->body);
            // With --models "sim-model,other", data[1] is the second name as given, and models[0]
            // carries the first with a "models/" prefix, so one listing serves both response
            // shapes.
            EXPECT_EQ(body["data"][1]["id"], "other");
            EXPECT_EQ(body["models"][0]["name"], "models/sim-model");
            EXPECT_EQ(zq::test::http_get(port, "/chat").status, 404);
        }
    }
    auto log = read_file(root / "state" / "calls.log");
    EXPECT_NE(log.find("llm-provider GET /v1/models\n"), std::string::npos) << log;
    // The bearer token sent with the request must never reach the log, while the method and path
    // must.
    EXPECT_EQ(log.find("sk-hidden"), std::string::npos);
}

TEST_F(Sim, FailSwitchExitsWithTheGivenCodeAndChangesNothing) {
    // Rules are separated by ';'. Each names a program, optionally a verb and a unit, and
    // optionally "=code" for the exit status. A rule without a code, like velmar:config:set, makes
    // the call exit 1, as the velmar call below shows.
    env["ZQ_SIM_FAIL"] = "systemctl:restart:tavo-velmar-gateway.service=3;nmcli=10;velmar:config:set";
    // --no-block comes before the verb, yet the rule systemctl:restart:... still matches, so
    // options are not taken for the verb.
    auto r = systemctl({"--no-block", "restart", "tavo-velmar-gateway.service"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "sim: forced failure of systemctl --no-block restart tavo-velmar-gateway.service\n");
    // The failed restart left the gateway inactive: a forced failure exits without changing any
    // state.
    EXPECT_EQ(systemctl({"is-active", "tavo-velmar-gateway.service"}).out, "inactive\n");
    EXPECT_EQ(systemctl({"restart", "nginx.service"}).status, 0);  // other units are untouched
    EXPECT_EQ(run({(sim_dir / "bin" / "nmcli").string(), "connection", "reload"}).status, 10);
    // wpa_cli has no rule, so it runs normally; only programs matched by a rule fail.
    EXPECT_EQ(run({(sim_dir / "bin" / "wpa_cli").string(), "reconfigure"}).status, 0);
    env["VELMAR_HOME"] = (root / "home").string();
    EXPECT_EQ(run({(sim_dir / "velmar" / "velmar").string(), "config", "set", "model.name", "x"}).status, 1);
    // --version does not match config:set, so the velmar rule leaves it alone.
    EXPECT_EQ(run({(sim_dir / "velmar" / "velmar").string(), "--version"}).status, 0);
    // The forced failure of config set wrote no config.json under VELMAR_HOME.
    EXPECT_FALSE(fs::exists(root / "home" / "config.json"));
    // Failed calls are logged too.
    EXPECT_EQ(calls().front(), "systemctl --no-block restart tavo-velmar-gateway.service");
}

// ZQ_SIM_HANG uses the same rule shape as ZQ_SIM_FAIL. "=seconds" sleeps that long and then
// carries on normally; a rule without a value never ends.
TEST_F(Sim, HangSwitchSleepsForAWhileOrForever) {
    env["ZQ_SIM_HANG"] = "systemctl:stop:tavo-velmar-ble.service=0.4;journalctl";
    auto slow = systemctl({"stop", "tavo-velmar-ble.service"});
    EXPECT_EQ(slow.status, 0);
    // took covers spawn to reap, so a 0.4 s sleep shows as at least 400 ms, and the stop still
    // takes effect afterwards.
    EXPECT_GE(slow.took, 400ms);
    EXPECT_EQ(systemctl({"is-active", "tavo-velmar-ble.service"}).out, "inactive\n");
    // Another unit is not held even by a rule that would hang forever: it ends before the deadline.
    env["ZQ_SIM_HANG"] = "systemctl:stop:tavo-velmar-ble.service;journalctl";
    auto fast = systemctl({"stop", "nginx.service"});
    EXPECT_EQ(fast.status, 0);
    // journalctl matches the bare rule and sleeps without end. run() kills its group at 500 ms,
    // giving status -1 and took of at least 500 ms.
    auto stuck = run({(sim_dir / "bin" / "journalctl").string(), "--unit", "nginx.service", "--lines", "6"}, 500ms);
    EXPECT_EQ(stuck.status, -1);  // still running at the deadline
    EXPECT_GE(stuck.took, 500ms);

    // Both switches match the same call, so it sleeps for at least 300 ms and still exits with 4.
    // The rule "systemctl:start" names no unit, so it matches nginx.service.
    env["ZQ_SIM_FAIL"] = "systemctl:start=4";
    env["ZQ_SIM_HANG"] = "systemctl:start=0.3";
    auto both = systemctl({"start", "nginx.service"});
    EXPECT_EQ(both.status, 4);
    EXPECT_GE(both.took, 300ms);
}

TEST_F(Sim, JournalShowsTheUnitsRecentLines) {
    auto none = run({(sim_dir / "bin" / "journalctl").string(), "--unit", "avahi-daemon.service", "--lines", "6",
                     "--no-pager", "--output", "short-iso"});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("Started avahi-daemon.service."), std::string::npos) << none.out;

    fs::create_directories(root / "state" / "journal");
    std::ofstream journal(root / "state" / "journal" / "nginx.service.log");
    for (int i = 1; i <= 8; ++i) journal << "line " << i << "\n";
    // close() flushes the file before journalctl reads it.
    journal.close();
    auto some = run({(sim_dir / "bin" / "journalctl").string(), "--unit", "nginx.service", "--lines", "6",
                     "--no-pager", "--output", "short-iso"});
    EXPECT_EQ(some.out, "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\n");
}

// systemd-run answers at once with systemd's texts on stderr and nothing on stdout. It runs the
// command after its options only once the --on-active delay of 2 s has passed.
TEST_F(Sim, SystemdRunRunsTheCommandAfterTheDelay) {
    auto r = run({(sim_dir / "bin" / "systemd-run").string(), "--unit", "zq-restart", "--collect",
                  "--service-type=oneshot", "--on-active", "2s", "systemctl", "--no-block", "restart",
                  "tavo-velmar-local-api.service"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Running timer as unit: zq-restart.timer\nWill run service as unit: zq-restart.service\n");
    // It answers before the delayed command runs: only its own call is logged yet.
    EXPECT_EQ(calls().size(), 1u);
    // Waits up to 30 s, polling every 20 ms, for the second line: the delayed systemctl call.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (calls().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1], "systemctl --no-block restart tavo-velmar-local-api.service");
    // The delayed unit still writes the stand-ins' state after its call is logged: the
    // directory goes only once the unit has finished.
    const fs::path log = root / "state" / "journal" / "zq-restart.service.log";
    // Reads the transient unit's journal directly. An ifstream on a missing file yields empty
    // text, so a log not yet written counts as not finished rather than failing the test.
    auto finished = [&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("Deactivated successfully.") != std::string::npos;
    };
    end = std::chrono::steady_clock::now() + 30s;
    while (!finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(finished());
}

TEST_F(Sim, NmcliForgetsADeletedConnection) {
    const auto nmcli = (sim_dir / "bin" / "nmcli").string();
    auto first = run({nmcli, "connection", "delete", "tavo-velmar"});
    EXPECT_EQ(first.status, 0);
    auto again = run({nmcli, "connection", "delete", "tavo-velmar"});
    EXPECT_EQ(again.status, 10);
    EXPECT_EQ(again.err, "Error: unknown connection 'tavo-velmar'.\n");
    EXPECT_EQ(run({nmcli, "connection", "reload"}).status, 0);
    EXPECT_EQ(run({(sim_dir / "bin" / "wpa_cli").string(), "reconfigure"}).out, "Selected interface 'wlan0'\nOK\n");
}

// The install hook needs TAVO_VELMAR_RUNTIME_ROOT. Given it, each install candidate puts the
// binary at its own path, and the installed binary then stores and returns config values.
TEST_F(Sim, InstallHookPutsTheRuntimeInPlaceAndConfigSetStores) {
    const fs::path runtime = root / "runtime" / "velmar";
    const fs::path data = runtime / "data";
    const auto hook = (sim_dir / "velmar" / "install-hook").string();
    auto refused = run({hook});
    // Exit 2 with this message shows the hook checks its variable before doing anything else.
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "install-hook: TAVO_VELMAR_RUNTIME_ROOT is not set\n");

    // HOME, VELMAR_HOME and VELMAR_INSTALL_DIR all point inside the runtime, so the hook writes
    // nothing outside root.
    env["HOME"] = runtime.string();
    env["TAVO_VELMAR_RUNTIME_ROOT"] = runtime.string();
    env["VELMAR_HOME"] = data.string();
    env["VELMAR_INSTALL_DIR"] = (runtime / "velmar-agent").string();
    struct Case {
        const char* candidate;
        fs::path binary;
    };
    // Candidates 3, 2 and 1 map to three install layouts, and each run must leave an executable
    // 0755 file at its path. The loop ends with candidate 1, whose .local/bin binary the rest of
    // the test runs.
    for (const Case& c : {Case{"3", runtime / "velmar-agent" / "velmar"},
                          Case{"2", runtime / "velmar-agent" / "venv" / "bin" / "velmar"},
                          Case{"1", runtime / ".local" / "bin" / "velmar"}}) {
        env["ZQ_SIM_INSTALL_CANDIDATE"] = c.candidate;
        auto r = run({hook});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(c.binary)) << c.binary;
        EXPECT_EQ(mode_of(c.binary), 0755u);
    }
    // .env is created by the hook with mode 0640 and keeps that mode after the config writes
    // below.
    EXPECT_EQ(mode_of(data / ".env"), 0640u);
    EXPECT_TRUE(fs::is_directory(runtime / "velmar-agent"));

    const auto velmar = (runtime / ".local" / "bin" / "velmar").string();
    EXPECT_EQ(run({velmar, "--version"}).out, "velmar 0.0.0-sim\n");
    // Setting the same key twice keeps only the later value; the earlier one must be gone from
    // .env.
    EXPECT_EQ(run({velmar, "config", "set", "OPENAI_API_KEY", "sk-test-123"}).status, 0);
    EXPECT_EQ(run({velmar, "config", "set", "OPENAI_API_KEY", "sk-test-456"}).status, 0);
    EXPECT_EQ(run({velmar, "config", "set", "model.provider", "openai"}).status, 0);
    // An empty value is stored: get prints a bare newline and exits 0, unlike an unknown key,
    // which exits 1.
    EXPECT_EQ(run({velmar, "config", "set", "gateway.telegram.chat_id", ""}).status, 0);
    EXPECT_EQ(run({velmar, "config", "get", "OPENAI_API_KEY"}).out, "sk-test-456\n");
    EXPECT_EQ(run({velmar, "config", "get", "model.provider"}).out, "openai\n");
    EXPECT_EQ(run({velmar, "config", "get", "gateway.telegram.chat_id"}).out, "\n");
    EXPECT_EQ(run({velmar, "config", "get", "missing.key"}).status, 1);
    auto env_text = read_file(data / ".env");
    // The key sits on a line of its own as KEY=value, with at least one line before it.
    EXPECT_NE(env_text.find("\nOPENAI_API_KEY=sk-test-456\n"), std::string::npos) << env_text;
    EXPECT_EQ(env_text.find("sk-test-123"), std::string::npos);
    EXPECT_EQ(mode_of(data / ".env"), 0640u);
    EXPECT_EQ(mode_of(data / "config.json"), 0640u);

    auto log = read_file(root / "state" / "calls.log");
    EXPECT_EQ(log.find("sk-test"), std::string::npos) << log;
    // The call log keeps the command but replaces the value with '<value>', so the key's value
    // never appears there.
    EXPECT_NE(log.find("velmar config set OPENAI_API_KEY '<value>'\n"), std::string::npos) << log;

    env.erase("VELMAR_HOME");
    // Without VELMAR_HOME, config set refuses with exit 2.
    EXPECT_EQ(run({velmar, "config", "set", "model.provider", "x"}).status, 2);
}

TEST_F(Sim, GatewayUnitRunsTheRuntimeUntilStopped) {
    const fs::path runtime = root / "runtime" / "velmar";
    env["TAVO_VELMAR_RUNTIME_ROOT"] = runtime.string();
    env["VELMAR_HOME"] = (runtime / "data").string();
    ASSERT_EQ(run({(sim_dir / "velmar" / "install-hook").string()}).status, 0);
    // Two subscriptions, so the gateway reports webhook_routes 2.
    std::ofstream(runtime / "data" / "webhook_subscriptions.json") << R"([{"route":"a"},{"route":"b"}])";
    const fs::path unit = root / "tavo-velmar-gateway.service";
    // WorkingDirectory plus two Environment= lines; VELMAR_MANAGED=1 must show up as managed true
    // in the state file.
    std::ofstream(unit) << "[Service]\nExecStart=" << (runtime / ".local" / "bin" / "velmar").string()
                        << " gateway run --replace\nWorkingDirectory=" << (runtime / "velmar-agent").string()
                        << "\nEnvironment=\"VELMAR_MANAGED=1\"\nEnvironment=\"VELMAR_HOME="
                        << (runtime / "data").string() << "\"\n";
    env["TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH"] = unit.string();
    // Removed so the gateway can get VELMAR_HOME only from the unit's Environment= line.
    env.erase("VELMAR_HOME");

    ASSERT_EQ(systemctl({"restart", "tavo-velmar-gateway.service"}).status, 0);
    const fs::path gateway_state = runtime / "data" / "gateway-state.json";
    ASSERT_TRUE(wait_for_file(gateway_state, 30s));
    // The file may still be being written when it appears, so 50 ms passes before parsing.
    std::this_thread::sleep_for(50ms);
    auto doc = nlohmann::json::parse(read_file(gateway_state));
    EXPECT_EQ(doc["managed"], true);
    EXPECT_EQ(doc["webhook_routes"], 2);
    EXPECT_EQ(systemctl({"is-active", "tavo-velmar-gateway.service"}).out, "active\n");
    EXPECT_EQ(systemctl({"stop", "tavo-velmar-gateway.service"}).status, 0);
    EXPECT_EQ(systemctl({"is-active", "tavo-velmar-gateway.service"}).out, "inactive\n");

    // A runtime that exits at once leaves the unit failed.
    set_mode("gateway-exit", "1");
    // restart still answers 0 because the exit happens after systemctl returns. This unit has no
    // Restart= line, so it ends failed rather than waiting on a restart.
    ASSERT_EQ(systemctl({"restart", "tavo-velmar-gateway.service"}).status, 0);
    auto end = std::chrono::steady_clock::now() + 30s;
    std::string state;
    // Polls while the answer is "active", for up to 30 s, then expects "failed".
    while ((state = systemctl({"is-active", "tavo-velmar-gateway.service"}).out) == "active\n" &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state, "failed\n");
    // reset-failed clears the failed state back to inactive.
    EXPECT_EQ(systemctl({"reset-failed", "tavo-velmar-gateway.service"}).status, 0);
    EXPECT_EQ(systemctl({"is-active", "tavo-velmar-gateway.service"}).out, "inactive\n");
}

// What systemd 252 answers for a unit it does not know and for a masked one: the daemon
// reads these answers, so the stand-in gives them exactly, errors on stderr.
TEST_F(Sim, MissingAndMaskedUnitsAnswerAsSystemdDoes) {
    // No unit file path is set for the gateway in this test, so every step expects the answers for
    // a unit systemd does not know.
    const std::string missing = "tavo-velmar-gateway.service";
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // An empty err leaves stderr unchecked for that step. The sshd step's message is checked after
    // the loop instead. show MainPID of an unknown unit still exits 0 with MainPID=0.
    const std::vector<Step> steps = {
        {{"is-active", missing}, 3, "inactive\n", ""},
        {{"is-enabled", missing}, 1, "",
         "Failed to get unit file state for " + missing + ": No such file or directory\n"},
        {{"restart", missing}, 5, "", "Failed to restart " + missing + ": Unit " + missing + " not found.\n"},
        {{"--no-block", "restart", missing}, 5, "",
         "Failed to restart " + missing + ": Unit " + missing + " not found.\n"},
        {{"start", missing}, 5, "", "Failed to start " + missing + ": Unit " + missing + " not found.\n"},
        {{"enable", missing}, 1, "", "Failed to enable unit: Unit file " + missing + " does not exist.\n"},
        {{"reset-failed", missing}, 1, "",
         "Failed to reset failed state of unit " + missing + ": Unit " + missing + " not loaded.\n"},
        {{"stop", missing}, 5, "", "Failed to stop " + missing + ": Unit " + missing + " not loaded.\n"},
        {{"disable", missing}, 1, "", "Failed to disable unit: Unit file " + missing + " does not exist.\n"},
        {{"status", missing}, 4, "", "Unit " + missing + " could not be found.\n"},
        {{"show", "--property=MainPID", missing}, 0, "MainPID=0\n", ""},
        {{"is-active", missing}, 3, "inactive\n", ""},
        {{"mask", "nginx.service"}, 0, "", ""},
        {{"is-enabled", "nginx.service"}, 1, "masked\n", ""},
        {{"restart", "nginx.service"}, 1, "", "Failed to restart nginx.service: Unit nginx.service is masked.\n"},
        {{"--no-block", "restart", "nginx.service"}, 1, "",
         "Failed to restart nginx.service: Unit nginx.service is masked.\n"},
        {{"start", "nginx.service"}, 1, "", "Failed to start nginx.service: Unit nginx.service is masked.\n"},
        {{"unmask", "nginx.service"}, 0, "", ""},
        {{"is-enabled", "nginx.service"}, 0, "enabled\n", ""},
        // A unit that exists but was never started nor enabled is not loaded either.
        {{"reset-failed", "sshd.service"}, 1, "", ""},
    };
    // ZQ_SIM_UNIT_PATH points at a folder holding a bare sshd.service, so sshd exists as a file
    // but was never started or enabled.
    const fs::path units = root / "units";
    fs::create_directories(units);
    std::ofstream(units / "sshd.service") << "[Unit]\n";
    env["ZQ_SIM_UNIT_PATH"] = units.string();
    for (const auto& step : steps) {
        auto r = systemctl(step.args);
        std::string joined;
        for (auto& a : step.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(r.status, step.status) << r.err;
        EXPECT_EQ(r.out, step.out);
        if (!step.err.empty()) {
            EXPECT_EQ(r.err, step.err);
        }
    }
    // A unit that has a file but is not loaded gets the same message as a missing unit.
    EXPECT_EQ(systemctl({"reset-failed", "sshd.service"}).err,
              "Failed to reset failed state of unit sshd.service: Unit sshd.service not loaded.\n");
    // nginx.service is a seeded unit, so after the unmask above it is loaded and reset-failed
    // succeeds.
    EXPECT_EQ(systemctl({"reset-failed", "nginx.service"}).status, 0);
}

// A simple service with Restart=always whose process ends right after it starts: "active"
// at first, as systemd answers once it has forked, then "activating" while the restart is
// pending; the main process is the started one at first, then none.
TEST_F(Sim, GatewayThatExitsAtOnceReadsActiveFirstThenActivating) {
    const fs::path runtime = root / "runtime" / "velmar";
    env["TAVO_VELMAR_RUNTIME_ROOT"] = runtime.string();
    env["VELMAR_HOME"] = (runtime / "data").string();
    ASSERT_EQ(run({(sim_dir / "velmar" / "install-hook").string()}).status, 0);
    const fs::path unit = root / "tavo-velmar-gateway.service";
    // Rewrites the same unit file with a different ExecStart. Restart=always with RestartSec=5
    // keeps a restart pending far longer than the probes below take.
    auto write_unit = [&](const fs::path& exec) {
        std::ofstream(unit) << "[Service]\nType=simple\nExecStart=" << exec.string()
                            << " gateway run --replace\nEnvironment=\"VELMAR_HOME=" << (runtime / "data").string()
                            << "\"\nRestart=always\nRestartSec=5\n";
    };
    env["TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH"] = unit.string();
    // VELMAR_HOME is dropped so the gateway gets it only from the unit.
    env.erase("VELMAR_HOME");
    const std::string name = "tavo-velmar-gateway.service";

    // Running: the main process is the gateway's own.
    write_unit(runtime / ".local" / "bin" / "velmar");
    ASSERT_EQ(systemctl({"restart", name}).status, 0);
    const fs::path gateway_state = runtime / "data" / "gateway-state.json";
    ASSERT_TRUE(wait_for_file(gateway_state, 30s));
    std::this_thread::sleep_for(50ms);
    // The gateway records its own pid in its state file, and both spellings of the show option
    // must report that pid as MainPID.
    const auto pid = nlohmann::json::parse(read_file(gateway_state))["pid"].get<int>();
    EXPECT_EQ(systemctl({"show", "--property=MainPID", name}).out, "MainPID=" + std::to_string(pid) + "\n");
    EXPECT_EQ(systemctl({"show", "-p", "MainPID", name}).out, "MainPID=" + std::to_string(pid) + "\n");
    EXPECT_EQ(systemctl({"is-active", name}).out, "active\n");

    // Two ways to exit at once: the real gateway told to exit 1 through the gateway-exit mode, and
    // an ExecStart path that does not exist, reported as status 203/EXEC. The second case clears
    // the mode with an empty value.
    struct Case {
        const char* name;
        fs::path exec;
        const char* exit;
        std::string journal, main_pid;
    } cases[] = {
        {"the gateway exits with 1", runtime / ".local" / "bin" / "velmar", "1",
         name + ": Main process exited, code=exited, status=1/FAILURE", "(code=exited, status=1/FAILURE)"},
        {"ExecStart names no program", root / "missing" / "velmar", "",
         name + ": Main process exited, code=exited, status=203/EXEC", "(code=exited, status=203/EXEC)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_unit(c.exec);
        set_mode("gateway-exit", c.exit);
        // Removing the journal first means the searches below see only this case's lines.
        fs::remove(root / "state" / "journal" / (name + ".log"));
        ASSERT_EQ(systemctl({"restart", name}).status, 0);
        auto first = systemctl({"is-active", name});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.out, "active\n");
        const std::string started = systemctl({"show", "--property=MainPID", name}).out;
        // The started pid is checked to be nonzero only in the exit-1 case; the missing-program
        // case leaves it unchecked.
        if (*c.exit) {
            EXPECT_NE(started, "MainPID=0\n");
        }
        // Three probes in a row must all read "activating" with exit 3, since RestartSec=5 keeps
        // the restart pending throughout.
        for (int probe = 0; probe < 3; ++probe) {
            auto later = systemctl({"is-active", name});
            EXPECT_EQ(later.status, 3);
            EXPECT_EQ(later.out, "activating\n");
        }
        // While the restart is pending there is no main process, yet status still shows the last
        // exit in the c.main_pid form.
        EXPECT_EQ(systemctl({"show", "--property=MainPID", name}).out, "MainPID=0\n");
        auto status = systemctl({"status", "--no-pager", "--full", name});
        EXPECT_EQ(status.status, 3);
        EXPECT_NE(status.out.find("Active: activating (auto-restart)"), std::string::npos) << status.out;
        EXPECT_NE(status.out.find(c.main_pid), std::string::npos) << status.out;
        const std::string journal = read_file(root / "state" / "journal" / (name + ".log"));
        EXPECT_NE(journal.find(c.journal), std::string::npos) << journal;
        if (*c.exit) {
            EXPECT_NE(journal.find("velmar: gateway failed to start"), std::string::npos) << journal;
        }
        // stop ends the pending restart and leaves the unit inactive.
        EXPECT_EQ(systemctl({"stop", name}).status, 0);
        EXPECT_EQ(systemctl({"is-active", name}).out, "inactive\n");
    }
}

// journalctl prints "-- No entries --" for a unit without a log, and a "-- Boot <id> --" line
// before entries once a boot-id file exists. --quiet drops both markers.
TEST_F(Sim, JournalMarksNoEntriesAndBootsUnlessQuiet) {
    const auto journalctl = (sim_dir / "bin" / "journalctl").string();
    auto query = [&](const std::string& unit, bool quiet) {
        std::vector<std::string> args = {journalctl, "--unit", unit, "--lines", "6", "--no-pager"};
        if (quiet) args.push_back("--quiet");
        args.insert(args.end(), {"--output", "short-iso"});
        auto r = run(args);
        // Every query must exit 0 and leave stderr empty; the markers go to stdout.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        return r.out;
    };
    EXPECT_EQ(query("tavo-velmar-gateway.service", false), "-- No entries --\n");
    EXPECT_EQ(query("tavo-velmar-gateway.service", true), "");

    fs::create_directories(root / "state" / "journal");
    std::ofstream(root / "state" / "journal" / "nginx.service.log") << "line 1\nline 2\n";
    EXPECT_EQ(query("nginx.service", false), "line 1\nline 2\n");
    // After a reboot the entries come below the boot's marker.
    const std::string boot = "1f0c6b7e2d4a4c0e9b3f5a7d8e1c2b3a";
    std::ofstream(root / "state" / "boot-id") << boot << "\n";
    EXPECT_EQ(query("nginx.service", false), "-- Boot " + boot + " --\nline 1\nline 2\n");
    EXPECT_EQ(query("nginx.service", true), "line 1\nline 2\n");
    // The no-entries answer gets no boot marker above it, even with a boot-id file present.
    EXPECT_EQ(query("tavo-velmar-gateway.service", false), "-- No entries --\n");
    EXPECT_EQ(query("tavo-velmar-gateway.service", true), "");
}

// A second systemd-run with the same --unit name fails with systemd's text while the first timer
// is still within its 30 s delay. A different name is accepted.
TEST_F(Sim, SystemdRunRefusesAUnitNameItAlreadyHas) {
    const auto systemd_run = (sim_dir / "bin" / "systemd-run").string();
    std::vector<std::string> args = {systemd_run, "--unit", "zq-again", "--on-active", "30s", "true"};
    auto first = run(args);
    EXPECT_EQ(first.status, 0) << first.err;
    auto second = run(args);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "Failed to start transient timer unit: Unit zq-again.timer was already loaded or has a fragment file.\n");
    EXPECT_EQ(run({systemd_run, "--unit", "zq-other", "--on-active", "30s", "true"}).status, 0);
}

// Restart=always: the unit reads "activating" with no main process once its process is
// gone, and RestartSec later systemd starts it again with a new one. A "restart-sec" file in
// the state directory stands for every unit's RestartSec.
TEST_F(Sim, RestartAlwaysStartsTheUnitAgainAfterRestartSec) {
    const fs::path runtime = install_runtime();
    write_gateway_unit(runtime, "Restart=always\nRestartSec=0.3\n");
    const std::string name = "tavo-velmar-gateway.service";
    const fs::path gateway_state = runtime / "data" / "gateway-state.json";
    // Reads the pid the gateway wrote. It returns 0 when the file is missing, is not yet valid
    // JSON, or lacks a pid, since at() throws on a missing key.
    auto gateway_pid = [&] {
        std::ifstream in(gateway_state);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            return nlohmann::json::parse(text).at("pid").get<int>();
        } catch (const std::exception&) {
            return 0;
        }
    };
    // Waits up to 30 s for a pid that is nonzero and differs from other_than;
    // wait_for_gateway(first) waits for the restarted process. It returns the last value read, so
    // callers still compare the result.
    auto wait_for_gateway = [&](int other_than) {
        auto end = std::chrono::steady_clock::now() + 30s;
        int pid = 0;
        while (((pid = gateway_pid()) == 0 || pid == other_than) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return pid;
    };
    // Sends SIGKILL, then waits until the pid is gone or a zombie. In /proc/<pid>/stat the state
    // field follows the command name in parentheses, so ") Z" marks a zombie. A zombie counts as
    // ended even before it is reaped.
    auto kill_and_reap = [&](int pid) {
        ::kill(pid, SIGKILL);
        auto end = std::chrono::steady_clock::now() + 30s;
        while (::kill(pid, 0) == 0 && read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
    };

    ASSERT_EQ(systemctl({"restart", name}).status, 0);
    // other_than 0 accepts any pid the gateway writes.
    const int first = wait_for_gateway(0);
    ASSERT_NE(first, 0);
    EXPECT_EQ(systemctl({"show", "-p", "MainPID", name}).out, "MainPID=" + std::to_string(first) + "\n");

    // A long RestartSec keeps the restart pending: no main process meanwhile.
    set_mode("restart-sec", "60");
    kill_and_reap(first);
    // Two probes 300 ms apart span more than the unit's own 0.3 s, which shows the override is in
    // force rather than the unit's value.
    for (int probe = 0; probe < 2; ++probe) {
        auto pending = systemctl({"is-active", name});
        EXPECT_EQ(pending.status, 3);
        EXPECT_EQ(pending.out, "activating\n");
        EXPECT_EQ(systemctl({"show", "-p", "MainPID", name}).out, "MainPID=0\n");
        std::this_thread::sleep_for(300ms);
    }
    // With the unit's own RestartSec the restart is due: a new main process, active again.
    set_mode("restart-sec", "");
    EXPECT_EQ(state_after(name, {"activating\n"}), "active\n");
    const int second = wait_for_gateway(first);
    EXPECT_NE(second, first);
    EXPECT_EQ(systemctl({"show", "-p", "MainPID", name}).out, "MainPID=" + std::to_string(second) + "\n");
    const std::string journal = read_file(root / "state" / "journal" / (name + ".log"));
    // The journal must record the first scheduled restart with counter 1.
    EXPECT_NE(journal.find(name + ": Scheduled restart job, restart counter is at 1."), std::string::npos) << journal;

    // The restart comes no sooner than RestartSec after the exit.
    kill_and_reap(second);
    // before is taken after kill_and_reap, so the process has already ended, and the wait for
    // "active" must last at least the 0.3 s RestartSec.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(state_after(name, {"activating\n"}), "active\n");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_NE(wait_for_gateway(second), second);
    // stop overrides Restart=always: the unit ends inactive and is not started again.
    EXPECT_EQ(systemctl({"stop", name}).status, 0);
    EXPECT_EQ(systemctl({"is-active", name}).out, "inactive\n");
}

// The unit file removed and systemd reloaded while a restart is pending: the unit fails
// with the reload, not found, and is never started again; stopped first, it is simply gone.
TEST_F(Sim, RemovedUnitFileAndReloadWhileARestartIsPending) {
    const fs::path runtime = install_runtime();
    const std::string name = "tavo-velmar-gateway.service";
    // Every gateway start exits at once with 1, so with Restart=always the unit falls into a
    // pending restart.
    set_mode("gateway-exit", "1");
    // Runs the same sequence twice: once with the restart pending at the reload, and once with the
    // unit stopped first.
    for (bool stopped_first : {false, true}) {
        SCOPED_TRACE(stopped_first ? "stopped first" : "restart pending");
        fs::remove(root / "state" / "journal" / (name + ".log"));
        const fs::path unit = write_gateway_unit(runtime, "Restart=always\nRestartSec=0.3\n");
        // enable makes the link in multi-user.target.wants under root/systemd, which the
        // remove_all at the end of each pass deletes with the unit folder.
        ASSERT_EQ(systemctl({"enable", name}).status, 0);
        set_mode("restart-sec", "60");  // the restart stays pending over the reload
        ASSERT_EQ(systemctl({"restart", name}).status, 0);
        if (stopped_first) {
            ASSERT_EQ(systemctl({"stop", name}).status, 0);
        }
        fs::remove(unit);
        ASSERT_EQ(systemctl({"daemon-reload"}).status, 0);
        // Right after the reload, not once the restart would have come.
        auto state = systemctl({"is-active", name});
        EXPECT_EQ(state.status, 3);
        // With the restart pending the unit reads "failed" after the reload; stopped first, it
        // reads plain "inactive". Both answers exit 3.
        EXPECT_EQ(state.out, stopped_first ? "inactive\n" : "failed\n");
        // The unit's own RestartSec passes, and nothing starts it again.
        set_mode("restart-sec", "");
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(systemctl({"is-active", name}).out, stopped_first ? "inactive\n" : "failed\n");
        // LoadState is not-found in both passes, since the file is gone.
        EXPECT_EQ(systemctl({"show", "-p", "LoadState", name}).out, "LoadState=not-found\n");
        auto status = systemctl({"status", "--no-pager", "--full", name});
        auto enabled = systemctl({"is-enabled", name});
        EXPECT_EQ(enabled.status, 1);
        EXPECT_EQ(enabled.err, "Failed to get unit file state for " + name + ": No such file or directory\n");
        const std::string journal = read_file(root / "state" / "journal" / (name + ".log"));
        const std::string no_restart = name + ": Failed to schedule restart job: Unit " + name + " not found.";
        // Stopped first, the unit is simply unknown: status exits 4 with the error on stderr, and
        // the journal has no failed scheduling line.
        if (stopped_first) {
            EXPECT_EQ(status.status, 4);
            EXPECT_EQ(status.err, "Unit " + name + " could not be found.\n");
            EXPECT_EQ(journal.find(no_restart), std::string::npos) << journal;
        } else {
            // With the restart pending, status still knows the unit: it exits 3 and shows
            // not-found and failed (Result: exit-code). The journal has the failed scheduling line
            // and never a scheduled restart.
            EXPECT_EQ(status.status, 3);
            EXPECT_NE(status.out.find("     Loaded: not-found (Reason: Unit " + name + " not found.)\n"),
                      std::string::npos)
                << status.out;
            EXPECT_NE(status.out.find("     Active: failed (Result: exit-code)\n"), std::string::npos) << status.out;
            EXPECT_NE(journal.find(no_restart), std::string::npos) << journal;
            EXPECT_EQ(journal.find("Scheduled restart job"), std::string::npos) << journal;
            EXPECT_EQ(systemctl({"reset-failed", name}).status, 0);
            EXPECT_EQ(systemctl({"is-active", name}).out, "inactive\n");
        }
        // Removes the unit folder together with the enable link, so the next pass starts with no
        // unit and no link.
        fs::remove_all(root / "systemd");
    }
}

// enable and disable make and remove a real link in the .wants folder of the unit's
// WantedBy= target, in the unit folder, with systemd's texts on stderr. Without its file a
// unit cannot be disabled, and the link stays.
TEST_F(Sim, EnableAndDisableMakeAndRemoveARealLink) {
    // link is where enable must put the unit: the .wants folder of its WantedBy= target, inside
    // the unit's own folder.
    const std::string name = "tavo-velmar-gateway.service";
    const fs::path folder = root / "systemd", unit = folder / name, link = folder / "multi-user.target.wants" / name;
    fs::create_directories(folder);
    std::ofstream(unit) << "[Unit]\n\n[Install]\nWantedBy=multi-user.target\n";
    env["TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH"] = unit.string();
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        bool linked;
    };
    // The steps also check repeats: a second enable or disable exits 0 and prints nothing, and
    // is-enabled follows the link each time.
    const std::vector<Step> steps = {
        {{"is-enabled", name}, 1, "disabled\n", "", false},
        {{"enable", name}, 0, "", "Created symlink " + link.string() + " \u2192 " + unit.string() + ".\n", true},
        {{"is-enabled", name}, 0, "enabled\n", "", true},
        {{"enable", name}, 0, "", "", true},
        {{"disable", name}, 0, "", "Removed \"" + link.string() + "\".\n", false},
        {{"is-enabled", name}, 1, "disabled\n", "", false},
        {{"disable", name}, 0, "", "", false},
        {{"enable", name}, 0, "", "Created symlink " + link.string() + " \u2192 " + unit.string() + ".\n", true},
    };
    for (const auto& step : steps) {
        auto r = systemctl(step.args);
        // The step's index, found by pointer difference from steps.data(), tells repeated verbs
        // apart in the failure output.
        SCOPED_TRACE(step.args[0] + " (" + std::to_string(&step - steps.data()) + ")");
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(r.err, step.err);
        EXPECT_EQ(fs::is_symlink(link), step.linked);
    }
    // The link must point at the unit's absolute path.
    EXPECT_EQ(fs::read_symlink(link), unit);

    // Removing the unit file leaves the link in place; disable then fails with 1 and cannot remove
    // it, and is-enabled fails as well.
    fs::remove(unit);
    auto disabled = systemctl({"disable", name});
    EXPECT_EQ(disabled.status, 1);
    EXPECT_EQ(disabled.err, "Failed to disable unit: Unit file " + name + " does not exist.\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(systemctl({"is-enabled", name}).status, 1);
}

// A link to /dev/null in the unit folder masks the unit, placed there by hand or by mask;
// so does one in any folder of the unit path, as Debian ships hwclock.service.
TEST_F(Sim, MaskedUnitIsALinkToDevNull) {
    const fs::path folder = root / "systemd";
    fs::create_directories(folder);
    const std::string gateway = "tavo-velmar-gateway.service";
    env["TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH"] = (folder / gateway).string();
    // Checks every verb a masked unit answers. start, restart and enable fail with 1, is-active
    // reads inactive, and stop succeeds silently. status exits 3 showing masked and inactive
    // (dead).
    auto expect_masked = [&](const std::string& name) {
        SCOPED_TRACE(name);
        struct Step {
            std::vector<std::string> args;
            int status;
            std::string out, err;
        };
        for (const Step& step : std::vector<Step>{
                 {{"is-enabled", name}, 1, "masked\n", ""},
                 {{"start", name}, 1, "", "Failed to start " + name + ": Unit " + name + " is masked.\n"},
                 {{"restart", name}, 1, "", "Failed to restart " + name + ": Unit " + name + " is masked.\n"},
                 {{"is-active", name}, 3, "inactive\n", ""},
                 {{"enable", name}, 1, "", "Failed to enable unit: Unit file " + name + " is masked.\n"},
                 {{"stop", name}, 0, "", ""},
             }) {
            auto r = systemctl(step.args);
            EXPECT_EQ(r.status, step.status) << step.args[0];
            EXPECT_EQ(r.out, step.out) << step.args[0];
            EXPECT_EQ(r.err, step.err) << step.args[0];
        }
        auto status = systemctl({"status", "--no-pager", "--full", name});
        EXPECT_EQ(status.status, 3);
        EXPECT_NE(status.out.find("     Loaded: masked (Reason: Unit " + name + " is masked.)\n"), std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find("     Active: inactive (dead)\n"), std::string::npos) << status.out;
    };
    // Links made by hand in the unit folder, which is the folder of
    // TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH.
    fs::create_symlink("/dev/null", folder / gateway);
    fs::create_symlink("/dev/null", folder / "nginx.service");  // a seeded unit that ran
    expect_masked(gateway);
    expect_masked("nginx.service");
    // unmask removes the link with systemd's "Removed" text, after which nginx.service restarts
    // and runs.
    auto unmasked = systemctl({"unmask", "nginx.service"});
    EXPECT_EQ(unmasked.status, 0);
    EXPECT_EQ(unmasked.err, "Removed \"" + (folder / "nginx.service").string() + "\".\n");
    EXPECT_FALSE(fs::is_symlink(folder / "nginx.service"));
    EXPECT_EQ(systemctl({"restart", "nginx.service"}).status, 0);
    EXPECT_EQ(systemctl({"is-active", "nginx.service"}).out, "active\n");
    // mask makes the link to /dev/null, and the previously running unit now reads inactive.
    auto masked = systemctl({"mask", "nginx.service"});
    EXPECT_EQ(masked.status, 0);
    EXPECT_EQ(masked.err, "Created symlink " + (folder / "nginx.service").string() + " \u2192 /dev/null.\n");
    EXPECT_EQ(fs::read_symlink(folder / "nginx.service"), "/dev/null");
    EXPECT_EQ(systemctl({"is-active", "nginx.service"}).out, "inactive\n");

    // The links in the second folder of the unit path, behind a first that lacks the units.
    const fs::path packaged = root / "lib-systemd";
    fs::create_directories(packaged);
    fs::create_directories(root / "run-systemd");
    // A unit path of two folders joined by ':'. The first folder is empty, so the masks must be
    // found in the second.
    env["ZQ_SIM_UNIT_PATH"] = (root / "run-systemd").string() + ":" + packaged.string();
    // The gateway's link in root/systemd is removed, so only the one in the second folder can mask
    // it.
    fs::remove(folder / gateway);
    fs::create_symlink("/dev/null", packaged / gateway);
    fs::create_symlink("/dev/null", packaged / "hwclock.service");
    expect_masked(gateway);
    expect_masked("hwclock.service");
}

// The unit's process gets the unit's own Environment= lines and systemd's PATH, none of the
// caller's variables.
TEST_F(Sim, UnitProcessGetsOnlyItsOwnEnvironment) {
    const fs::path units = root / "units", out = root / "environment";
    fs::create_directories(units);
    // The unit writes its environment to `out` and then sleeps, so it keeps running while the test
    // reads the file. The stop at the end ends the sleep.
    std::ofstream(units / "probe.service") << "[Service]\nExecStart=/bin/sh -c \"env > " << out.string()
                                           << "; exec sleep 60\"\nEnvironment=\"GREETING=hello world\"\n";
    env["ZQ_SIM_UNIT_PATH"] = units.string();
    // ZQ_SIM_FAIL, CALLER_ONLY and the fixture's other ZQ_SIM_ variables exist only in the
    // caller's environment, and none may appear in the unit's.
    env["ZQ_SIM_FAIL"] = "nmcli=3";
    env["CALLER_ONLY"] = "1";
    ASSERT_EQ(systemctl({"start", "probe.service"}).status, 0);
    ASSERT_TRUE(wait_for_file(out, 30s));
    // env > file creates the file before writing to it, so 100 ms lets the write finish.
    std::this_thread::sleep_for(100ms);
    const std::string text = read_file(out);
    EXPECT_NE(text.find("GREETING=hello world\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin\n"), std::string::npos) << text;
    // HOME= is checked too, so the unit does not inherit the caller's home directory.
    for (const char* variable : {"ZQ_SIM_", "CALLER_ONLY", "HOME="}) {
        EXPECT_EQ(text.find(variable), std::string::npos) << variable << " in\n" << text;
    }
    EXPECT_EQ(systemctl({"stop", "probe.service"}).status, 0);
}

// Under ProtectSystem=strict only ReadWritePaths= can be written: the runtime's gateway runs
// all the same, and its call goes to its journal where it cannot reach the call log.
TEST_F(Sim, SandboxedGatewayRunsAndLogsItsCallToTheJournal) {
    // The sandbox needs a mount namespace, so the test is skipped unless it runs as root and
    // unshare -m works.
    if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs unshare -m";
    const fs::path runtime = install_runtime();
    write_gateway_unit(runtime, "Restart=always\nRestartSec=5\nProtectSystem=strict\nReadWritePaths=" +
                                    runtime.string() + "\n");
    const std::string name = "tavo-velmar-gateway.service";
    ASSERT_EQ(systemctl({"restart", name}).status, 0);
    const fs::path gateway_state = runtime / "data" / "gateway-state.json";
    ASSERT_TRUE(wait_for_file(gateway_state, 30s));
    // 300 ms gives the gateway time to log its call and stay up before is-active is asked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(systemctl({"is-active", name}).out, "active\n");
    const std::string journal = read_file(root / "state" / "journal" / (name + ".log"));
    // The call line must appear in the unit's journal as a line of its own.
    EXPECT_NE(journal.find("\nvelmar gateway run --replace\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("velmar gateway running"), std::string::npos) << journal;
    // rfind(prefix, 0) tests whether a line starts with "velmar gateway"; no line in calls.log
    // may.
    for (const auto& call : calls()) EXPECT_EQ(call.rfind("velmar gateway", 0), std::string::npos) << call;
    EXPECT_EQ(systemctl({"stop", name}).status, 0);
}

}  // namespace
