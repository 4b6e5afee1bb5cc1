// The recovery routes against the built daemon and the sim/ stand-ins. The daemon runs
// in its own mount namespace with overlays over /etc, /var/lib and /usr/local whose upper
// layers are temporary directories, so the fixed system paths it removes are test files
// and the real ones stay untouched.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install_support.hpp"
#include "support/daemon.hpp"
#include "support/http_client.hpp"
#include "tests/support/served_routes.hpp"
#include "tests/support/wait.hpp"
#include "zq-local-api/recovery/jobs.hpp"
#include "zq-local-api/routes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zq::install_test::Progress;
using zq::install_test::ready_draft;
using zq::install_test::sim_dir;
using zq::install_test::write_headers;
using zq::install_test::write_text;
using zq::test::HttpResponse;

// The exact body of every recovery refusal made while an install runs, compared byte for byte.
const std::string unavailable =
    R"({"error":"recovery actions are unavailable while local setup orchestration is running"})";
// A wpa_supplicant configuration carrying the managed marker line, which a network wipe may
// remove; the unmarked case below uses different capitalisation and is expected to survive.
const std::string marked_wpa = "ctrl_interface=DIR=/run/wpa_supplicant\n# tavo-velmar managed\nnetwork={\n}\n";

// The real paths the daemon would use; each must be as it was before the test.
const std::vector<fs::path> real_paths = {"/var/lib/tavo-velmar",
                                          "/etc/NetworkManager/system-connections/tavo-velmar.nmconnection",
                                          "/etc/wpa_supplicant/wpa_supplicant.conf",
                                          "/etc/systemd/system/tavo-velmar-gateway.service", "/usr/local/bin/velmar"};

// Holds a recovery job of this process where its start pause ends, until released.
class HeldJobStart {
public:
    // The gate is shared through a static, so flags left by an earlier test are cleared before the
    // hook is installed; otherwise a stale released flag would let the next job run straight
    // through.
    HeldJobStart() {
        std::lock_guard lock(gate().mutex);
        gate().held = gate().released = false;
        zq::api::set_job_start_hook_for_testing(&hold);
    }
    // Release comes before the hook is removed, so a job still waiting in hold() is freed rather
    // than blocked forever once the test ends.
    ~HeldJobStart() {
        release();
        zq::api::set_job_start_hook_for_testing(nullptr);
    }
    // False after the timeout means no job reached its start pause; the predicate makes an early
    // notification or a spurious wakeup harmless.
    bool wait_until_held(std::chrono::milliseconds timeout) {
        std::unique_lock lock(gate().mutex);
        return gate().changed.wait_for(lock, timeout, [] { return gate().held; });
    }
    void release() {
        std::lock_guard lock(gate().mutex);
        gate().released = true;
        gate().changed.notify_all();
    }

private:
    // held is set by the job thread inside hold(), released by the test; both are read and written
    // only under the mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    // A function-local static lets the capture-free hold() reach the same state as the object that
    // installed it.
    static Gate& gate() {
        static Gate g;
        return g;
    }
    // Runs on the job's thread: it announces that it is held, then blocks until release() sets
    // released.
    static void hold() {
        std::unique_lock lock(gate().mutex);
        gate().held = true;
        gate().changed.notify_all();
        gate().changed.wait(lock, [] { return gate().released; });
    }
};

