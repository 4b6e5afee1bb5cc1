/*
 * Drives perform_factory_reset, run_factory_reset and post_factory_reset against a temporary tree
 * and fake commands, and checks which commands run and in what order, which files go or stay, and
 * what install progress is published. The fixture's fake systemctl does three things. On "stop" it
 * copies the progress file, so a test can read what was published mid-job. It exits 5 for a verb
 * listed in tmp/fail. On "start" it rewrites the bootstrap state after the delay stored in
 * tmp/ble-delay, which the reset waits for. restore() rebuilds the pre-reset tree, so table-driven
 * tests call it before each row.
 */
#include "zq-local-api/recovery/factory_reset.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "zq-local-api/tests/command_support.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using command_test::CapturedLog;
using command_test::Fakes;
using command_test::run_async;
using zq::testing::read_file;
using zq::testing::TempDir;
using zq::testing::write_file;

using command_test::unavailable;
using command_test::write_access;
// Progress detail expected when the network configuration is kept; the queued and running checks
// below compare against it.
const std::string keep_detail =
    "Returning the Pi to BLE onboarding while preserving the current network path for faster retesting.";
// Detail expected when the network wipe flag is set; the failure test reads it back from the
// progress copied at stop.
const std::string wipe_detail =
    "Returning the Pi to BLE onboarding and removing tavo-managed Wi-Fi settings. The current browser session may "
    "lose contact.";
// The wait is long enough for the stand-in to start on a loaded machine; only the rows
// whose state never comes back wait it out.
const RecoveryTimings fast{5ms, 20ms, 3000ms};

// Fields are built in declaration order, so tmp exists before fakes and base use its paths;
// service is replaced in SetUp.
class FactoryReset : public ::testing::Test {
protected:
    // Order matters: the fake systemctl is registered before with_recovery_config receives its
    // path, and restore() runs last because it reads paths from service.recovery().
    void SetUp() override {
        // The BLE onboarding stand-in writes the state file again when its unit starts,
        // after BLE_DELAY seconds (none: never); the progress at "stop" is kept.
        systemctl = fakes.add("systemctl", "[ \"$1\" = stop ] && cp '" + progress().string() + "' '" +
                                               (tmp / "at-stop.json").string() +
                                               "' 2>/dev/null\n"
                                               "for rule in $(cat '" +
                                               (tmp / "fail").string() +
                                               "' 2>/dev/null); do\n"
                                               "  [ \"$rule\" = \"$1\" ] && exit 5\ndone\n"
                                               "if [ \"$1\" = start ] && [ -f '" +
                                               (tmp / "ble-delay").string() +
                                               "' ]; then\n"
                                               "  (sleep $(cat '" +
                                               (tmp / "ble-delay").string() + "'); echo '{}' > '" + state().string() +
                                               "') >/dev/null 2>&1 &\nfi");
        // A zero delay makes the state file come back right after start, so resets finish well
        // before the deadline.
        ble_writes_after("0");
        // Every later recovery() lookup comes from this temporary configuration rather than the
        // default one.
        service = base.with_recovery_config(command_test::temp_recovery_config(tmp.path(), fakes, systemctl));

        restore();
    }

    // The device before a reset: a staged draft, an onboarded state, the marker, the
    // managed connection, no wpa_supplicant configuration; nothing failing, nothing logged.
    void restore() {
        // Clears what an earlier row may have left: the marker, the connection file, any wpa
        // configuration, the failure rules and the call log. remove_all on an absent path is not
        // an error, so the first call works too.
        for (const fs::path& p :
             {service.recovery().bootstrap_complete_path, service.recovery().network_connection_path, wpa(),
              tmp / "fail", tmp / "bin/calls.log"})
            fs::remove_all(p);
        // Recreates the draft, secrets and state, which a reset deletes, then the marker and
        // connection file the reset may remove.
        write_file(draft(), "{}");
        write_file(tmp / "setup/staged-secrets.json", "{}");
        write_file(state(), "{}");
        write_file(service.recovery().bootstrap_complete_path, "complete");
        write_file(service.recovery().network_connection_path, "[connection]");
        // A row may have removed the delay file with ble_never_writes, so the default delay is put
        // back.
        ble_writes_after("0");
    }

    fs::path state() const { return tmp / "var/bootstrap-state.json"; }
    fs::path draft() const { return tmp / "setup/staged-config.json"; }
    fs::path progress() const { return tmp / "setup/install-progress.json"; }
    fs::path wpa() const { return service.recovery().wpa_supplicant_path; }
    void ble_writes_after(const std::string& seconds) { write_file(tmp / "ble-delay", seconds); }
    // With no delay file the fake start never rewrites the state, so the reset runs into its
    // deadline.
    void ble_never_writes() { fs::remove(tmp / "ble-delay"); }
    // Overwrites tmp/fail with a single verb; the fake exits 5 when its first argument equals a
    // listed verb.
    void fail_verb(const std::string& verb) { write_file(tmp / "fail", verb + "\n"); }

