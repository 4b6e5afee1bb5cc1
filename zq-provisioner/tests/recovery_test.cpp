// Scenario tests of the step runner with snapshot and rollback, against the sim/ stand-ins.

#include "zq-provisioner/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <utility>

#include "sim_setup.hpp"
#include "tests/support/secret_leaks.hpp"
#include "zq-provisioner/detail/gateway_service.hpp"
#include "zq-provisioner/detail/runtime.hpp"

namespace zq::provisioner {
namespace {

using namespace testing;
using zq::testing::leaks_part_of;
using S = ProvisionerStepId;

// A unit file without ExecStart (the stand-in only records its state) that can be enabled.
const std::string installable_unit = "[Unit]\n\n[Install]\nWantedBy=multi-user.target\n";

class RecoveryTest : public SimProvisionerTest {
protected:
    fs::path runtime_root() const { return setup_root() / "runtime" / "velmar"; }
    std::string R() const { return runtime_root().string(); }
    std::string checkpoints() const { return read_file(setup_root() / "phase3" / "checkpoints.json"); }

    ProvisionerStepFailure expect_failure(Provisioner& p, const ProvisioningInput& input, S step) {
        auto outcome = p.run_step_with_recovery(input, step);
        EXPECT_FALSE(outcome) << "step " << static_cast<int>(step) << " did not fail";
        if (outcome) return {};
        EXPECT_EQ(outcome.error().step, step);
        return outcome.error();
    }

    // A fully installed runtime with its gateway running.
    void install_all(const ProvisioningInput& input) {
        Provisioner p = provisioner();
        run_steps(p, input, {0, 1, 2, 3, 4, 5, 6, 10});
    }

    // After a full install, another draft's install step fails; `arrange` (a sim switch or
    // mode) makes the restore's restart of the gateway go wrong.
    std::optional<ProvisionerStepFailure> failed_restore_after_full_install(const std::function<void()>& arrange) {
        install_all(draft());
        if (HasFatalFailure()) return std::nullopt;
        auto changed = draft("hall-pi");
        {
            Provisioner p = provisioner();
            run_steps(p, changed, {0, 1, 2, 3, 4});
        }
        ::setenv("TAVO_VELMAR_INSTALL_COMMAND", "exit 3", 1);
        arrange();
        Provisioner p = provisioner();
        sleeps.clear();
        return expect_failure(p, changed, S::install_velmar_core);
    }
};

TEST_F(RecoveryTest, InstallCompletesAndASecondRunSkipsEveryRecordedStep) {
    auto input = draft();
    install_all(input);
    if (HasFatalFailure()) return;

    Provisioner p = provisioner();
    EXPECT_EQ(read_file(wrapper_path()),
              cli_wrapper_script(runtime_root(), runtime_root() / "data", runtime_root() / ".local" / "bin" / "velmar"));
    EXPECT_EQ(mode_of(wrapper_path()), 0755u);
    EXPECT_EQ(read_file(unit_path()), managed_gateway_unit_text(wrapper_path(), runtime_root()));
    EXPECT_EQ(mode_of(unit_path()), 0644u);
    EXPECT_EQ(p.managed_gateway_service_is_active().value(), true);
    EXPECT_EQ(p.managed_gateway_service_is_enabled().value(), true);
    EXPECT_TRUE(backups().empty());
    std::string recorded = checkpoints();
    for (int step : {0, 1, 2, 3, 4, 5, 6, 10}) {
        EXPECT_NE(recorded.find("\"" + std::string(checkpoint_key(static_cast<S>(step))) + "\""), std::string::npos);
    }

    // Same draft again: every step is skipped, yet steps 4 to 10 still cost a snapshot.
    std::size_t calls_before = calls().size();
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6, 10}, /*already_complete=*/true);
    EXPECT_EQ(checkpoints(), recorded);
    EXPECT_TRUE(backups().empty());
    auto all = calls();
    std::vector<std::string> later(all.begin() + static_cast<long>(calls_before), all.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) {
        expected.push_back("systemctl is-active tavo-velmar-gateway.service");
        expected.push_back("systemctl is-enabled tavo-velmar-gateway.service");
    }
    EXPECT_EQ(later, expected);

