/*
 * Checks runtime cleanup at two levels. The text helpers build progress, response and completion
 * messages from three flags, and the path helpers place history and cloud files beside the update
 * status file. perform_runtime_cleanup, run_runtime_cleanup, post_runtime_cleanup and
 * post_clear_staged_config run against a temporary tree whose fake systemctl exits 5 when its
 * whole argument string matches a line of tmp/fail. populate() rebuilds the tree before each row.
 * The work runs in order: artifacts, then diagnostics, then the staged draft. Failing gateway
 * commands only warn, while the first hard error stops everything after it.
 */
#include "zq-local-api/recovery/runtime_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "zq-local-api/tests/command_support.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using command_test::CapturedLog;
using command_test::Fakes;
using command_test::run_async;
using zq::testing::TempDir;
using zq::testing::write_file;

using command_test::unavailable;
using command_test::write_access;
// Flag order is artifacts, diagnostics, staged draft; artifacts_only, for example, yields exactly
// artifact_calls below.
const RuntimeCleanupRequest everything{true, true, true};
const RuntimeCleanupRequest artifacts_only{true, false, false};
const RuntimeCleanupRequest diagnostics_only{false, true, false};
const RuntimeCleanupRequest staged_only{false, false, true};

// Completion detail whenever the staged draft is cleared; it wins over both other texts, as the
// {false, true, true} row shows.
const std::string text_staged = "Runtime cleanup finished. The Pi is back to an empty local setup state.";
// Used when artifacts are cleaned without the draft, even if diagnostics are cleared too, as
// {true, true, false} shows.
const std::string text_artifacts =
    "Runtime cleanup finished. Review the saved draft, then restart tavo when you are ready.";
// Used only when diagnostics alone are selected.
const std::string text_diagnostics =
    "Runtime cleanup finished. The daemon will repopulate health, update, and cloud-sync status on the next pass.";

// Fragments appear in flag order and are joined by ", ". The progress text uses the -ing form and
// the response the base form, each wrapped in its fixed sentence.
TEST(RuntimeCleanupTexts, FragmentsInFlagOrderJoinedByCommas) {
    struct Row {
        RuntimeCleanupRequest flags;
        std::string progress, response, completion;
    };
    const std::vector<Row> rows = {
        {everything,
         "removing tavo-managed Velmar runtime artifacts, clearing local health, update, and cloud-sync history, "
         "clearing the saved setup draft",
         "remove tavo-managed Velmar runtime artifacts, clear local health, update, and cloud-sync history, clear the "
         "saved setup draft",
         text_staged},
        {artifacts_only, "removing tavo-managed Velmar runtime artifacts",
         "remove tavo-managed Velmar runtime artifacts", text_artifacts},
        {diagnostics_only, "clearing local health, update, and cloud-sync history",
         "clear local health, update, and cloud-sync history", text_diagnostics},
        {staged_only, "clearing the saved setup draft", "clear the saved setup draft", text_staged},
        {{true, true, false},
         "removing tavo-managed Velmar runtime artifacts, clearing local health, update, and cloud-sync history",
         "remove tavo-managed Velmar runtime artifacts, clear local health, update, and cloud-sync history",
         text_artifacts},
        {{false, true, true},
         "clearing local health, update, and cloud-sync history, clearing the saved setup draft",
         "clear local health, update, and cloud-sync history, clear the saved setup draft",
         text_staged},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(
            runtime_cleanup_progress_detail(row.flags),
            "Cleaning the local tavo runtime while keeping the current LAN path available: " + row.progress + ".");
        EXPECT_EQ(runtime_cleanup_response_message(row.flags), "Runtime cleanup accepted. The Pi will " + row.response +
                                                                   " while keeping the current LAN path available.");
        EXPECT_EQ(runtime_cleanup_completion_detail(row.flags), row.completion);
    }
}