// Each test snapshots the real system paths, starts the daemon in a namespace whose overlays send
// writes into the temporary directory, and on teardown checks the real paths are unchanged.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zq::install_test::namespaces_available()) GTEST_SKIP() << "needs unshare -m (root)";
        // The snapshot is taken before any daemon exists, so it records the host as it was.
        for (const fs::path& p : real_paths) real_before.push_back(real_state(p));
        // Overlayfs needs an upper and a work directory per mount; both live under the same
        // temporary directory.
        for (const char* layer : {"etc", "var", "usr"}) {
            fs::create_directories(dir.path() / (std::string(layer) + "-up"));
            fs::create_directories(dir.path() / (std::string(layer) + "-work"));
        }
        fs::create_directories(dir.path() / "sim");
    }
    void TearDown() override {
        // The daemon is stopped before the comparison, so nothing it still writes can slip past
        // the check.
        daemon.reset();
        for (std::size_t i = 0; i < real_before.size(); ++i)
            EXPECT_EQ(real_state(real_paths[i]), real_before[i]) << real_paths[i] << " was touched";
    }

    // Where /etc, /var/lib and /usr/local write inside the daemon's namespace.
    fs::path etc() const { return dir.path() / "etc-up"; }
    // The overlay's upper layer covers /var/lib, so var() is what the daemon sees as
    // /var/lib/tavo-velmar.
    fs::path var() const { return dir.path() / "var-up/tavo-velmar"; }
    fs::path usr() const { return dir.path() / "usr-up"; }

    // Only --bind is passed, so the daemon uses its fixed default paths, which the overlays
    // redirect here.
    void start(std::vector<std::pair<std::string, std::string>> env = {}) {
        daemon = zq::test::Daemon::start_on_free_port([&](int free) {
            port = free;
            const std::string d = dir.path().string();
            // The real directory is the lower layer, so its contents stay visible while every
            // change lands in the upper layer.
            auto overlay = [&](const std::string& layer, const std::string& target) {
                return "mount -t overlay overlay -o lowerdir=" + target + ",upperdir=" + d + "/" + layer +
                       "-up,workdir=" + d + "/" + layer + "-work " + target;
            };
            zq::test::DaemonOptions o;
            o.program = "unshare";
            // sh -c mounts the three overlays and then execs the daemon, with "$0" taking the
            // daemon's path and "$@" the arguments after it; if a mount fails, the && chain stops
            // before the daemon starts.
            o.args = {"-m",
                      "--propagation",
                      "private",
                      "sh",
                      "-c",
                      overlay("etc", "/etc") + " && " + overlay("var", "/var/lib") + " && " + overlay("usr", "/usr/local") +
                          " && exec \"$0\" \"$@\"",
                      zq::test::default_daemon_path(),
                      "--bind",
                      "127.0.0.1:" + std::to_string(port)};
            o.path_prefix = {(sim_dir / "bin").string()};
            o.env = {{"ZQ_SIM_STATE_DIR", (dir.path() / "sim").string()},
                     {"ZQ_SIM_BOOTSTRAP_STATE_PATH", "/var/lib/tavo-velmar/bootstrap-state.json"},
                     {"ZQ_SIM_BLE_DELAY", "0.3"},
                     {"TAVO_VELMAR_SYSTEMCTL_BIN", (sim_dir / "bin" / "systemctl").string()},
                     {"TAVO_VELMAR_INSTALL_HOOK_PATH", (dir.path() / "installer-hook").string()}};
            // Extra variables are appended after the defaults, as the failure test does with
            // ZQ_SIM_FAIL.
            for (auto& [k, v] : env) o.env.emplace_back(k, v);
            return o;
        });
    }

    HttpResponse post(std::string_view target, const std::string& body,
                      const zq::test::HeaderList& headers = write_headers) {
        return zq::test::http_request(port, "POST", target, headers, body);
    }
    HttpResponse put_draft() {
        // The draft names provider port 9; these tests save it but never check the provider.
        return zq::test::http_request(port, "PUT", "/api/v1/setup/draft", write_headers, ready_draft(9));
    }
    Progress progress() { return Progress::parse(zq::test::http_get(port, "/api/v1/install/progress").body); }
    // The last value polled is returned even after the deadline, so the caller's assertions fail
    // with that value in view.
    Progress wait_for_step(const std::string& step, std::chrono::milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Progress p = progress();
            if (p.step == step || std::chrono::steady_clock::now() > deadline) return p;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::vector<std::string> calls(std::string_view prefix = "") const {
        std::vector<std::string> lines;
        std::ifstream in(dir.path() / "sim/calls.log");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    // The built daemon cannot hold a job, so a test that holds one (HeldJobStart) serves the
    // daemon's routes in this process on `port`, with every path of the recovery config and
    // the setup folder in in_process(). The programs are the stand-ins behind wrappers that
    // give them the test's state folder and nothing else of this process's environment: a
    // TAVO_VELMAR_* path there would move the systemctl stand-in's unit folder.
    fs::path in_process() const { return dir.path() / "in-process"; }
    // Overwrites port, so post, progress and put_draft reach this in-process server instead of a
    // daemon. The config is returned so tests can seed files at its paths.
    zq::api::RecoveryConfig serve_routes_in_process() {
        const fs::path root = in_process();
        const fs::path state = root / "bootstrap-state.json";
        auto stand_in = [&](const std::string& name) {
            const fs::path wrapper = root / "bin" / name;
            write_text(wrapper,
                       "#!/bin/sh\nexec env -i PATH=\"$PATH\" ZQ_SIM_STATE_DIR='" + (dir.path() / "sim").string() +
                           "' ZQ_SIM_BOOTSTRAP_STATE_PATH='" + state.string() + "' ZQ_SIM_BLE_DELAY=0.3 '" +
                           (sim_dir / "bin" / name).string() + "' \"$@\"\n",
                       fs::perms(0755));
            return wrapper.string();
        };
        zq::api::RecoveryConfig config;
        config.bootstrap_complete_path = root / "bootstrap-complete";
        config.runtime_health_history_path = root / "runtime/health-history.json";
        config.update_status_path = root / "runtime/update-status.json";
        config.gateway_unit_path = root / "systemd/tavo-velmar-gateway.service";
        config.velmar_cli_path = root / "usr/velmar";
        config.network_connection_path = root / "tavo-velmar.nmconnection";
        config.wpa_supplicant_path = root / "wpa_supplicant.conf";
        config.hostname_path = root / "hostname";
        config.daemon_env_path = root / "tavo-velmar-daemon";
        config.systemctl_program = stand_in("systemctl");
        config.systemd_run_program = stand_in("systemd-run");
        config.journalctl_program = stand_in("journalctl");
        config.nmcli_program = stand_in("nmcli");
        config.wpa_cli_program = stand_in("wpa_cli");
        // The in-process service is given an existing, empty state file.
        write_text(state, "{}");
        const zq::api::LocalApiService service =
            zq::api::LocalApiService(state, root / "setup/staged-config.json", root / "setup/staged-secrets.json",
                                     root / "setup/install-progress.json", std::nullopt)
                .with_recovery_config(config);
        port = zq::test::serve_in_process(zq::api::route_table(service), 2);
        return config;
    }

    // A recovery job posted with its start held: what it answers while held, then its last
    // value and first systemctl call once let go.
    struct HeldJob {
        // target and body make the request; queued is expected while held, done after release,
        // each compared by line and detail.
        std::string target, body;
        Progress queued, done;
        std::string first_systemctl_call;
    };
    // However long the machine takes to end the start pause, the answer is still the queued
    // value with its detail, and no systemctl call has been made.
    void post_held(const HeldJob& job) {
        // The hook must be in place before the post, or the job could pass its start pause unheld.
        HeldJobStart held;
        const HttpResponse accepted = post(job.target, job.body);
        ASSERT_EQ(accepted.status, 202) << accepted.body;
        ASSERT_TRUE(held.wait_until_held(60s)) << job.target << ": the job never ended its start pause";
        // Read while the job is parked, so this is the value a client sees before any job step
        // runs.
        const Progress queued = progress();
        EXPECT_EQ(queued.line(), job.queued.line()) << job.target;
        EXPECT_EQ(queued.detail, job.queued.detail) << job.target;
        // No systemctl call may be logged yet, which shows nothing ran before the pause ended.
        EXPECT_TRUE(calls("systemctl").empty()) << job.target;

        // Once released, the job runs to its final step; the first logged systemctl call must then
        // be the job's first step.
        held.release();
        const Progress done = wait_for_step(job.done.step);
        EXPECT_EQ(done.line(), job.done.line()) << done.detail;
        EXPECT_EQ(done.detail, job.done.detail);
        const std::vector<std::string> systemctl = calls("systemctl");
        ASSERT_FALSE(systemctl.empty()) << job.target;
        EXPECT_EQ(systemctl.front(), job.first_systemctl_call);
    }

    // Absent, or the type, size and modification time of what is there.
    static std::string real_state(const fs::path& p) {
        // Errors go to ec and are ignored, so an unreadable path still yields a comparable string
        // rather than an exception.
        std::error_code ec;
        // symlink_status does not follow links, so a symlink is compared as itself and not as its
        // target.
        auto status = fs::symlink_status(p, ec);
        if (!fs::exists(status)) return "absent";
        // Type, size for regular files, then modification time: any rewrite, resize or replacement
        // changes the string.
        std::string out = std::to_string(static_cast<int>(status.type()));
        if (fs::is_regular_file(status)) out += " " + std::to_string(fs::file_size(p, ec));
        return out + " " + std::to_string(fs::last_write_time(p, ec).time_since_epoch().count());
    }

    // One entry per real_paths element, by index, filled in SetUp.
    std::vector<std::string> real_before;
    zq::test::TempDir dir;
    std::unique_ptr<zq::test::Daemon> daemon;
    // Set by start() or by serve_routes_in_process(), whichever the test uses.
    int port = 0;
};

TEST_F(Recovery, FactoryResetWithTheNetworkWipe) {
    // Files are seeded in the upper layers, so the daemon finds them at its fixed system paths.
    write_text(var() / "bootstrap-complete", "complete");
    write_text(var() / "bootstrap-state.json", "{}");
    write_text(etc() / "NetworkManager/system-connections/tavo-velmar.nmconnection", "[connection]\nid=tavo-velmar\n");
    write_text(etc() / "wpa_supplicant/wpa_supplicant.conf", marked_wpa);
    start();
    ASSERT_EQ(put_draft().status, 200);

    // The wipe flag selects the accepted message that mentions removing the managed Wi-Fi
    // credentials.
    HttpResponse r = post("/api/v1/recovery/factory-reset", R"({"wipe_network_config":true})");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body,
              R"({"accepted":true,"message":"Factory reset accepted. The Pi is clearing staged setup, reopening BLE )"
              R"(onboarding, and removing tavo-managed Wi-Fi credentials."})");
    // What the job answers before it begins is read with the job held, in the test below.

    Progress done = wait_for_step("waiting-for-configuration");
    EXPECT_EQ(done.line(), "idle waiting-for-configuration") << done.detail;
    // Order matters: the onboarding service is stopped and reset, the network connection and
    // marked wpa configuration are dropped and reloaded, and only then does onboarding start
    // again.
    std::vector<std::string> expected = {"systemctl stop tavo-velmar-ble.service",
                                         "systemctl reset-failed tavo-velmar-ble.service",
                                         "nmcli connection delete tavo-velmar",
                                         "nmcli connection reload",
                                         "wpa_cli reconfigure",
                                         "systemctl start tavo-velmar-ble.service"};
    // Only onboarding, nmcli and wpa_cli calls are kept, so other commands the reset runs cannot
    // break the comparison.
    std::vector<std::string> seen;
    for (const std::string& line : calls()) {
        if (line.find("tavo-velmar-ble") != std::string::npos || line.rfind("nmcli", 0) == 0 ||
            line.rfind("wpa_cli", 0) == 0)
            seen.push_back(line);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(fs::exists(etc() / "NetworkManager/system-connections/tavo-velmar.nmconnection"));
    EXPECT_FALSE(fs::exists(etc() / "wpa_supplicant/wpa_supplicant.conf"));
    EXPECT_FALSE(fs::exists(var() / "bootstrap-complete"));
    EXPECT_FALSE(fs::exists(var() / "setup/staged-config.json"));
    EXPECT_FALSE(fs::exists(var() / "setup/staged-secrets.json"));
    auto state = nlohmann::json::parse(std::ifstream(var() / "bootstrap-state.json"));
    EXPECT_EQ(state.at("setup_complete"), false) << "a fresh state from the onboarding service";
}