    // A changed draft starts again from the first step.
    auto changed = draft("hall-pi");
    auto first = p.run_step_with_recovery(changed, S::prepare_workspace);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->already_complete);
    std::string fresh = checkpoints();
    EXPECT_NE(fresh.find("\"prepare-workspace\""), std::string::npos);
    EXPECT_EQ(fresh.find("\"write-install-plan\""), std::string::npos);
    auto plan = p.run_step_with_recovery(changed, S::write_install_plan);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->already_complete);
}

TEST_F(RecoveryTest, NoInstallerBlocksStepFiveAndRecordsNothing) {
    setenv_path("TAVO_VELMAR_INSTALL_HOOK_PATH", tmp / "no-such-hook");
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3, 4});
    auto before = list_tree(runtime_root());
    std::string recorded = checkpoints();

    auto outcome = p.run_step_with_recovery(input, S::install_velmar_core);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->blocked_reason,
              "Velmar install hook is not configured. Set TAVO_VELMAR_INSTALL_COMMAND in "
              "/etc/default/tavo-velmar-local-api or install an executable hook at " +
                  (tmp / "no-such-hook").string() + ".");
    EXPECT_FALSE(outcome->already_complete);
    EXPECT_EQ(checkpoints(), recorded);
    EXPECT_FALSE(fs::exists(runtime_root() / "config" / "install-receipt.json"));
    EXPECT_EQ(list_tree(runtime_root()), before);
    EXPECT_TRUE(backups().empty());
}

TEST_F(RecoveryTest, InstallerExitingThreeRestoresTheRuntimeTreeExactly) {
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3, 4});
    // Give the tree every kind of entry the listing can tell apart.
    write_file(runtime_root() / "velmar-agent" / "lib" / "old.py", std::string("print(1)\n\0\xff", 11), 0600);
    fs::create_symlink("../config/generated-config.json", runtime_root() / "velmar-agent" / "config-link");
    fs::create_symlink("/nowhere", runtime_root() / "dangling");
    ::chmod((runtime_root() / "velmar-agent").c_str(), 0700);
    auto before = list_tree(runtime_root());
    std::string recorded = checkpoints();

    std::string command =
        "echo installing; rm -rf \"$VELMAR_INSTALL_DIR/lib\"; mkdir -p \"$VELMAR_INSTALL_DIR/bin\"; "
        "echo half > \"$VELMAR_INSTALL_DIR/bin/velmar\"; chmod 0777 \"$TAVO_VELMAR_RUNTIME_DATA\"; "
        "echo broken >&2; exit 3";
    ::setenv("TAVO_VELMAR_INSTALL_COMMAND", command.c_str(), 1);
    Provisioner failing = provisioner();
    auto failure = expect_failure(failing, input, S::install_velmar_core);
    EXPECT_EQ(failure.message, "Velmar install command failed: " + command + " (exit code 3): broken");
    EXPECT_EQ(failure.recovery_notes,
              std::vector<std::string>{"Restored managed Velmar runtime directory '" + R() + "'."});
    EXPECT_EQ(list_tree(runtime_root()), before);
    EXPECT_EQ(checkpoints(), recorded);
    EXPECT_TRUE(backups().empty());
}

TEST_F(RecoveryTest, FailureAfterAFullInstallGivesTheNotesInOrder) {
    install_all(draft());
    if (HasFatalFailure()) return;
    auto changed = draft("hall-pi");
    {
        Provisioner p = provisioner();
        run_steps(p, changed, {0, 1, 2, 3, 4});
    }
    std::string wrapper_before = read_file(wrapper_path());
    std::string unit_before = read_file(unit_path());
    auto before = list_tree(runtime_root());

    // The failing installer also clobbers the wrapper; the unit file stays as it was.
    std::string command = "printf clobbered > '" + wrapper_path().string() +
                          "'; echo new > \"$TAVO_VELMAR_RUNTIME_DATA/new-file\"; exit 3";
    ::setenv("TAVO_VELMAR_INSTALL_COMMAND", command.c_str(), 1);
    Provisioner p = provisioner();
    auto failure = expect_failure(p, changed, S::install_velmar_core);
    EXPECT_EQ(failure.message, "Velmar install command failed: " + command + " (exit code 3)");
    const std::string unit = "tavo-velmar-gateway.service";
    EXPECT_EQ(failure.recovery_notes,
              (std::vector<std::string>{
                  "Stopped managed gateway service '" + unit + "' before restoring Velmar config.",
                  "Restored managed Velmar runtime directory '" + R() + "'.",
                  "Restored managed Velmar CLI wrapper '" + wrapper_path().string() + "'.",
                  "Reapplied managed Velmar CLI access after config restoration.",
                  "Restarted managed gateway service '" + unit + "' after restoring Velmar config.",
              }));
    EXPECT_EQ(read_file(wrapper_path()), wrapper_before);
    EXPECT_EQ(mode_of(wrapper_path()), 0755u);
    EXPECT_EQ(read_file(unit_path()), unit_before);
    EXPECT_EQ(p.managed_gateway_service_is_active().value(), true);
    // The tree is back, with the access refresh applied to it once more (no CLI group on
    // this machine: 0755), and the restarted gateway has rewritten its own state file.
    auto after = list_tree(runtime_root());
    for (const char* target : {".", "config", "data", "logs", ".local/bin", "velmar-agent", ".local/bin/velmar"}) {
        auto& line = before.at(target);
        line.replace(0, 3, "755");
    }
    before.erase("data/gateway-state.json");
    after.erase("data/gateway-state.json");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(backups().empty());
}

