/*
 * Runs phase-3 setup orchestration against a simulated systemctl and install hook in a temporary
 * directory, and checks the exact sequence of progress values and pauses it produces. The fixture
 * builds a LocalApiService whose files, completion marker and provisioner paths all point into
 * that directory. run() subscribes to install progress and records each published value as "state
 * step" and each pause as "pause N" in one mutex-guarded log, then calls the orchestration and
 * returns that log. The tests cover the step table, blocking when no installer exists, validation
 * failure, skipped steps, finalization and its marker, rollback notes, exceptions and the job mark
 * held by a spawned task.
 */
#include "zq-local-api/install/detail/orchestration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zq-common/device_state.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
namespace p = zq::provisioner;
using p::ProvisionerStepId;
using zq::testing::TempDir;

// ZQ_SOURCE_DIR locates the source tree. Its sim directory holds the simulated systemctl used by
// every test and the install hook used by the rollback test, both steered by the ZQ_SIM_*
// environment variables.
const fs::path sim_dir = fs::path(ZQ_SOURCE_DIR) / "sim";

// A draft that passes validation: a device name, one enabled webhook gateway with its secret, and
// an OpenAI-compatible provider. Tests remove the provider or the gateways from it to make
// validation fail.
SetupDraftBundle ready_bundle() {
    SetupDraftBundle b;
    b.record.device_name = "kitchen-pi";
    b.record.gateways.push_back({"hooks", GatewayKind::webhook, true, {{"route_name", "alerts"}}});
    b.secrets.gateways["hooks"] = {{"secret", "whsec-1"}};
    b.record.llm_provider =
        LlmProviderDraftStored{LlmProviderKind::open_ai_compatible, {{"base_url", "http://127.0.0.1:9"}, {"model", "m"}}};
    return b;
}

// Turns plain numbers into step ids so a plan reads as a list. NoInstallerEndsBlockedAtInstallStep
// relies on 0 to 4 matching the first five rows of phase3_step_progress_table.
std::vector<ProvisionerStepId> steps(std::initializer_list<int> ids) {
    std::vector<ProvisionerStepId> out;
    for (int id : ids) out.push_back(static_cast<ProvisionerStepId>(id));
    return out;
}

// A service and a provisioner in one temporary directory, the stand-ins in place of
// systemctl and the installer. Every published value and every pause goes into one log.
class OrchestrationTest : public ::testing::Test {
protected:
    // Points the simulated tools at a state directory inside this test's temporary tree and clears
    // any failure setting a previous test left behind, then aims every service and provisioner
    // path into the same tree.
    void SetUp() override {
        ::setenv("ZQ_SIM_STATE_DIR", (tmp / "sim").c_str(), 1);
        ::unsetenv("ZQ_SIM_FAIL");
        RecoveryConfig recovery;
        // The completion marker lives in the temporary tree so tests can check whether
        // finalization wrote it.
        recovery.bootstrap_complete_path = tmp / "bootstrap-complete";
        service = LocalApiService(tmp / "bootstrap-state.json", tmp / "setup/staged-config.json",
                                  tmp / "setup/staged-secrets.json", tmp / "setup/install-progress.json", std::nullopt)
                      .with_recovery_config(recovery);
        config.systemctl_bin = (sim_dir / "bin" / "systemctl").string();
        // Nothing exists at this path, so the install step finds no hook. The rollback test
        // replaces it with the simulated hook.
        config.install_hook_path = tmp / "no-installer";
        config.cli_bin_path = tmp / "bin" / "velmar";
        config.gateway_service_unit_path = tmp / "systemd" / "tavo-velmar-gateway.service";
    }
    void TearDown() override { ::unsetenv("ZQ_SIM_FAIL"); }

    p::Provisioner provisioner() {
        // The provisioner keeps its files under the setup directory's phase3 folder.
        // InvalidDraftFailsValidation checks that this folder is never created.
        p::Provisioner out(p::ProvisionerPaths(service->setup_dir() / "phase3"), config);
        // A no-op sleeper keeps the provisioner's own waits from slowing the tests. Only the
        // orchestration's pause is recorded.
        out.with_sleeper([](std::chrono::milliseconds) {});
        return out;
    }