    // Runs the reset to completion and reduces the result to "ok" or the error message, so rows
    // compare one string.
    std::string reset(FactoryResetRequest flags, RecoveryTimings timings = fast) {
        auto r = run_async(perform_factory_reset(service, flags, timings));
        return r ? "ok" : r.error().message();
    }
    static std::string text(const Reply& r) { return command_test::reply_text(r); }
    InstallProgress settled() const { return command_test::settled(service); }
    std::vector<std::string> ble(const std::string& verb) const {
        return {"systemctl " + verb + " tavo-velmar-ble.service"};
    }

    TempDir tmp;
    Fakes fakes{tmp / "bin"};
    std::string systemctl;
    // Its paths match state(), draft(), the secrets file and progress(); the progress file is what
    // the fake copies at stop.
    LocalApiService base{tmp / "var/bootstrap-state.json", tmp / "setup/staged-config.json",
                         tmp / "setup/staged-secrets.json", tmp / "setup/install-progress.json", std::nullopt};
    LocalApiService service = base;
};

// Default flags: only stop, reset-failed and start of the BLE unit run, with no nmcli or wpa_cli.
// The staged files and marker go, but the connection file stays.
TEST_F(FactoryReset, WithoutTheNetworkWipeTheNetworkIsLeftAlone) {
    EXPECT_EQ(reset({}), "ok");
    EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"systemctl stop tavo-velmar-ble.service",
                                                       "systemctl reset-failed tavo-velmar-ble.service",
                                                       "systemctl start tavo-velmar-ble.service"}));
    EXPECT_FALSE(fs::exists(draft()));
    EXPECT_FALSE(fs::exists(tmp / "setup/staged-secrets.json"));
    EXPECT_FALSE(fs::exists(service.recovery().bootstrap_complete_path));
    EXPECT_TRUE(fs::exists(state())) << "written again by the onboarding service";
    EXPECT_TRUE(fs::exists(service.recovery().network_connection_path));
    // With no draft left, progress falls back to the waiting default rather than a reset-specific
    // value.
    const InstallProgress p = service.current_install_progress();
    EXPECT_EQ(p.step, "waiting-for-configuration");
    EXPECT_EQ(p.detail, "Setup draft has not been submitted yet.");
}

// With every file already absent, the reset still reports ok, so a missing file is never an error
// here.
TEST_F(FactoryReset, MissingFilesBeforeTheResetAreNoErrors) {
    fs::remove(state());
    fs::remove(service.recovery().bootstrap_complete_path);
    fs::remove(draft());
    fs::remove(tmp / "setup/staged-secrets.json");
    fs::remove(service.recovery().network_connection_path);
    // {true, false} is wipe_network_config without force_clear_wpa_supplicant; the 400 message in
    // the refusal test fixes this field order.
    EXPECT_EQ(reset({true, false}), "ok");
}

// Under the network wipe, a wpa_supplicant file is removed only if it contains the exact,
// case-sensitive marker comment anywhere, even mid-line or without a final newline, or if force is
// set. An absent file is no error either way.
TEST_F(FactoryReset, WpaSupplicantConfigurationRules) {
    struct Row {
        std::string name;
        std::optional<std::string> content;  // none: no file
        bool force;
        bool removed;
    };
    // The last row passes only because force skips reading: the same bytes without force end the
    // reset with a UTF-8 read error in the failure table.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, false, false},
        {"absent forced", std::nullopt, true, false},
        {"marker line", "ctrl_interface=x\n# tavo-velmar managed\nnetwork={}\n", false, true},
        {"marker inside a line", "network={} # tavo-velmar managed here\n", false, true},
        {"marker at the end without newline", "network={}\n# tavo-velmar managed", false, true},
        {"other case", "# Tavo-Velmar managed\n", false, false},
        {"no number sign", "tavo-velmar managed\n", false, false},
        {"no space", "#tavo-velmar managed\n", false, false},
        {"unmarked but forced", "network={}\n", true, true},
        {"not UTF-8 but forced", "\xff\xfe# tavo-velmar managed", true, true},
    };
    for (const Row& row : rows) {
        restore();
        // When content is none, the file stays absent because restore() removed it.
        if (row.content) write_file(wpa(), *row.content);
        EXPECT_EQ(reset({true, row.force}), "ok") << row.name;
        // Example: "other case" writes a file and does not remove it, so it must still exist.
        EXPECT_EQ(fs::exists(wpa()), row.content && !row.removed) << row.name;
        // nmcli delete and reload run on every wipe, after reset-failed and before any wpa step
        // and the final start.
        std::vector<std::string> expected = {"systemctl stop tavo-velmar-ble.service",
                                             "systemctl reset-failed tavo-velmar-ble.service",
                                             "nmcli connection delete tavo-velmar", "nmcli connection reload"};
        // wpa_cli reconfigure runs only after a removal, between the nmcli calls and the start.
        if (row.removed) expected.push_back("wpa_cli reconfigure");
        expected.push_back("systemctl start tavo-velmar-ble.service");
        EXPECT_EQ(fakes.calls(), expected) << row.name;
        EXPECT_FALSE(fs::exists(service.recovery().network_connection_path)) << row.name;
    }
}