TEST_F(RecoveryTest, GatewayThatNeverBecomesActiveRollsBackWrapperAndUnitByteForByte) {
    {
        Provisioner p = provisioner();
        run_steps(p, draft(), {0, 1, 2, 3, 4, 5, 6});
    }
    // Earlier files that are not even UTF-8 come back exactly.
    // Lengths from the literals themselves: a count by hand once read past the end of one.
    static constexpr char wrapper_bytes[] = "#!/bin/sh\n# \xff\xfe\0 old wrapper\nexec true\n";
    static constexpr char unit_bytes[] = "[Unit]\nDescription=old \xc3\x28 unit\n\0tail";
    std::string old_wrapper(wrapper_bytes, sizeof wrapper_bytes - 1);
    std::string old_unit(unit_bytes, sizeof unit_bytes - 1);
    write_file(wrapper_path(), old_wrapper, 0700);
    write_file(unit_path(), old_unit, 0600);
    auto before = list_tree(runtime_root());

    // A systemctl whose restart clobbers the wrapper and whose status output quotes a secret
    // (first, so that it lies within the excerpt).
    fs::path fake = tmp / "fake-bin" / "systemctl";
    write_file(fake,
               "#!/bin/sh\n"
               "sim='" + (sim_dir / "bin" / "systemctl").string() + "'\n"
               "case \"$1\" in\n"
               "  restart) \"$sim\" \"$@\"; rc=$?; printf clobbered > '" + wrapper_path().string() + "'; exit $rc ;;\n"
               "  status) echo '  Process: ExecStart=velmar gateway run OPENAI_API_KEY=sk-live-123'\n"
               "    \"$sim\" \"$@\"; rc=$?\n"
               "    echo 'unit keeps restarting' >&2; exit $rc ;;\n"
               "esac\n"
               "exec \"$sim\" \"$@\"\n",
               0755);
    setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", fake);
    ::setenv("ZQ_SIM_FAIL", "systemctl:is-active=3", 1);
    Provisioner p = provisioner();
    sleeps.clear();
    std::size_t calls_before = calls().size();
    auto failure = expect_failure(p, draft(), S::activate_managed_gateway);

    EXPECT_EQ(failure.message,
              "Managed Velmar gateway service 'tavo-velmar-gateway.service' did not report active after restart. "
              "stdout: <redacted> stderr: unit keeps restarting");
    EXPECT_EQ(failure.message.find("sk-live-123"), std::string::npos);
    const std::string unit = "tavo-velmar-gateway.service";
    EXPECT_EQ(failure.recovery_notes,
              (std::vector<std::string>{
                  "Restored managed Velmar runtime directory '" + R() + "'.",
                  "Restored managed Velmar CLI wrapper '" + wrapper_path().string() + "'.",
                  "Reapplied managed Velmar CLI access after config restoration.",
                  "Restored managed gateway unit file '" + unit_path().string() + "'.",
                  "Reloaded systemd after restoring the managed gateway unit.",
                  "Disabled managed gateway service '" + unit + "' to match the previous runtime state.",
              }));
    EXPECT_EQ(read_file(wrapper_path()), old_wrapper);
    EXPECT_EQ(mode_of(wrapper_path()), 0755u);
    EXPECT_EQ(read_file(unit_path()), old_unit);
    EXPECT_EQ(mode_of(unit_path()), 0644u);
    EXPECT_FALSE(p.managed_gateway_service_is_enabled().value());
    EXPECT_TRUE(backups().empty());

    // Ten probes between the restart and the status dump, each followed by a 500 ms wait.
    auto all = calls();
    std::vector<std::string> log(all.begin() + static_cast<long>(calls_before), all.end());
    auto restart = std::find(log.begin(), log.end(), "systemctl restart " + unit);
    auto status = std::find(log.begin(), log.end(), "systemctl status --no-pager --full " + unit);
    ASSERT_NE(restart, log.end());
    ASSERT_NE(status, log.end());
    EXPECT_EQ(std::vector<std::string>(restart + 1, status),
              std::vector<std::string>(10, "systemctl is-active " + unit));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
    // The gateway process may still be writing its state file; the rest is as before.
    auto after = list_tree(runtime_root());
    before.erase("data/gateway-state.json");
    after.erase("data/gateway-state.json");
    EXPECT_EQ(after, before);
}