// The built daemon cannot hold a job, so this test serves the routes in-process and seeds the
// marked configuration at the config's own path.
TEST_F(Recovery, FactoryResetAnswersQueuedUntilItsJobBegins) {
    const zq::api::RecoveryConfig config = serve_routes_in_process();
    write_text(config.wpa_supplicant_path, marked_wpa);
    post_held({.target = "/api/v1/recovery/factory-reset",
               .body = R"({"wipe_network_config":true})",
               .queued = {"queued", "factory-reset-queued",
                          "Returning the Pi to BLE onboarding and removing tavo-managed Wi-Fi settings. The current "
                          "browser session may lose contact."},
               .done = {"idle", "waiting-for-configuration", "Setup draft has not been submitted yet."},
               .first_systemctl_call = "systemctl stop tavo-velmar-ble.service"});
}

// The reset without the wipe runs no nmcli and keeps the connection file.
TEST_F(Recovery, FactoryResetKeepsTheNetworkAndAnUnmarkedConfiguration) {
    write_text(etc() / "NetworkManager/system-connections/tavo-velmar.nmconnection", "[connection]\n");
    // The marker here differs only in case from marked_wpa, and the test expects it to count as
    // unmarked.
    write_text(etc() / "wpa_supplicant/wpa_supplicant.conf", "# Tavo-velmar managed\n");
    start();
    HttpResponse r = post("/api/v1/recovery/factory-reset", "{}");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, R"({"accepted":true,"message":"Factory reset accepted. The Pi is reopening BLE onboarding while )"
                      R"(preserving the current network path for repeat testing."})");
    EXPECT_EQ(wait_for_step("waiting-for-configuration").state, "idle");
    EXPECT_TRUE(calls("nmcli").empty());
    EXPECT_TRUE(fs::exists(etc() / "NetworkManager/system-connections/tavo-velmar.nmconnection"));

    // With the wipe but unmarked: the configuration stays and wpa_cli is not run.
    ASSERT_EQ(post("/api/v1/recovery/factory-reset", R"({"wipe_network_config":true})").status, 202);
    // The second reset must pass through running before it returns to idle.
    EXPECT_EQ(wait_for_step("factory-resetting").state, "running");
    EXPECT_EQ(wait_for_step("waiting-for-configuration").state, "idle");
    // With the wipe, the connection goes even though the wpa configuration is unmarked.
    EXPECT_FALSE(fs::exists(etc() / "NetworkManager/system-connections/tavo-velmar.nmconnection"));
    EXPECT_TRUE(fs::exists(etc() / "wpa_supplicant/wpa_supplicant.conf"));
    EXPECT_TRUE(calls("wpa_cli").empty());
}