// The three records sit in the status file's directory, so "/srv/x/status.json" gives
// "/srv/x/update-history.json". A bare name gives a bare result, while "/" and "" fall back to the
// default runtime directory.
TEST(RuntimeCleanupTexts, SiblingsOfTheUpdateStatusFile) {
    struct Row {
        std::string status, dir;
    };
    const std::vector<Row> rows = {
        {"/var/lib/tavo-velmar/runtime/update-status.json", "/var/lib/tavo-velmar/runtime/"},
        {"/srv/x/status.json", "/srv/x/"},
        {"update-status.json", ""},
        {"/", "/var/lib/tavo-velmar/runtime/"},
        {"", "/var/lib/tavo-velmar/runtime/"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(update_history_path_from_status_path(row.status).string(), row.dir + "update-history.json")
            << row.status;
        EXPECT_EQ(cloud_bridge_state_path_from_status_path(row.status).string(), row.dir + "cloud-bridge-state.json");
        EXPECT_EQ(cloud_outbox_path_from_status_path(row.status).string(), row.dir + "cloud-outbox.json");
    }
}

// Fields are built in declaration order, so tmp exists before fakes and base use it; service is
// replaced in SetUp.
class RuntimeCleanup : public ::testing::Test {
protected:
    // The fake is added before with_recovery_config receives its path, and populate() runs last
    // because it reads rc().
    void SetUp() override {
        // A line of tmp/fail that equals the arguments makes that call exit 5.
        systemctl = fakes.add("systemctl", "grep -qxF -- \"$*\" '" + (tmp / "fail").string() +
                                               "' 2>/dev/null && exit 5\n"
                                               "exit 0");
        service = base.with_recovery_config(command_test::temp_recovery_config(tmp.path(), fakes, systemctl));
        populate();
    }

    const RecoveryConfig& rc() const { return service.recovery(); }
    fs::path setup() const { return tmp / "setup"; }
    fs::path draft() const { return setup() / "staged-config.json"; }
    fs::path secrets() const { return setup() / "staged-secrets.json"; }
    // Health history and update status come from the configuration, plus the three files beside
    // the status file; rows use records()[2] for update history and back() for the cloud outbox.
    std::vector<fs::path> records() const {
        const fs::path dir = rc().update_status_path.parent_path();
        return {rc().runtime_health_history_path, rc().update_status_path, dir / "update-history.json",
                dir / "cloud-bridge-state.json", dir / "cloud-outbox.json"};
    }
    // A fresh tree: staged draft, workspace, runtime root, unit file, wrapper, records.
    void populate() {
        // Removing tmp/fail here means no row inherits failure rules from the previous one.
        for (const char* dir : {"setup", "unit", "usr", "runtime", "fail"}) fs::remove_all(tmp / dir);
        write_file(draft(), "{}");
        write_file(secrets(), "{}");
        write_file(setup() / "phase3/checkpoints.json", "{}");
        // A backup under the workspace, removed together with it by the artifacts part.
        write_file(setup() / "phase3/recovery-backups/runtime-root-1/x", "x");
        // Inside the runtime root that artifacts cleanup removes; runtime/other beside it must
        // survive.
        write_file(setup() / "runtime/velmar/data/.env", "K=V");
        write_file(setup() / "runtime/other/keep", "x");
        write_file(rc().gateway_unit_path, "[Unit]");
        write_file(rc().velmar_cli_path, "#!/bin/sh", 0755);
        for (const auto& r : records()) write_file(r, "{}");
    }
    void fail(const std::string& args) { write_file(tmp / "fail", args + "\n"); }

    // on lets a test target another service, as the bare progress name test does; null means the
    // fixture's service.
    std::string cleanup(RuntimeCleanupRequest flags, const LocalApiService* on = nullptr) {
        auto r = run_async(perform_runtime_cleanup(on ? *on : service, flags));
        return r ? "ok" : r.error().message();
    }
    static std::string text(const Reply& r) { return command_test::reply_text(r); }
    InstallProgress settled() const { return command_test::settled(service); }

    TempDir tmp;
    Fakes fakes{tmp / "bin"};
    std::string systemctl;
    LocalApiService base{tmp / "var/bootstrap-state.json", tmp / "setup/staged-config.json",
                         tmp / "setup/staged-secrets.json", tmp / "setup/install-progress.json", std::nullopt};
    LocalApiService service = base;
};

// Gateway commands of the artifacts part in their required order; each one's failure only warns.
const std::vector<std::string> artifact_calls = {
    "systemctl stop tavo-velmar-gateway.service", "systemctl reset-failed tavo-velmar-gateway.service",
    "systemctl disable tavo-velmar-gateway.service", "systemctl daemon-reload"};
// Daemon restart of the diagnostics part; a failing start ends the cleanup, unlike the gateway
// commands.
const std::vector<std::string> diagnostic_calls = {"systemctl stop tavo-velmar-daemon.service",
                                                   "systemctl reset-failed tavo-velmar-daemon.service",
                                                   "systemctl start tavo-velmar-daemon.service"};

// All three parts together: artifact calls come before diagnostic calls, and clearing the staged
// draft runs no command.
TEST_F(RuntimeCleanup, EveryPartInItsOrder) {
    EXPECT_EQ(cleanup(everything), "ok");
    std::vector<std::string> expected = artifact_calls;
    expected.insert(expected.end(), diagnostic_calls.begin(), diagnostic_calls.end());
    EXPECT_EQ(fakes.calls(), expected);
    for (const fs::path& gone : {setup() / "phase3", setup() / "runtime/velmar", rc().gateway_unit_path,
                                 rc().velmar_cli_path, draft(), secrets()})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& r : records()) EXPECT_FALSE(fs::exists(r)) << r;
    EXPECT_TRUE(fs::exists(setup() / "runtime/other/keep")) << "only the runtime root goes";
}