TEST_F(RecoveryTest, AStepThatThrowsIsRolledBackAndReportedLikeAnyFailure) {
    {
        Provisioner p = provisioner();
        run_steps(p, draft(), {0, 1, 2, 3, 4, 5, 6});
    }
    const std::string old_unit = "[Unit]\nDescription=old unit\n";
    write_file(unit_path(), old_unit, 0644);
    auto before = list_tree(runtime_root());
    std::string recorded = checkpoints();

    // The gateway never reports active, so the step waits; the wait runs out of memory.
    ::setenv("ZQ_SIM_FAIL", "systemctl:is-active=3", 1);
    Provisioner p = provisioner();
    bool thrown = false;
    p.with_sleeper([&thrown](std::chrono::milliseconds) {
        if (!std::exchange(thrown, true)) throw std::bad_alloc();
    });
    auto failure = expect_failure(p, draft(), S::activate_managed_gateway);
    ::unsetenv("ZQ_SIM_FAIL");

    EXPECT_EQ(failure.message, "activate-managed-gateway stopped on an unexpected error: std::bad_alloc");
    ASSERT_FALSE(failure.recovery_notes.empty());
    EXPECT_EQ(failure.recovery_notes.front(), "Restored managed Velmar runtime directory '" + R() + "'.");
    EXPECT_EQ(read_file(unit_path()), old_unit);
    auto after = list_tree(runtime_root());
    before.erase("data/gateway-state.json");
    after.erase("data/gateway-state.json");
    EXPECT_EQ(after, before);
    EXPECT_EQ(checkpoints(), recorded);
    EXPECT_TRUE(backups().empty());
}

TEST_F(RecoveryTest, SystemctlQuotingAStagedSecretShowsNoneOfItInTheStepOrTheCleanupFailure) {
    const std::string secret = "whsec-zq5b9e1d7f3a2c8046b1e3d5f7a9c1e3b5d7";
    ProvisioningInput input = draft();
    input.gateways[0].secrets["signing_secret"] = secret;
    {
        Provisioner p = provisioner();
        run_steps(p, input, {0, 1, 2, 3, 4, 5, 6});
    }
    // The restart fails quoting the unit's environment, and so does the cleanup's reload;
    // each time the secret lies across the 240-character cut.
    const std::string quoted = std::string(190, 'j') + " Environment=SIGNING_SECRET=" + secret;
    const fs::path failed_once = tmp / "restart-failed";
    fs::path fake = tmp / "fake-bin" / "systemctl";
    write_file(fake,
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  restart) : > '" + failed_once.string() + "'; echo '" + quoted + "' >&2; exit 1 ;;\n"
               "  daemon-reload) if [ -f '" + failed_once.string() + "' ]; then echo '" + quoted + "' >&2; exit 1; fi ;;\n"
               "esac\n"
               "exec '" + (sim_dir / "bin" / "systemctl").string() + "' \"$@\"\n",
               0755);
    setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", fake);
    Provisioner p = provisioner();
    auto failure = expect_failure(p, input, S::activate_managed_gateway);
    EXPECT_NE(failure.message.find("cleanup after the failed step also failed"), std::string::npos) << failure.message;
    EXPECT_FALSE(leaks_part_of(failure.message, secret)) << failure.message;
    for (const std::string& note : failure.recovery_notes) EXPECT_FALSE(leaks_part_of(note, secret)) << note;
}