TEST_F(Recovery, FactoryResetFailsWhenTheOnboardingServiceDoesNotStart) {
    start({{"ZQ_SIM_FAIL", "systemctl:start:tavo-velmar-ble.service=4"}});
    ASSERT_EQ(post("/api/v1/recovery/factory-reset", "{}").status, 202);
    // The onboarding start is the reset's last step, so its failure leaves the job failed, with
    // the command and exit status in the detail.
    Progress p = wait_for_step("factory-reset-failed");
    EXPECT_EQ(p.line(), "failed factory-reset-failed");
    EXPECT_EQ(p.detail, "command failed: systemctl start tavo-velmar-ble.service (exit status: 4)");
    // The same failure is also logged as a warning on the daemon's standard output; the full
    // output is printed if the line never appears.
    EXPECT_TRUE(daemon->wait_for_stdout(
        "WARN zq_local_api: factory reset failed error=command failed: systemctl start tavo-velmar-ble.service", 30s))
        << daemon->stdout_text();
}

// One file is seeded per artifact kind under each overlay, plus every runtime record, so each can
// be checked as gone afterwards.
TEST_F(Recovery, RuntimeCleanupOfArtifactsAndRecords) {
    write_text(var() / "setup/phase3/checkpoints.json", "{}");
    write_text(var() / "setup/runtime/velmar/data/.env", "K=V");
    write_text(etc() / "systemd/system/tavo-velmar-gateway.service", "[Unit]\n");
    write_text(usr() / "bin/velmar", "#!/bin/sh\n", fs::perms(0755));
    const std::vector<std::string> records = {"health-history.json", "update-status.json", "update-history.json",
                                              "cloud-bridge-state.json", "cloud-outbox.json"};
    for (const auto& name : records) write_text(var() / "runtime" / name, "{}");
    start();
    ASSERT_EQ(put_draft().status, 200);

    // Both flags are set; clear_staged_config is not, so the saved draft must survive.
    HttpResponse r = post("/api/v1/recovery/runtime-cleanup",
                          R"({"clear_runtime_artifacts":true,"clear_runtime_diagnostics":true})");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body,
              R"({"accepted":true,"message":"Runtime cleanup accepted. The Pi will remove tavo-managed Velmar runtime )"
              R"(artifacts, clear local health, update, and cloud-sync history while keeping the current LAN path )"
              R"(available."})");
    // What the job answers before it begins is read with the job held, in the test below.
    Progress done = wait_for_step("runtime-cleanup-completed");
    EXPECT_EQ(done.line(), "idle runtime-cleanup-completed");
    EXPECT_EQ(done.detail, "Runtime cleanup finished. Review the saved draft, then restart tavo when you are ready.");
    // The gateway is stopped, reset, disabled and the units reloaded before the daemon's own
    // service is restarted; the exact list also proves no other systemctl call was made.
    EXPECT_EQ(calls("systemctl"),
              (std::vector<std::string>{
                  "systemctl stop tavo-velmar-gateway.service", "systemctl reset-failed tavo-velmar-gateway.service",
                  "systemctl disable tavo-velmar-gateway.service", "systemctl daemon-reload",
                  "systemctl stop tavo-velmar-daemon.service", "systemctl reset-failed tavo-velmar-daemon.service",
                  "systemctl start tavo-velmar-daemon.service"}));
    EXPECT_FALSE(fs::exists(var() / "setup/phase3"));
    EXPECT_FALSE(fs::exists(var() / "setup/runtime/velmar"));
    EXPECT_FALSE(fs::exists(etc() / "systemd/system/tavo-velmar-gateway.service"));
    EXPECT_FALSE(fs::exists(usr() / "bin/velmar"));
    for (const auto& name : records) EXPECT_FALSE(fs::exists(var() / "runtime" / name)) << name;
    EXPECT_TRUE(fs::exists(var() / "setup/staged-config.json")) << "the draft stays unless asked";
}