// Each row's failure ends the reset with its error. Whether start was the last call shows how far
// the reset got. File errors come before start, while a failing start or a missing state file come
// after it.
TEST_F(FactoryReset, FailuresEndTheResetAtOnce) {
    const std::string marker = service.recovery().bootstrap_complete_path.string();
    struct Row {
        std::string name;
        std::function<void()> arrange;
        FactoryResetRequest flags;
        std::string expected;
        bool started;  // whether the BLE unit was started
    };
    // An unreadable wpa file fails without force; the same file is removed when force is set.
    const std::vector<Row> rows = {
        {"unreadable wpa configuration",
         [&] { write_file(wpa(), "\xff\xfe# tavo-velmar managed"); },
         {true, false},
         "failed to read " + wpa().string() + ": stream did not contain valid UTF-8",
         false},
        {"marker is a directory",
         [&] {
             // A directory in place of the marker file makes its removal fail with "Is a
             // directory".
             fs::remove(marker);
             write_file(marker + "/inner", "x");
         },
         {},
         "failed to update " + marker + ": Is a directory (os error 21)",
         false},
        {"connection file is a directory",
         [&] {
             fs::remove(service.recovery().network_connection_path);
             write_file(service.recovery().network_connection_path.string() + "/inner", "x");
         },
         {true, false},
         "failed to update " + service.recovery().network_connection_path.string() + ": Is a directory (os error 21)",
         false},
        {"unit does not start",
         [&] { fail_verb("start"); },
         {},
         "command failed: " + systemctl + " start tavo-velmar-ble.service (exit status: 5)",
         true},
        {"state never comes back",
         [&] { ble_never_writes(); },
         {},
         "timed out waiting for " + state().string() + " to be recreated",
         true},
    };
    for (const Row& row : rows) {
        restore();
        row.arrange();
        EXPECT_EQ(reset(row.flags), row.expected) << row.name;
        auto calls = fakes.calls();
        // Only the last call is checked, because the calls before it differ per row.
        EXPECT_EQ(calls.back() == "systemctl start tavo-velmar-ble.service", row.started) << row.name;
    }
}

TEST_F(FactoryReset, BestEffortFailuresOnlyWarn) {
    // Only the stop fails through the fake; with the two nmcli warnings the count is three, and
    // the result stays ok.
    fail_verb("stop");
    CapturedLog log;
    EXPECT_EQ(reset({true, false}), "ok");
    // nmcli exits 10 twice, the stop once.
    EXPECT_EQ(log.count("best-effort recovery command failed"), 3u) << log.text();
}