TEST_F(RecoveryTest, FifoInTheRuntimeRootDoesNotHangTheSnapshot) {
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3, 4});
    ASSERT_EQ(::mkfifo((runtime_root() / "logs" / "gateway.pipe").c_str(), 0600), 0);
    auto before = list_tree(runtime_root());
    ::setenv("TAVO_VELMAR_INSTALL_COMMAND", "exit 3", 1);
    Provisioner failing = provisioner();
    auto run = std::async(std::launch::async, [&] { return failing.run_step_with_recovery(input, S::install_velmar_core); });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ::close(::open((runtime_root() / "logs" / "gateway.pipe").c_str(), O_WRONLY));
        FAIL() << "snapshot blocked on the FIFO";
    }
    auto outcome = run.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Velmar install command failed: exit 3 (exit code 3)");
    // The FIFO is not part of a snapshot; everything else is back.
    before.erase("logs/gateway.pipe");
    EXPECT_EQ(list_tree(runtime_root()), before);
}

TEST_F(RecoveryTest, StepFourWithoutARuntimeRootBeforeRemovesWhatItCreated) {
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3});
    // The record cannot be saved, so the step fails after its body made the runtime root.
    fs::create_directories(setup_root() / "phase3" / "checkpoints.json.tmp");
    auto failure = expect_failure(p, input, S::prepare_velmar_runtime);
    EXPECT_EQ(failure.message, "I/O error: Is a directory (os error 21)");
    EXPECT_EQ(failure.recovery_notes,
              std::vector<std::string>{"Removed managed Velmar runtime directory '" + R() +
                                       "' because it did not exist before the failed step."});
    EXPECT_FALSE(fs::exists(runtime_root()));
    EXPECT_FALSE(fs::exists(setup_root() / "phase3" / "recovery-backups"));
}

TEST_F(RecoveryTest, MissingSystemctlFailsTheCaptureAndTheStepDoesNotRun) {
    setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", tmp / "no-systemctl");
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3});  // no snapshot before these
    auto failure = expect_failure(p, input, S::prepare_velmar_runtime);
    EXPECT_EQ(failure.message, "I/O error: No such file or directory (os error 2)");
    EXPECT_TRUE(failure.recovery_notes.empty());
    EXPECT_FALSE(fs::exists(runtime_root()));
    EXPECT_EQ(checkpoints().find("prepare-velmar-runtime"), std::string::npos);
}

TEST_F(RecoveryTest, FailedRestoreKeepsTheBackupAndReportsBothErrors) {
    auto restored = failed_restore_after_full_install([] { ::setenv("ZQ_SIM_FAIL", "systemctl:restart=1", 1); });
    if (!restored) return;
    const ProvisionerStepFailure& failure = *restored;
    std::string cleanup = "systemctl restart for managed Velmar gateway cleanup command failed: " +
                          (sim_dir / "bin" / "systemctl").string() +
                          " restart tavo-velmar-gateway.service (exit code 1): sim: forced failure of systemctl "
                          "restart tavo-velmar-gateway.service";
    EXPECT_EQ(failure.message, "Velmar install command failed: exit 3 (exit code 3) (cleanup after the failed step "
                               "also failed: " + cleanup + ")");
    EXPECT_EQ(failure.recovery_notes,
              (std::vector<std::string>{
                  "Stopped managed gateway service 'tavo-velmar-gateway.service' before restoring Velmar config.",
                  "Restored managed Velmar runtime directory '" + R() + "'.",
                  "Reapplied managed Velmar CLI access after config restoration.",
                  "Cleanup failed while restoring the managed Velmar runtime: " + cleanup,
              }));
    EXPECT_EQ(backups().size(), 1u);
}

// The restore waits for the restarted gateway as step 10 does: one that exits right after
// it starts is not active, and the restore fails with the wait's text.
TEST_F(RecoveryTest, RestoreFailsWhenTheRestartedGatewayExitsAtOnce) {
    auto restored = failed_restore_after_full_install([this] { sim_mode("gateway-exit", "1"); });
    if (!restored) return;
    const ProvisionerStepFailure& failure = *restored;
    const std::string wait = "Managed Velmar gateway service 'tavo-velmar-gateway.service' did not report active "
                             "after restart. stdout: ";
    EXPECT_EQ(failure.message.rfind("Velmar install command failed: exit 3 (exit code 3) (cleanup after the failed "
                                    "step also failed: " + wait,
                                    0),
              0u)
        << failure.message;
    ASSERT_EQ(failure.recovery_notes.size(), 4u);
    EXPECT_EQ(failure.recovery_notes.back().rfind("Cleanup failed while restoring the managed Velmar runtime: " + wait, 0),
              0u)
        << failure.recovery_notes.back();
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
    EXPECT_EQ(backups().size(), 1u);
}