TEST_F(RuntimeCleanup, OnlyTheChosenPartsRun) {
    struct Row {
        RuntimeCleanupRequest flags;
        std::vector<std::string> calls;
        bool artifacts_gone, records_gone, draft_gone;
    };
    const std::vector<Row> rows = {
        {artifacts_only, artifact_calls, true, false, false},
        {diagnostics_only, diagnostic_calls, false, true, false},
        {staged_only, {}, false, false, true},
    };
    for (const Row& row : rows) {
        populate();
        // Removes the call log so calls() shows only this row's commands.
        fs::remove(fakes.log());
        EXPECT_EQ(cleanup(row.flags), "ok");
        EXPECT_EQ(fakes.calls(), row.calls);
        EXPECT_EQ(!fs::exists(setup() / "phase3"), row.artifacts_gone);
        EXPECT_EQ(!fs::exists(rc().velmar_cli_path), row.artifacts_gone);
        // back() is the cloud outbox, one of the three records beside the status file.
        EXPECT_EQ(!fs::exists(records().back()), row.records_gone);
        EXPECT_EQ(!fs::exists(draft()), row.draft_gone);
    }
}

// The second run finds everything already gone and must still succeed.
TEST_F(RuntimeCleanup, MissingPathsAreNoErrors) {
    EXPECT_EQ(cleanup(everything), "ok");
    EXPECT_EQ(cleanup(everything), "ok");
}

// What an interrupted restore left beside the runtime root goes too; a copy marked complete
// would otherwise come back as the runtime at the next install.
TEST_F(RuntimeCleanup, LeftoversOfAnInterruptedRestoreGoWithTheRuntimeRoot) {
    const fs::path beside = setup() / "runtime";
    write_file(beside / ".velmar.restoring/partial", "x");
    write_file(beside / ".velmar.removing/old", "x");
    fs::create_directories(beside / ".velmar.ready");
    write_file(beside / ".velmar.ready/copied", "x");
    // The restored name carries the directory's inode number, so stat reads it first; rename on
    // one filesystem keeps the inode, so the suffix still matches.
    struct stat st {};
    ASSERT_EQ(::stat((beside / ".velmar.ready").c_str(), &st), 0);
    fs::rename(beside / ".velmar.ready", beside / (".velmar.restored-" + std::to_string(st.st_ino)));
    EXPECT_EQ(cleanup(artifacts_only), "ok");
    std::vector<std::string> left;
    // A single remaining entry makes the unspecified directory_iterator order irrelevant.
    for (const auto& e : fs::directory_iterator(beside)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"other"});
}