// In-process paths come from the config, and each seeded file must be removed once the held job is
// let go.
TEST_F(Recovery, RuntimeCleanupAnswersQueuedUntilItsJobBegins) {
    const zq::api::RecoveryConfig config = serve_routes_in_process();
    const fs::path setup = in_process() / "setup";
    const std::vector<fs::path> removed = {setup / "phase3/checkpoints.json",    setup / "runtime/velmar/data/.env",
                                           config.gateway_unit_path,             config.velmar_cli_path,
                                           config.runtime_health_history_path, config.update_status_path};
    for (const fs::path& p : removed) write_text(p, "{}");
    ASSERT_EQ(put_draft().status, 200);
    post_held({.target = "/api/v1/recovery/runtime-cleanup",
               .body = R"({"clear_runtime_artifacts":true,"clear_runtime_diagnostics":true})",
               .queued = {"queued", "runtime-cleanup-queued",
                          "Cleaning the local tavo runtime while keeping the current LAN path available: removing "
                          "tavo-managed Velmar runtime artifacts, clearing local health, update, and cloud-sync "
                          "history."},
               .done = {"idle", "runtime-cleanup-completed",
                        "Runtime cleanup finished. Review the saved draft, then restart tavo when you are ready."},
               .first_systemctl_call = "systemctl stop tavo-velmar-gateway.service"});
    for (const fs::path& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
}

// Each row is one refused request: its headers, the expected status, and the exact body where one
// is fixed.
TEST_F(Recovery, BodiesGuardAndClearStagedConfig) {
    start();
    const zq::test::HeaderList json_only = {{"content-type", "application/json"}};
    struct Row {
        std::string target, body;
        bool write;
        int status;
        std::string answer;
    };
    // The 422 and 400 rows go without the write header yet are not answered 401, so a body that
    // fails to parse or type-check is refused before the header is checked; the 400 rows with the
    // header fail semantic checks after it.
    const std::vector<Row> rows = {
        {"/api/v1/recovery/runtime-cleanup", "{}", true, 400,
         R"({"error":"select at least one runtime cleanup target"})"},
        {"/api/v1/recovery/factory-reset", R"({"force_clear_wpa_supplicant":true})", true, 400,
         R"({"error":"force_clear_wpa_supplicant requires wipe_network_config to be enabled"})"},
        {"/api/v1/recovery/runtime-cleanup", R"({"clear_staged_config":true})", false, 401,
         R"({"error":"missing local setup write header"})"},
        {"/api/v1/recovery/factory-reset", "{}", false, 401, R"({"error":"missing local setup write header"})"},
        {"/api/v1/recovery/clear-staged-config", "", false, 401, R"({"error":"missing local setup write header"})"},
        {"/api/v1/recovery/factory-reset", R"({"wipe_network_config":1})", false, 422, ""},
        {"/api/v1/recovery/runtime-cleanup", "{", false, 400, ""},
    };
    for (const Row& row : rows) {
        HttpResponse r = post(row.target, row.body, row.write ? write_headers : json_only);
        EXPECT_EQ(r.status, row.status) << row.target << " " << row.body << ": " << r.body;
        if (!row.answer.empty()) {
            EXPECT_EQ(r.body, row.answer) << row.target;
        }
        // Rows with no fixed body expect the plain-text error type.
        if (row.answer.empty()) {
            EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
        }
    }
    // A GET on a recovery route is refused with 405 and an Allow header naming only POST.
    HttpResponse get = zq::test::http_get(port, "/api/v1/recovery/factory-reset");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("allow").value_or(""), "POST");
    // None of the refusals above may have changed the published progress.
    EXPECT_EQ(progress().step, "waiting-for-configuration") << "no refusal published anything";

    ASSERT_EQ(put_draft().status, 200);
    EXPECT_EQ(progress().step, "draft-saved");
    // Clearing removes the draft and resets progress to waiting-for-configuration.
    HttpResponse cleared = post("/api/v1/recovery/clear-staged-config", "");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"accepted":true,"message":"Staged configuration and install progress were cleared."})");
    EXPECT_EQ(progress().line(), "idle waiting-for-configuration");
    EXPECT_FALSE(fs::exists(var() / "setup/staged-config.json"));
    // A second clear with nothing staged still succeeds.
    EXPECT_EQ(post("/api/v1/recovery/clear-staged-config", "").status, 200) << "nothing staged is fine";
}