// A gateway that systemd is about to start again when the snapshot is taken ran before the
// step: the restore stops it, and starts it again once the tree is back.
TEST_F(RecoveryTest, AGatewayBetweenRestartsAtTheSnapshotIsStartedAgainByTheRestore) {
    const std::string exit_mode = (tmp / "sim" / "gateway-exit").string();
    const std::string command = "rm -f '" + exit_mode + "'; exit 3";  // whatever made it exit is gone by then
    auto restored = failed_restore_after_full_install([&] {
        ::setenv("TAVO_VELMAR_INSTALL_COMMAND", command.c_str(), 1);
        sim_mode("gateway-exit", "1");
        sim_mode("restart-sec", "60");  // the next attempt stays pending
        Provisioner q = provisioner();
        ASSERT_TRUE(q.run_systemctl_command({"restart", unit_name()}, "test restart"));
        EXPECT_EQ(sim_state(), "active\n");  // right after the fork
        EXPECT_EQ(sim_state(), "activating\n");
    });
    if (!restored) return;
    const std::string unit = unit_name();
    EXPECT_EQ(restored->message, "Velmar install command failed: " + command + " (exit code 3)");
    EXPECT_EQ(restored->recovery_notes,
              (std::vector<std::string>{
                  "Stopped managed gateway service '" + unit + "' before restoring Velmar config.",
                  "Restored managed Velmar runtime directory '" + R() + "'.",
                  "Reapplied managed Velmar CLI access after config restoration.",
                  "Restarted managed gateway service '" + unit + "' after restoring Velmar config.",
              }));
    EXPECT_EQ(sim_state(), "active\n");
    EXPECT_TRUE(backups().empty());
}

TEST_F(RecoveryTest, WrapperCreatedByTheFailedStepIsRemoved) {
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3, 4, 5});
    ASSERT_FALSE(fs::exists(wrapper_path()));
    // Verification writes the wrapper, then fails on the data subdirectories.
    write_file(runtime_root() / "data" / ".tavohub_data", "in the way", 0640);
    auto failure = expect_failure(p, input, S::verify_velmar_install);
    EXPECT_EQ(failure.message, "I/O error: File exists (os error 17)");
    EXPECT_EQ(failure.recovery_notes,
              (std::vector<std::string>{
                  "Restored managed Velmar runtime directory '" + R() + "'.",
                  "Removed managed Velmar CLI wrapper '" + wrapper_path().string() + "'.",
                  "Reapplied managed Velmar CLI access after config restoration.",
              }));
    EXPECT_FALSE(fs::exists(wrapper_path()));
}

TEST_F(RecoveryTest, UnitEnabledButInactiveBeforeIsStoppedAndNotRestarted) {
    auto input = draft();
    Provisioner p = provisioner();
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6});
    write_file(unit_path(), managed_gateway_unit_text(wrapper_path(), runtime_root()), 0644);
    ASSERT_TRUE(p.run_systemctl_command({"enable", unit_name()}, "test enable"));
    // The step starts the unit, then cannot record itself.
    fs::create_directories(setup_root() / "phase3" / "checkpoints.json.tmp");
    auto failure = expect_failure(p, input, S::activate_managed_gateway);
    EXPECT_EQ(failure.message, "I/O error: Is a directory (os error 21)");
    EXPECT_EQ(failure.recovery_notes,
              (std::vector<std::string>{
                  "Stopped managed gateway service 'tavo-velmar-gateway.service' before restoring Velmar config.",
                  "Restored managed Velmar runtime directory '" + R() + "'.",
                  "Reapplied managed Velmar CLI access after config restoration.",
              }));
    EXPECT_FALSE(p.managed_gateway_service_is_active().value());
    EXPECT_TRUE(p.managed_gateway_service_is_enabled().value());
    auto log = calls();
    EXPECT_EQ(std::count(log.begin(), log.end(), "systemctl restart " + unit_name()), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "systemctl daemon-reload"), 1);  // the step's own
}