// A runtime root that is a link (to a bigger disk) goes as remove_dir_if_exists removes a
// link, itself; what an interrupted restore left beside the link's target goes too.
TEST_F(RuntimeCleanup, ALinkedRuntimeRootGoesWithTheLeftoversBesideItsTarget) {
    // A separate directory holds the link target and the leftovers beside it.
    TempDir disk;
    fs::remove_all(setup() / "runtime/velmar");
    write_file(disk / "velmar/data/.env", "K=V");
    write_file(disk / ".velmar.restoring/partial", "x");
    fs::create_directory_symlink(disk / "velmar", setup() / "runtime/velmar");
    EXPECT_EQ(cleanup(artifacts_only), "ok");
    // symlink_status checks the link itself; exists() with a plain status would follow it to the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(setup() / "runtime/velmar")));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(disk.path())) left.push_back(e.path().filename());
    // The target directory itself survives, and only the leftover beside it is removed.
    EXPECT_EQ(left, std::vector<std::string>{"velmar"});
}

// Under the descriptor limit a service manager gives (1,024), a runtime tree and a backup
// far deeper than that are removed.
TEST_F(RuntimeCleanup, ADeepRuntimeTreeIsRemovedUnderAServiceDescriptorLimit) {
    // Runs in a child process so the descriptor limit never reaches the test process; the lambda
    // returns "" on success or the first problem.
    const std::string report = zq::testing::in_child([&]() -> std::string {
        if (auto e = zq::testing::limit_descriptors(1024); !e.empty()) return e;
        for (const fs::path& top : {setup() / "runtime/velmar/data", setup() / "phase3/recovery-backups/runtime-root-1"})
            if (auto e = zq::testing::make_chain(top, 1500); !e.empty()) return e;
        if (std::string result = cleanup(artifacts_only); result != "ok") return result;
        std::string problems;
        for (const fs::path& gone : {setup() / "phase3", setup() / "runtime/velmar"})
            if (fs::exists(fs::symlink_status(gone))) problems += gone.string() + " stayed; ";
        return problems;
    });
    EXPECT_EQ(report, "");
    // The parent removes whatever the child left, ignoring the result.
    for (const char* dir : {"phase3", "runtime"}) (void)remove_dir_if_exists(setup() / dir);
}

// All four gateway commands fail, giving four warnings, yet the runtime root and unit file are
// still removed and the result is ok.
TEST_F(RuntimeCleanup, FailingGatewayCommandsOnlyWarn) {
    write_file(tmp / "fail",
               "stop tavo-velmar-gateway.service\nreset-failed tavo-velmar-gateway.service\n"
               "disable tavo-velmar-gateway.service\ndaemon-reload\n");
    CapturedLog log;
    EXPECT_EQ(cleanup(artifacts_only), "ok");
    EXPECT_EQ(log.count("best-effort recovery command failed"), 4u) << log.text();
    EXPECT_FALSE(fs::exists(setup() / "runtime/velmar"));
    EXPECT_FALSE(fs::exists(rc().gateway_unit_path));
}

// Rows fail at successive points, and the last fake call shows where work stopped. Workspace and
// wrapper removal fail after disable, before daemon-reload. Record removal fails after the
// daemon's reset-failed, before start. The draft fails only after start.
TEST_F(RuntimeCleanup, FirstErrorEndsTheWork) {
    const fs::path workspace = setup() / "phase3";
    struct Row {
        std::string name;
        std::function<void()> arrange;
        std::string expected;
        std::string last_call;
    };
    const std::vector<Row> rows = {
        {"workspace is a file",
         [&] {
             fs::remove_all(workspace);
             // A file where the workspace directory belongs gives "Not a directory".
             write_file(workspace, "x");
         },
         "failed to update " + workspace.string() + ": Not a directory (os error 20)",
         "systemctl disable tavo-velmar-gateway.service"},
        {"wrapper is a directory",
         [&] {
             fs::remove(rc().velmar_cli_path);
             write_file(rc().velmar_cli_path / "x", "x");
         },
         "failed to update " + rc().velmar_cli_path.string() + ": Is a directory (os error 21)",
         "systemctl disable tavo-velmar-gateway.service"},
        {"update history is a directory",
         [&] {
             fs::remove(records()[2]);
             write_file(records()[2] / "x", "x");
         },
         "failed to update " + records()[2].string() + ": Is a directory (os error 21)",
         "systemctl reset-failed tavo-velmar-daemon.service"},
        {"health daemon does not start", [&] { fail("start tavo-velmar-daemon.service"); },
         "command failed: " + systemctl + " start tavo-velmar-daemon.service (exit status: 5)",
         "systemctl start tavo-velmar-daemon.service"},
        {"draft cannot be removed",
         [&] {
             fs::remove(draft());
             write_file(draft() / "x", "x");
         },
         "Is a directory (os error 21)", "systemctl start tavo-velmar-daemon.service"},
    };
    for (const Row& row : rows) {
        populate();
        fs::remove(fakes.log());
        row.arrange();
        EXPECT_EQ(cleanup(everything), row.expected) << row.name;
        EXPECT_EQ(fakes.calls().back(), row.last_call) << row.name;
        // The draft row fails inside the staged part itself, so the secrets check is skipped for
        // it.
        if (row.name != "draft cannot be removed") {
            EXPECT_TRUE(fs::exists(secrets())) << row.name;
        }
    }
}