    // Runs the loop and gives the log: "state step" per value, "pause N" per pause.
    std::vector<std::string> run(const SetupDraftBundle& bundle, const std::vector<ProvisionerStepId>& plan,
                                 Pause pause = {}) {
        // Cleared so that a second run in the same test, as in
        // StepsAlreadyCompleteStillShowAndPause, returns only its own entries.
        log.clear();
        // The first take returns the value current before the run. Discarding it leaves only the
        // values the run publishes.
        ProgressSubscription sub = service->subscribe_install_progress();
        (void)sub.take();
        arm(sub);
        // Unless a test supplies its own pause, pauses are recorded instead of slept, with their
        // length in milliseconds.
        if (!pause) pause = [this](std::chrono::milliseconds d) { record("pause " + std::to_string(d.count())); };
        run_phase3_orchestration_with_provisioner(*service, bundle, plan, provisioner(), pause);
        // Removes the pending wake before sub goes out of scope, since the callback captures sub
        // by reference.
        sub.cancel_wake();
        // The log is copied under the mutex because the change callbacks and the pause both append
        // to it through record.
        std::lock_guard lock(mutex);
        return log;
    }

    void record(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    void arm(ProgressSubscription& sub) {
        // The callback takes the new value, logs its state name (looked up in json_names by enum
        // value) with its step, and then registers itself again, so later changes are seen too,
        // not only the first.
        sub.on_change([this, &sub] {
            InstallProgress v = sub.take();
            record(std::string(json_names(v.state)[static_cast<std::size_t>(v.state)]) + " " + v.step);
            arm(sub);
        });
    }

    // Finalization refuses to mark setup complete until this file exists, as
    // CompletionNeedsTheBootstrapState shows.
    void write_bootstrap_state() {
        common::BootstrapState state{};
        state.version = 1;
        state.device.hostname = "pi";
        state.device.hardware_model = "sim";
        ASSERT_TRUE(common::save_state(tmp / "bootstrap-state.json", state));
    }

    TempDir tmp;
    std::optional<LocalApiService> service;
    p::ProvisionerConfig config;
    std::mutex mutex;
    std::vector<std::string> log;
};

TEST(Phase3StepProgress, KeysAndDetailsInStepOrder) {
    const char* keys[] = {"phase-3-preparing-workspace",          "phase-3-writing-install-plan",
                          "phase-3-writing-secret-bundle",        "phase-3-writing-config-preview",
                          "phase-3-preparing-velmar-runtime",     "phase-3-installing-velmar-core",
                          "phase-3-verifying-velmar-install",     "phase-3-validating-configured-provider",
                          "phase-3-validating-configured-gateways", "phase-3-materializing-managed-runtime-config",
                          "phase-3-activating-managed-gateway"};
    // Every step's progress key matches the list in step order, and its running detail is the
    // provisioner's own description of that step.
    for (ProvisionerStepId step : p::all_steps()) {
        const auto& row = phase3_step_progress(step);
        EXPECT_EQ(row.progress_key, keys[p::step_index(step)]);
        EXPECT_EQ(row.running_detail, p::step_description(step));
    }
    EXPECT_EQ(phase3_step_progress(ProvisionerStepId::validate_configured_gateways).running_detail,
              "Validating enabled gateway credentials and routing targets without sending user-visible traffic.");
    // The pause after each shown step is 120 ms, which is why the logs contain "pause 120".
    EXPECT_EQ(phase3_step_pause, std::chrono::milliseconds(120));
}

TEST_F(OrchestrationTest, NoInstallerEndsBlockedAtInstallStep) {
    std::vector<std::string> expected;
    // Steps 0 to 4 each publish their running value followed by a pause. The install step then
    // publishes running and, with no hook, ends blocked with no pause, without reaching steps 6 to
    // 10.
    for (int i = 0; i < 5; ++i) {
        expected.push_back("running " + std::string(phase3_step_progress_table[i].progress_key));
        expected.push_back("pause 120");
    }
    expected.push_back("running phase-3-installing-velmar-core");
    expected.push_back("blocked phase-3-installing-velmar-core-blocked");
    EXPECT_EQ(run(ready_bundle(), steps({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), expected);

    InstallProgress last = service->current_install_progress();
    // The blocked detail names both ways to supply a hook, including the configured hook path.
    EXPECT_EQ(last.detail, "Velmar install hook is not configured. Set TAVO_VELMAR_INSTALL_COMMAND in "
                           "/etc/default/tavo-velmar-local-api or install an executable hook at " +
                               (tmp / "no-installer").string() + ".");
    // A blocked run never reaches finalization, so no marker is written.
    EXPECT_FALSE(fs::exists(tmp / "bootstrap-complete"));
}

TEST_F(OrchestrationTest, InvalidDraftFailsValidation) {
    SetupDraftBundle bundle = ready_bundle();
    bundle.record.llm_provider.reset();
    // Validation runs before any step. A draft without an LLM provider gives a single failed
    // value, and the provisioner's directory is never created.
    EXPECT_EQ(run(bundle, steps({0, 1})), std::vector<std::string>{"failed validation-failed"});
    EXPECT_EQ(service->current_install_progress().detail,
              "an LLM provider must be configured before starting setup orchestration");
    EXPECT_FALSE(fs::exists(service->setup_dir() / "phase3"));
}

TEST_F(OrchestrationTest, StepsAlreadyCompleteStillShowAndPause) {
    // The first run does both steps but cannot complete without bootstrap state. Writing that
    // state lets the second run finish.
    run(ready_bundle(), steps({0, 1}));
    write_bootstrap_state();
    // The same draft again: both steps are skipped, each still shown and followed by a pause.
    EXPECT_EQ(run(ready_bundle(), steps({0, 1})),
              (std::vector<std::string>{"running phase-3-preparing-workspace", "pause 120",
                                        "running phase-3-writing-install-plan", "pause 120",
                                        "completed phase-3-managed-gateway-active"}));
}

TEST_F(OrchestrationTest, CompletionNeedsTheBootstrapState) {
    // An empty plan goes straight to finalization, which fails here because no bootstrap state was
    // written. The failure detail wraps the storage error.
    EXPECT_EQ(run(ready_bundle(), {}), std::vector<std::string>{"failed phase-3-finalizing-setup-failed"});
    EXPECT_EQ(service->current_install_progress().detail,
              "Phase 3 completed but persisting the durable setup-complete state failed: cannot mark setup complete "
              "before bootstrap state exists");
    EXPECT_FALSE(fs::exists(tmp / "bootstrap-complete"));
}

TEST_F(OrchestrationTest, CompletionMarksSetupComplete) {
    write_bootstrap_state();
    // With bootstrap state present, the empty plan completes, setup_complete is saved and the
    // marker file appears.
    EXPECT_EQ(run(ready_bundle(), {}), std::vector<std::string>{"completed phase-3-managed-gateway-active"});
    InstallProgress last = service->current_install_progress();
    EXPECT_EQ(last.detail, "Velmar install, validation, managed runtime config materialization, and gateway "
                           "activation completed. Service 'tavo-velmar-gateway.service' is active. Runtime artifacts "
                           "remain under " +
                               (tmp / "setup" / "runtime" / "velmar").string() + ".");
    // The published detail is the one final_phase3_progress builds from the provisioner's runtime
    // directory and gateway unit name.
    EXPECT_EQ(last.detail, final_phase3_progress(provisioner()).detail);
    auto state = common::load_state(tmp / "bootstrap-state.json");
    ASSERT_TRUE(state && *state);
    EXPECT_TRUE((*state)->setup_complete);
    EXPECT_TRUE(fs::exists(tmp / "bootstrap-complete"));
}

// A marker another program made keeps its inode, mode and owner through an install:
// it is rewritten in place.
TEST_F(OrchestrationTest, CompletionRewritesAnExistingMarkerInPlace) {
    write_bootstrap_state();
    const fs::path marker = tmp / "bootstrap-complete";
    zq::testing::write_file(marker, "incomplete, written by the onboarding", 0600);
    // Only root can give a file to another owner, so ownership is changed only then. The checks
    // below compare against whatever owner the file has.
    if (zq::testing::running_as_root()) {
        ASSERT_EQ(::chown(marker.c_str(), 1234, 4321), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(marker.c_str(), &before), 0);
    EXPECT_EQ(run(ready_bundle(), {}), std::vector<std::string>{"completed phase-3-managed-gateway-active"});
    struct stat after {};
    ASSERT_EQ(::stat(marker.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(zq::testing::read_file(marker), "complete");
    // No temporary sibling is left behind. symlink_status counts even a dangling link as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "bootstrap-complete.tmp")));
}

TEST_F(OrchestrationTest, FailedRuntimeStepPostsEachRollbackNoteThenFails) {
    // The simulated hook is made to fail, so the install step has to roll back.
    config.install_hook_path = sim_dir / "velmar" / "install-hook";
    ::setenv("ZQ_SIM_FAIL", "install-hook=7", 1);
    std::vector<std::string> got = run(ready_bundle(), steps({0, 1, 2, 3, 4, 5, 6}));
    // Steps 0 to 4 give ten entries before the install step's running value at index 10.
    ASSERT_GE(got.size(), 13u);
    // Steps 0 to 4, then the install step, its notes each followed by a pause, then the end.
    EXPECT_EQ(got[10], "running phase-3-installing-velmar-core");
    std::size_t notes = 0;
    std::size_t i = 11;
    // Cleanup notes are consumed in running/pause pairs until the first other entry, which must
    // then be the last one.
    for (; i + 1 < got.size() && got[i] == "running phase-3-installing-velmar-core-cleanup"; i += 2, ++notes)
        EXPECT_EQ(got[i + 1], "pause 120");
    EXPECT_GE(notes, 1u);
    ASSERT_EQ(i + 1, got.size());
    EXPECT_EQ(got[i], "failed phase-3-installing-velmar-core-failed");
    // The failure detail mentions the value given in ZQ_SIM_FAIL.
    EXPECT_NE(service->current_install_progress().detail.find("7"), std::string::npos)
        << service->current_install_progress().detail;
}

TEST_F(OrchestrationTest, AnExceptionEndsTheTaskAsFailed) {
    // The pause throws right after the first step's running value. The orchestration publishes
    // that step's -failed key with the exception message as detail. No pause entry appears because
    // this pause records nothing.
    std::vector<std::string> got = run(ready_bundle(), steps({0, 1}),
                                       [](std::chrono::milliseconds) { throw std::runtime_error("clock broke"); });
    EXPECT_EQ(got, (std::vector<std::string>{"running phase-3-preparing-workspace",
                                             "failed phase-3-preparing-workspace-failed"}));
    EXPECT_EQ(service->current_install_progress().detail, "clock broke");
}

TEST_F(OrchestrationTest, TheSpawnedTaskClearsTheJobMarkWhenItEnds) {
    // The job mark is taken first, and its guard is then handed to the spawned task.
    auto started = service->try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                          ApiError::conflict("busy"));
    ASSERT_TRUE(started);
    SetupDraftBundle bundle = ready_bundle();
    bundle.record.gateways.clear();  // ends at once, with "validation-failed"
    // The task runs on another thread holding the guard, and the mark clears only once that task
    // ends, so the test polls for it.
    ASSERT_TRUE(spawn_phase3_orchestration(*service, bundle, {}, std::move(started->guard)));
    zq::test::eventually([&] { return !service->job_in_progress(); });
    EXPECT_FALSE(service->job_in_progress());
    EXPECT_EQ(service->current_install_progress().step, "validation-failed");
}

}  // namespace
}  // namespace zq::api