TEST_F(RecoveryTest, RestoreRemovesANewUnitFileAndEnablesTheUnitAgain) {
    Provisioner p = provisioner();
    run_steps(p, draft(), {0, 1, 2, 3, 4});
    // Before: no unit file, and the unit enabled (the snapshot says so).
    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    ASSERT_FALSE(snapshot->previous_unit_file);
    ASSERT_FALSE(snapshot->was_active);
    snapshot->was_enabled = true;
    // The unit also has a packaged unit file elsewhere, so systemd knows it without the
    // one at the unit path. The failed step wrote that one; the unit is disabled now.
    write_file(tmp / "lib-systemd" / unit_name(), installable_unit, 0644);
    setenv_path("ZQ_SIM_UNIT_PATH", tmp / "lib-systemd");
    write_file(unit_path(), installable_unit, 0644);
    std::size_t calls_before = calls().size();

    auto notes = p.restore_managed_runtime_snapshot(*snapshot);
    ASSERT_TRUE(notes) << notes.error().error.display();
    const std::string unit = "tavo-velmar-gateway.service";
    // The file goes and systemd reloads first; only then is the unit enabled, so that its
    // link points at the packaged file that remains, not at the one just removed.
    EXPECT_EQ(*notes, (std::vector<std::string>{
                          "Restored managed Velmar runtime directory '" + R() + "'.",
                          "Removed managed gateway unit file '" + unit_path().string() + "'.",
                          "Reloaded systemd after restoring the managed gateway unit.",
                          "Re-enabled managed gateway service '" + unit + "'.",
                      }));
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_TRUE(p.managed_gateway_service_is_enabled().value());
    EXPECT_EQ(wants_links(), std::vector<std::string>{"multi-user.target.wants/" + unit});
    const fs::path link = unit_path().parent_path() / "multi-user.target.wants" / unit;
    EXPECT_EQ(fs::read_symlink(link), tmp / "lib-systemd" / unit);
    EXPECT_TRUE(fs::is_regular_file(link)) << "the link dangles";
    EXPECT_TRUE(backups().empty());
    auto all = calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(calls_before), all.end()),
              (std::vector<std::string>{"systemctl is-active " + unit, "systemctl daemon-reload",
                                        "systemctl is-enabled " + unit, "systemctl enable " + unit,
                                        "systemctl is-enabled " + unit}));
}

// A gateway that exits at every start, on a first install: between the attempts systemd
// answers "activating" and would start it again. The restore stops it, disables it while
// its unit file still exists, and only then removes the file, so no enable link is left
// and the unit ends inactive, not failed.
TEST_F(RecoveryTest, FirstInstallWhoseGatewayExitsAtEveryStartEndsStoppedDisabledAndWithoutItsLink) {
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6});
    sim_mode("gateway-exit", "1");
    sim_mode("restart-sec", "60");  // the next attempt stays pending for the whole test
    std::size_t calls_before = calls().size();
    auto failure = expect_failure(p, input, S::activate_managed_gateway);

    const std::string unit = unit_name();
    EXPECT_EQ(failure.recovery_notes,
              (std::vector<std::string>{
                  "Stopped managed gateway service '" + unit + "' before restoring Velmar config.",
                  "Restored managed Velmar runtime directory '" + R() + "'.",
                  "Reapplied managed Velmar CLI access after config restoration.",
                  "Disabled managed gateway service '" + unit + "' to match the previous runtime state.",
                  "Removed managed gateway unit file '" + unit_path().string() + "'.",
                  "Reloaded systemd after restoring the managed gateway unit.",
              }));
    auto all = calls();
    std::vector<std::string> gateway;
    for (auto it = all.begin() + static_cast<long>(calls_before); it != all.end(); ++it) {
        if (it->rfind("systemctl ", 0) == 0 && it->rfind("systemctl status", 0) != 0) gateway.push_back(*it);
    }
    // The restore's own calls, after the step's enable, restart and probes.
    auto stop = std::find(gateway.begin(), gateway.end(), "systemctl stop " + unit);
    ASSERT_NE(stop, gateway.end());
    EXPECT_EQ(*(stop - 1), "systemctl is-active " + unit);
    EXPECT_EQ(std::vector<std::string>(stop + 1, gateway.end()),
              (std::vector<std::string>{"systemctl is-enabled " + unit, "systemctl disable " + unit,
                                        "systemctl daemon-reload"}));
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_EQ(wants_links(), std::vector<std::string>{});
    EXPECT_EQ(sim_state(), "inactive\n");
    EXPECT_TRUE(backups().empty());
}