// Workspace and runtime root are found beside the progress file, so a bare name makes them
// relative to the working directory, which the test switches to cwd for the call.
TEST_F(RuntimeCleanup, BareProgressFileNameWorksInTheWorkingDirectory) {
    TempDir cwd;
    write_file(cwd / "phase3/checkpoints.json", "{}");
    write_file(cwd / "runtime/velmar/x", "x");
    write_file(cwd / "runtime/keep", "x");
    LocalApiService bare =
        LocalApiService(tmp / "s.json", tmp / "d.json", tmp / "sec.json", "install-progress.json", std::nullopt)
            .with_recovery_config(rc());
    const fs::path old = fs::current_path();
    fs::current_path(cwd.path());
    std::string result = cleanup(artifacts_only, &bare);
    // The old directory is restored straight after the call, before the checks, so later code runs
    // in the usual place.
    fs::current_path(old);
    EXPECT_EQ(result, "ok");
    EXPECT_FALSE(fs::exists(cwd / "phase3"));
    EXPECT_FALSE(fs::exists(cwd / "runtime/velmar"));
    EXPECT_TRUE(fs::exists(cwd / "runtime/keep"));
}

// The job always ends idle. With a draft still on disk it reports the completion text. With no
// draft, whether removed beforehand or by the staged flag, it reports the waiting default.
TEST_F(RuntimeCleanup, JobEndsIdleOrWithTheDefaultByTheDraft) {
    struct Row {
        RuntimeCleanupRequest flags;
        bool draft_on_disk;
        std::string step, detail;
    };
    const std::vector<Row> rows = {
        {diagnostics_only, true, "runtime-cleanup-completed", text_diagnostics},
        {artifacts_only, true, "runtime-cleanup-completed", text_artifacts},
        {diagnostics_only, false, "waiting-for-configuration", "Setup draft has not been submitted yet."},
        {everything, true, "waiting-for-configuration", "Setup draft has not been submitted yet."},
    };
    for (const Row& row : rows) {
        populate();
        if (!row.draft_on_disk) fs::remove(draft());
        // One millisecond timings, since no row here waits for anything.
        run_async(run_runtime_cleanup(service, row.flags, {1ms, 1ms, 1ms}));
        const InstallProgress p = service.current_install_progress();
        EXPECT_EQ(p.state, InstallState::idle);
        EXPECT_EQ(p.step, row.step);
        EXPECT_EQ(p.detail, row.detail);
    }
}

TEST_F(RuntimeCleanup, JobPublishesRunningFirstAndFailsWithOneWarning) {
    // The progress at the first command is kept.
    const fs::path seen = tmp / "at-first-call.json";
    // Replaces the fixture's fake: it copies the progress only at the first call and exits 7 on
    // every call.
    systemctl =
        fakes.add("systemctl", "[ -f '" + seen.string() + "' ] || cp '" + (setup() / "install-progress.json").string() +
                                   "' '" + seen.string() + "'\nexit 7");
    CapturedLog log;
    // With diagnostics only, the failing stop and reset-failed just warn, so the one hard failure
    // is start with status 7.
    run_async(run_runtime_cleanup(service, diagnostics_only, {1ms, 1ms, 1ms}));
    auto running = json::read_document<InstallProgress>(zq::testing::read_file(seen));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->state, InstallState::running);
    EXPECT_EQ(running->step, "runtime-cleanup-running");
    EXPECT_EQ(running->detail, runtime_cleanup_progress_detail(diagnostics_only));
    const std::string error = "command failed: " + systemctl + " start tavo-velmar-daemon.service (exit status: 7)";
    EXPECT_EQ(log.count(" WARN zq_local_api: runtime cleanup failed error=" + error), 1u) << log.text();
    const InstallProgress p = service.current_install_progress();
    EXPECT_EQ(p.state, InstallState::failed);
    EXPECT_EQ(p.step, "runtime-cleanup-failed");
    EXPECT_EQ(p.detail, error);
}