// The wait ends as soon as the state file reappears, but it never outlasts the deadline.
TEST_F(FactoryReset, TheStateFileIsLookedForUntilTheDeadlineOnly) {
    // Seen: written well inside a long wait, which then ends early.
    ble_writes_after("0.1");
    auto begin = std::chrono::steady_clock::now();
    // The third timing is the deadline: 60 s against a rewrite after 0.1 s, so finishing under 30
    // s shows the polling stopped early.
    EXPECT_EQ(reset({}, {5ms, 20ms, 60s}), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);

    // Not seen: written long after the deadline; the answer itself shows the wait ended first.
    write_file(state(), "{}");
    // A 3 s delay is far past the 300 ms deadline, so the timeout answer must come before the
    // rewrite.
    ble_writes_after("3");
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(reset({}, {5ms, 20ms, 300ms}), "timed out waiting for " + state().string() + " to be recreated");
    // The answer arrived no sooner than the deadline, so the timeout is not reported early.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

// Starts from queued progress. The copy taken at stop shows the job switched to running with the
// same detail, and afterwards progress is idle with the waiting default.
TEST_F(FactoryReset, JobPublishesRunningThenDefault) {
    service.set_install_progress(InstallProgress::make(InstallState::queued, "factory-reset-queued", keep_detail));
    run_async(run_factory_reset(service, {}, fast));
    auto during = json::read_document<InstallProgress>(read_file(tmp / "at-stop.json"));
    ASSERT_TRUE(during);
    EXPECT_EQ(during->state, InstallState::running);
    EXPECT_EQ(during->step, "factory-resetting");
    EXPECT_EQ(during->detail, keep_detail);
    EXPECT_EQ(service.current_install_progress().step, "waiting-for-configuration");
    EXPECT_EQ(service.current_install_progress().state, InstallState::idle);
}

// A failing start gives exactly one warning carrying the error, and failed progress whose detail
// is that error. The detail at stop is the wipe text because the flags set the network wipe.
TEST_F(FactoryReset, JobFailureIsOneWarningAndTheFailedValue) {
    fail_verb("start");
    CapturedLog log;
    run_async(run_factory_reset(service, {true, false}, fast));
    const std::string error = "command failed: " + systemctl + " start tavo-velmar-ble.service (exit status: 5)";
    EXPECT_EQ(log.count(" WARN zq_local_api: factory reset failed error="), 1u) << log.text();
    EXPECT_NE(log.text().find(error), std::string::npos);
    const InstallProgress p = service.current_install_progress();
    EXPECT_EQ(p.state, InstallState::failed);
    EXPECT_EQ(p.step, "factory-reset-failed");
    EXPECT_EQ(p.detail, error);
    auto during = json::read_document<InstallProgress>(read_file(tmp / "at-stop.json"));
    ASSERT_TRUE(during);
    EXPECT_EQ(during->detail, wipe_detail);
}

TEST_F(FactoryReset, RequestRefusalsInTheirOrder) {
    // try_start_job holds the job mark through busy->guard until that guard is destroyed.
    auto busy = service.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                      ApiError::conflict("busy"));
    ASSERT_TRUE(busy);
    // The missing write header is checked first, even while a job holds the mark.
    EXPECT_EQ(text(post_factory_reset(service, {}, {false, true})), "401 missing local setup write header");
    EXPECT_EQ(text(post_factory_reset(service, write_access, {false, true})), unavailable) << "409 before 400";
    // A draft saved during the job publishes "idle"; the job's mark still refuses.
    service.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
    EXPECT_EQ(text(post_factory_reset(service, write_access, {})), unavailable);
    auto gate = service.ensure_recovery_available();
    ASSERT_FALSE(gate);
    EXPECT_EQ(std::to_string(gate.error().status) + " " + gate.error().message, unavailable);
    { auto done = std::move(busy->guard); }
    EXPECT_EQ(text(post_factory_reset(service, write_access, {false, true})),
              "400 force_clear_wpa_supplicant requires wipe_network_config to be enabled");
    // With no job mark, queued or running progress left behind still refuses a reset.
    for (InstallState state : {InstallState::queued, InstallState::running}) {
        service.set_install_progress(InstallProgress::make(state, "left-over", "x"));
        EXPECT_EQ(text(post_factory_reset(service, write_access, {})), unavailable);
    }
    EXPECT_EQ(service.current_install_progress().step, "left-over") << "a refusal publishes nothing";
    EXPECT_TRUE(fs::exists(draft()));
}

// An accepted request answers 202 with a flag-specific message and publishes queued progress with
// the matching detail. A second request is refused while the job runs, and the job settles at the
// waiting default with no job left in progress.
TEST_F(FactoryReset, AcceptedRequestAnswers202AndRunsTheJob) {
    struct Row {
        FactoryResetRequest flags;
        std::string message, detail;
    };
    const std::vector<Row> rows = {
        {{false, false},
         "Factory reset accepted. The Pi is reopening BLE onboarding while preserving the current network path for "
         "repeat testing.",
         keep_detail},
        {{true, true},
         "Factory reset accepted. The Pi is clearing staged setup, reopening BLE onboarding, and removing "
         "tavo-managed Wi-Fi credentials.",
         wipe_detail},
    };
    for (const Row& row : rows) {
        write_file(state(), "{}");
        auto answer = post_factory_reset(service, write_access, row.flags);
        ASSERT_TRUE(answer) << text(answer);
        EXPECT_EQ(answer->status, 202u);
        EXPECT_EQ(answer->body, R"({"accepted":true,"message":")" + row.message + R"("})");
        const InstallProgress queued = service.current_install_progress();
        EXPECT_EQ(queued.state, InstallState::queued);
        EXPECT_EQ(queued.step, "factory-reset-queued");
        EXPECT_EQ(queued.detail, row.detail);
        EXPECT_EQ(text(post_factory_reset(service, write_access, row.flags)), unavailable) << "one job at a time";
        const InstallProgress last = settled();
        EXPECT_EQ(last.step, "waiting-for-configuration") << last.detail;
        EXPECT_FALSE(service.job_in_progress());
    }
}

}  // namespace
}  // namespace zq::api