// The same gateway after an earlier install that ran: it is stopped before the tree is put
// back, its unit file and enable link stay, and the restart the restore owes it fails.
TEST_F(RecoveryTest, AfterAnEarlierInstallAGatewayThatExitsAtEveryStartIsStoppedBeforeTheTreeIsPutBack) {
    install_all(draft());
    if (HasFatalFailure()) return;
    auto changed = draft("hall-pi");
    Provisioner p = provisioner();
    run_steps(p, changed, {0, 1, 2, 3, 4, 5, 6});
    const std::string unit_before = read_file(unit_path());
    sim_mode("gateway-exit", "1");
    sim_mode("restart-sec", "60");
    auto failure = expect_failure(p, changed, S::activate_managed_gateway);

    const std::string unit = unit_name();
    const std::string wait = "Managed Velmar gateway service '" + unit + "' did not report active after restart.";
    ASSERT_EQ(failure.recovery_notes.size(), 4u) << failure.message;
    EXPECT_EQ(failure.recovery_notes[0], "Stopped managed gateway service '" + unit + "' before restoring Velmar config.");
    EXPECT_EQ(failure.recovery_notes[1], "Restored managed Velmar runtime directory '" + R() + "'.");
    EXPECT_EQ(failure.recovery_notes[2], "Reapplied managed Velmar CLI access after config restoration.");
    EXPECT_EQ(failure.recovery_notes[3].rfind("Cleanup failed while restoring the managed Velmar runtime: " + wait, 0),
              0u)
        << failure.recovery_notes[3];
    EXPECT_EQ(read_file(unit_path()), unit_before);
    EXPECT_EQ(wants_links(), std::vector<std::string>{"multi-user.target.wants/" + unit});
    EXPECT_TRUE(p.managed_gateway_service_is_enabled().value());
}

TEST_F(RecoveryTest, RequiredCleanupCommandsFailWithTheirLabels) {
    const std::string sim = (sim_dir / "bin" / "systemctl").string();
    const std::string unit = "tavo-velmar-gateway.service";
    struct Case {
        const char* rule;
        std::string label, command;
    } cases[] = {
        {"systemctl:stop=1", "systemctl stop for managed Velmar gateway cleanup", "stop " + unit},
        {"systemctl:daemon-reload=1", "systemctl daemon-reload for managed Velmar gateway cleanup", "daemon-reload"},
        {"systemctl:enable=1", "systemctl enable for managed Velmar gateway cleanup", "enable " + unit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Provisioner p = provisioner();
        ManagedRuntimeRecoverySnapshot snapshot;  // no runtime root, wrapper or unit file before
        snapshot.was_enabled = true;
        // Now the unit has a unit file that was not there before, is disabled, and either
        // runs (a unit file without ExecStart: the stand-in only records the state) or is
        // stopped. The file comes first: systemd refuses both for a unit it cannot find.
        write_file(unit_path(), installable_unit, 0644);
        ASSERT_TRUE(p.run_systemctl_command({"disable", unit}, "test disable"));
        if (c.command == "stop " + unit) {
            ASSERT_TRUE(p.run_systemctl_command({"start", unit}, "test start"));
        } else {
            ASSERT_TRUE(p.run_systemctl_command({"stop", unit}, "test stop"));
        }
        ::setenv("ZQ_SIM_FAIL", c.rule, 1);
        auto restored = p.restore_managed_runtime_snapshot(snapshot);
        ::unsetenv("ZQ_SIM_FAIL");
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().error.display(), c.label + " command failed: " + sim + " " + c.command +
                                                        " (exit code 1): sim: forced failure of systemctl " +
                                                        c.command);
        ::unlink(unit_path().c_str());
    }
}

TEST_F(RecoveryTest, BackupNamesCountNanoseconds) {
    std::string name = runtime_backup_name();
    ASSERT_EQ(name.rfind("runtime-root-", 0), 0u);
    std::string digits = name.substr(13);
    EXPECT_GE(digits.size(), 19u);
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace
}  // namespace zq::provisioner