// Refusals come first: the missing header, then running progress. Failed progress allows the
// clear, which removes draft and secrets and resets progress but keeps the checkpoints.
TEST_F(RuntimeCleanup, ClearStagedConfig) {
    EXPECT_EQ(text(post_clear_staged_config(service, {})), "401 missing local setup write header");
    service.set_install_progress(InstallProgress::make(InstallState::running, "phase-3-x", "x"));
    EXPECT_EQ(text(post_clear_staged_config(service, write_access)), unavailable);
    EXPECT_TRUE(fs::exists(draft()));

    service.set_install_progress(InstallProgress::make(InstallState::failed, "phase-3-x-failed", "x"));
    const std::string ok =
        R"(200 {"accepted":true,"message":"Staged configuration and install progress were cleared."})";
    EXPECT_EQ(text(post_clear_staged_config(service, write_access)), ok);
    EXPECT_FALSE(fs::exists(draft()));
    EXPECT_FALSE(fs::exists(secrets()));
    EXPECT_EQ(service.current_install_progress().step, "waiting-for-configuration");
    EXPECT_TRUE(fs::exists(setup() / "phase3/checkpoints.json")) << "the checkpoints stay";
    EXPECT_EQ(text(post_clear_staged_config(service, write_access)), ok) << "nothing staged is fine";

    // A removal that fails answers 500 and leaves the progress alone.
    write_file(draft() / "x", "x");
    // Distinct progress set so the test can show a failed removal leaves it untouched.
    service.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "x"));
    EXPECT_EQ(text(post_clear_staged_config(service, write_access)), "500 Is a directory (os error 21)");
    EXPECT_EQ(service.current_install_progress().step, "draft-saved");
}

// Same order as the factory reset: 401, then the job mark even over idle progress and for
// clear-staged too, then 400 for empty flags once the mark is released.
TEST_F(RuntimeCleanup, RequestRefusalsThenTheAcceptedJob) {
    auto busy = service.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                      ApiError::conflict("busy"));
    ASSERT_TRUE(busy);
    EXPECT_EQ(text(post_runtime_cleanup(service, {}, {})), "401 missing local setup write header");
    EXPECT_EQ(text(post_runtime_cleanup(service, write_access, {})), unavailable) << "409 before 400";
    service.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
    EXPECT_EQ(text(post_runtime_cleanup(service, write_access, everything)), unavailable) << "the job's mark";
    EXPECT_EQ(text(post_clear_staged_config(service, write_access)), unavailable) << "the job's mark";
    { auto done = std::move(busy->guard); }
    EXPECT_EQ(text(post_runtime_cleanup(service, write_access, {})), "400 select at least one runtime cleanup target");
    EXPECT_EQ(service.current_install_progress().step, "draft-saved") << "a refusal publishes nothing";

    EXPECT_EQ(text(post_runtime_cleanup(service, write_access, everything)),
              R"(202 {"accepted":true,"message":")" + runtime_cleanup_response_message(everything) + R"("})");
    const InstallProgress queued = service.current_install_progress();
    EXPECT_EQ(queued.state, InstallState::queued);
    EXPECT_EQ(queued.step, "runtime-cleanup-queued");
    EXPECT_EQ(queued.detail, runtime_cleanup_progress_detail(everything));
    EXPECT_EQ(text(post_runtime_cleanup(service, write_access, everything)), unavailable) << "one job at a time";
    // After the accepted job everything staged is gone, so progress settles at the waiting
    // default.
    EXPECT_EQ(settled().step, "waiting-for-configuration");
    EXPECT_FALSE(fs::exists(setup() / "phase3"));
}

}  // namespace
}  // namespace zq::api