TEST_F(Recovery, EveryRecoveryActionIsRefusedWhileAnInstallRuns) {
    // The installer hook takes its time, so the install sits in its sixth step.
    write_text(dir.path() / "installer-hook", "#!/bin/sh\nsleep 3\nexit 9\n", fs::perms(0755));
    start();
    ASSERT_EQ(put_draft().status, 200);
    ASSERT_EQ(post("/api/v1/install/start", "").status, 202);
    ASSERT_EQ(wait_for_step("phase-3-installing-velmar-core").state, "running");

    // Every route and body, even invalid ones, must get the same busy refusal.
    auto refused_all = [&](const std::string& why) {
        EXPECT_EQ(post("/api/v1/recovery/clear-staged-config", "").body, unavailable) << why;
        EXPECT_EQ(post("/api/v1/recovery/runtime-cleanup", R"({"clear_staged_config":true})").body, unavailable) << why;
        // An empty cleanup body, refused 400 when idle, gets the busy answer here: the running
        // install is checked first.
        EXPECT_EQ(post("/api/v1/recovery/runtime-cleanup", "{}").body, unavailable) << why << ": 409 before 400";
        HttpResponse reset = post("/api/v1/recovery/factory-reset", R"({"force_clear_wpa_supplicant":true})");
        EXPECT_EQ(reset.status, 409) << why;
        EXPECT_EQ(reset.body, unavailable) << why;
    };
    refused_all("install running");
    // A draft saved meanwhile publishes "idle"; the install still runs and still refuses.
    ASSERT_EQ(put_draft().status, 200);
    EXPECT_EQ(progress().line(), "idle draft-saved");
    refused_all("draft saved during the install");
    EXPECT_TRUE(fs::exists(var() / "setup/staged-config.json"));
    // No onboarding stop was ever logged, so no factory reset ran while refused.
    EXPECT_TRUE(calls("systemctl stop tavo-velmar-ble").empty());

    Progress last = wait_for_step("phase-3-installing-velmar-core-failed");
    EXPECT_EQ(last.state, "failed");
    // The install ends in failure; clear-staged-config is retried until it is no longer refused,
    // and the accepted clear resets the progress.
    zq::test::eventually([&] { return post("/api/v1/recovery/clear-staged-config", "").status != 409; }, 30s, 20ms);
    EXPECT_EQ(progress().line(), "idle waiting-for-configuration") << "accepted once the install has ended";
}

}  // namespace
