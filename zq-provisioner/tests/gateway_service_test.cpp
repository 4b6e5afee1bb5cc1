/*
 * Tests the managed gateway service: the unit text from managed_gateway_unit_text, the activation
 * that writes the unit file and drives systemctl, the wait that probes is-active and the main
 * process id, and the active, enabled and runs-or-restarts queries. GatewayServiceTest builds on
 * SimProvisionerTest, whose simulated commands are listed by calls() and whose requested pauses
 * land in sleeps instead of blocking. script_is_active installs a shell systemctl that still logs
 * each call through the simulated one but answers is-active and show from per-counter answer
 * files, and answered reads back how many answers each counter served. Tests set their environment
 * variables and scripts before calling provisioner().
 */
#include "zq-provisioner/detail/gateway_service.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "sim_setup.hpp"

namespace zq::provisioner {
namespace {

// Splits on '\n' with getline, so a trailing newline adds no empty last element: the 35-line
// template gives exactly 35 entries, counted from "[Unit]" at index 0.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ExecStart is the binary followed by " gateway run --replace", WorkingDirectory is the runtime
// root plus "/velmar-agent", and ReadWritePaths is the runtime root itself.
TEST(ManagedGatewayUnitText, ExactTemplateWithDefaultPaths) {
    std::string text = managed_gateway_unit_text("/usr/local/bin/velmar", "/var/lib/tavo-velmar/setup/runtime/velmar");
    // Comparing the whole string pins every directive, their order, the blank separator lines and
    // the final newline.
    EXPECT_EQ(text,
              "[Unit]\n"
              "Description=tavohub Velmar Managed Gateway\n"
              "After=network-online.target\n"
              "Wants=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "User=root\n"
              "Group=root\n"
              "ExecStart=/usr/local/bin/velmar gateway run --replace\n"
              "WorkingDirectory=/var/lib/tavo-velmar/setup/runtime/velmar/velmar-agent\n"
              "Environment=\"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"
              "Environment=\"VELMAR_MANAGED=1\"\n"
              "Restart=always\n"
              "RestartSec=5\n"
              "TimeoutStopSec=210\n"
              "KillMode=mixed\n"
              "KillSignal=SIGTERM\n"
              "NoNewPrivileges=true\n"
              "ProtectSystem=strict\n"
              "ProtectHome=true\n"
              "ProtectControlGroups=true\n"
              "ProtectKernelTunables=true\n"
              "ProtectKernelModules=true\n"
              "PrivateTmp=true\n"
              "RestrictSUIDSGID=true\n"
              "LockPersonality=true\n"
              "RestrictRealtime=true\n"
              "SystemCallArchitectures=native\n"
              "ReadWritePaths=/var/lib/tavo-velmar/setup/runtime/velmar\n"
              "StandardOutput=journal\n"
              "StandardError=journal\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    auto lines = lines_of(text);
    // Asserted rather than expected so that the indexing on the next line cannot run past the end.
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines[9], "ExecStart=/usr/local/bin/velmar gateway run --replace");
}

TEST(ManagedGatewayUnitText, PathsAreInsertedUnquotedInDisplayForm) {
    // The explicit length 7 covers the path's seven bytes, the last of which is 0xFF and is not
    // valid UTF-8 on its own.
    auto lines = lines_of(managed_gateway_unit_text("/opt/my bin/velmar", std::string("/srv/r\xff", 7)));
    // The space in the binary path is kept as is, with no quoting added around ExecStart.
    EXPECT_EQ(lines[9], "ExecStart=/opt/my bin/velmar gateway run --replace");
    // The invalid byte comes out as the UTF-8 replacement character, in WorkingDirectory here and
    // in ReadWritePaths at index 29.
    EXPECT_EQ(lines[10], "WorkingDirectory=/srv/r\xEF\xBF\xBD/velmar-agent");
    EXPECT_EQ(lines[29], "ReadWritePaths=/srv/r\xEF\xBF\xBD");
}

using namespace testing;

class GatewayServiceTest : public SimProvisionerTest {
protected:
    void SetUp() override {
        SimProvisionerTest::SetUp();
        // The stand-in runs the unit's ExecStart, the wrapper, in the runtime's install
        // directory; here it only has to stay up.
        write_file(wrapper_path(), "#!/bin/sh\nexec sleep 600\n", 0755);
        // The unit's WorkingDirectory is runtime_root()/velmar-agent, so that directory has to
        // exist before the service starts.
        fs::create_directories(runtime_root() / "velmar-agent");
    }

    // The same root that the activation test passes as the second argument of
    // managed_gateway_unit_text.
    fs::path runtime_root() const { return setup_root() / "runtime" / "velmar"; }

    // A systemctl that logs through the stand-in but answers is-active, and the main process
    // query, from scripts of answers, one a line, the last repeated. is-active exits 0 only
    // for "active"; a show answer "exit 1" prints nothing and exits 1.
    void script_is_active(const std::vector<std::string>& answers,
                          const std::vector<std::string>& main_pids = {"MainPID=4321"}) {
        // Each query has its own counter, "count" for is-active and "count-show" for show, so the
        // two answer lists advance independently of each other.
        write_answers("count", answers);
        // The default list is a single MainPID line repeated forever, so the main process looks
        // unchanged from one probe to the next.
        write_answers("count-show", main_pids);
        fs::path fake = tmp / "fake-bin" / "systemctl";
        // answer() runs the simulated systemctl with ZQ_SIM_FAIL overridden, so the call is logged
        // but never forced to fail. It then bumps the counter file and takes that line of the
        // answers, or the last line once the list runs out. The unquoted echo in the is-active
        // branch trims the answer's whitespace before it is compared. Every other subcommand is
        // exec'd straight into the simulated systemctl.
        write_file(fake,
                   "#!/bin/sh\n"
                   "sim='" + (sim_dir / "bin" / "systemctl").string() + "'\n"
                   "answer() {\n"
                   "  ZQ_SIM_FAIL='systemctl=0' \"$sim\" \"$@\" 2>/dev/null\n"
                   "  n=$(cat \"$count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$count\"\n"
                   "  a=$(sed -n \"${n}p\" \"$count.answers\")\n"
                   "  [ -n \"$a\" ] || a=$(tail -n 1 \"$count.answers\")\n"
                   "}\n"
                   "case \"$1\" in\n"
                   "  is-active) count='" + (tmp / "count").string() + "'; answer \"$@\"\n"
                   "    printf '%s\\n' \"$a\"; [ \"$(echo $a)\" = active ] && exit 0; exit 3 ;;\n"
                   "  show) count='" + (tmp / "count-show").string() + "'; answer \"$@\"\n"
                   "    [ \"$a\" = 'exit 1' ] && exit 1; printf '%s\\n' \"$a\"; exit 0 ;;\n"
                   "esac\n"
                   "exec \"$sim\" \"$@\"\n",
                   0755);
        // Points the provisioner's systemctl variable at the script.
        setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", fake);
    }

    void write_answers(const std::string& counter, const std::vector<std::string>& answers) {
        std::string list;
        for (const auto& a : answers) list += a + "\n";
        write_file(tmp / (counter + ".answers"), list);
        ::unlink((tmp / counter).c_str());
    }

    // A counter file that does not exist leaves n at 0, so a query that was never asked reads as
    // zero answers.
    int answered(const std::string& counter) const {
        std::ifstream in(tmp / counter);
        int n = 0;
        in >> n;
        return n;
    }

    // Keeps only entries that begin with "systemctl " and strips those 10 characters, so
    // "systemctl daemon-reload" becomes "daemon-reload". Scripted is-active and show calls appear
    // here too, because answer() logs them through the simulated binary.
    std::vector<std::string> systemctl_calls() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            if (c.rfind("systemctl ", 0) == 0) out.push_back(c.substr(10));
        }
        return out;
    }
};

// Runs with the unscripted simulated systemctl, whose is-active reports active with a steady main
// process, so the wait passes at its second probe.
TEST_F(GatewayServiceTest, ActivationWritesTheUnitAndStartsTheService) {
    Provisioner p = provisioner();
    auto activated = p.activate_managed_gateway();
    ASSERT_TRUE(activated) << activated.error().display();
    EXPECT_EQ(read_file(unit_path()), managed_gateway_unit_text(wrapper_path(), runtime_root()));
    EXPECT_EQ(mode_of(unit_path()), 0644u);
    // No leftover ".tmp" sibling may remain next to the finished unit file.
    EXPECT_FALSE(fs::exists(unit_path().string() + ".tmp"));
    const std::string unit = "tavo-velmar-gateway.service";
    // Active, and still active with the same main process one probe interval later.
    const std::string main_pid = "show --property=MainPID " + unit;
    // Reset, enable and restart follow the reload, and then come two is-active and MainPID pairs:
    // the first "active" is only accepted after the second pair agrees.
    EXPECT_EQ(systemctl_calls(),
              (std::vector<std::string>{"daemon-reload", "reset-failed " + unit, "enable " + unit, "restart " + unit,
                                        "is-active " + unit, main_pid, "is-active " + unit, main_pid}));
    // Exactly one 500 ms pause, the one between those two probe pairs.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
    EXPECT_TRUE(p.managed_gateway_service_is_enabled().value());
}

TEST_F(GatewayServiceTest, AccessIsStabilisedAfterTheGatewayStarts) {
    // An existing system group serves as the CLI group; nothing in /etc is changed.
    ::setenv("TAVO_VELMAR_CLI_GROUP", "users", 1);
    fs::remove(wrapper_path());
    Provisioner p = provisioner();
    run_steps(p, draft(), {0, 1, 2, 3, 4, 5, 6});
    fs::path binary = runtime_root() / ".local" / "bin" / "velmar";
    ::chmod(binary.c_str(), 0700);  // as a gateway rewriting its files might leave it
    // Cleared so that only the pauses made by activation are compared below.
    sleeps.clear();
    auto activated = p.activate_managed_gateway();
    ASSERT_TRUE(activated) << activated.error().display();
    // The wait's one interval that confirms "active", then three matching passes in a row,
    // 250 ms apart.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                               std::chrono::milliseconds(250),
                                                               std::chrono::milliseconds(250)}));
    struct stat st {};
    ASSERT_EQ(::stat(binary.c_str(), &st), 0);
    // The 07777 mask drops the file-type bits, keeping the permission bits and the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, 100u);
    ASSERT_EQ(::stat((runtime_root() / "data" / ".env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, 100u);
}

TEST_F(GatewayServiceTest, ServiceNameComesFromTheEnvironment) {
    ::setenv("TAVO_VELMAR_GATEWAY_SERVICE_NAME", "  velmar-gw  ", 1);
    Provisioner p = provisioner();
    auto activated = p.activate_managed_gateway();
    ASSERT_TRUE(activated) << activated.error().display();
    EXPECT_EQ(systemctl_calls().back(), "show --property=MainPID velmar-gw.service");
    EXPECT_TRUE(fs::exists(unit_path()));  // the unit path variable wins over the name
}

// Probe 1 "activating" and probe 2 "inactive" each lead to one pause. Probe 3 "active" queries the
// PID and pauses. Probe 4 repeats "active" with the same PID and passes. That gives 3 pauses, 4
// is-active answers and 2 PID queries.
TEST_F(GatewayServiceTest, ThirdProbeActiveAndTheFourthConfirmingPassesAfterThreeWaits) {
    script_is_active({"activating", "inactive", "active"});
    Provisioner p = provisioner();
    ASSERT_TRUE(p.wait_for_managed_gateway_active());
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(500)));
    EXPECT_EQ(read_file(tmp / "count"), "4\n");
    EXPECT_EQ(answered("count-show"), 2);
}

// An "active" answer counts only when the next probe, one interval later, finds the service
// active with the same main process; ten probes at most.
TEST_F(GatewayServiceTest, ActiveMustHoldWithTheSameMainProcessForOneInterval) {
    // probes and pid_queries are the counts the two answer counters must reach. A PID is only
    // queried after an "active" answer.
    struct Case {
        const char* name;
        std::vector<std::string> is_active, main_pids;
        bool passes;
        int probes, pid_queries;
    } cases[] = {
        {"stays active with the same process", {"active"}, {"MainPID=1234"}, true, 2, 2},
        {"active, then gone and restarting", {"active", "activating"}, {"MainPID=1234"}, false, 10, 1},
        {"active, then failed", {"active", "failed"}, {"MainPID=1234"}, false, 10, 1},
        {"a new process at every probe",
         {"active"},
         {"MainPID=11", "MainPID=12", "MainPID=13", "MainPID=14", "MainPID=15", "MainPID=16", "MainPID=17",
          "MainPID=18", "MainPID=19", "MainPID=20"},
         false, 10, 10},
        {"the process changed once, then held", {"active"}, {"MainPID=100", "MainPID=200"}, true, 3, 3},
        {"no main process", {"active"}, {"MainPID=0"}, false, 10, 10},
        {"the query fails", {"active"}, {"exit 1"}, false, 10, 10},
        {"not the property's answer", {"active"}, {"1234"}, false, 10, 10},
        {"gone between two active answers", {"active", "activating", "active"}, {"MainPID=7", "MainPID=9"}, true, 4, 3},
        {"active only at the tenth probe",
         {"inactive", "inactive", "inactive", "inactive", "inactive", "inactive", "inactive", "inactive", "inactive",
          "active"},
         {"MainPID=1234"},
         false, 10, 1},
    };
    // Traces: with PIDs 11 to 20, every probe is active but no two PIDs match, so all ten fail.
    // With PIDs 100 then 200, the third probe repeats 200 and passes. In "gone between", probe 3's
    // "active" is not a confirmation because probe 2 was not active, and probe 4 confirms PID 9.
    // "MainPID=0", a failing query and a bare number never count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rescripting resets both counters, so each case counts from zero.
        script_is_active(c.is_active, c.main_pids);
        sleeps.clear();
        Provisioner p = provisioner();
        auto waited = p.wait_for_managed_gateway_active();
        EXPECT_EQ(static_cast<bool>(waited), c.passes);
        EXPECT_EQ(answered("count"), c.probes);
        EXPECT_EQ(answered("count-show"), c.pid_queries);
        // A probe that does not pass is followed by one wait, the tenth included.
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.passes ? c.probes - 1 : 10,
                                                                 std::chrono::milliseconds(500)));
        // A failed wait ends with a status call, and the message starts with the unit name and the
        // captured stdout.
        if (!waited) {
            EXPECT_EQ(waited.error().display().rfind("Managed Velmar gateway service 'tavo-velmar-gateway.service' did "
                                                     "not report active after restart. stdout: ",
                                                     0),
                      0u)
                << waited.error().display();
            EXPECT_EQ(systemctl_calls().back(), "status --no-pager --full tavo-velmar-gateway.service");
        }
    }
}

TEST_F(GatewayServiceTest, MainProcessQueryThatCannotStartFailsTheWait) {
    // A systemctl that answers "active" and then is gone, as when it is removed mid-way.
    fs::path fake = tmp / "fake-bin" / "systemctl";
    // The script answers "active" to is-active and deletes itself, so the following show query
    // cannot start at all.
    write_file(fake, "#!/bin/sh\n[ \"$1\" = is-active ] && { echo active; rm -f \"$0\"; exit 0; }\nexit 1\n", 0755);
    setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", fake);
    Provisioner p = provisioner();
    auto waited = p.wait_for_managed_gateway_active();
    ASSERT_FALSE(waited);
    // A show that cannot start ends the wait at once with the I/O error and no pause, instead of
    // counting as a failed probe.
    EXPECT_EQ(waited.error().display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(GatewayServiceTest, ActiveAnswerIsTrimmedAndOtherAnswersDoNotPass) {
    struct Case {
        std::string answer;
        bool active;
    } cases[] = {{"active", true}, {"  active  ", true}, {"activating", false}, {"ACTIVE", false}, {"", false}};
    for (const auto& c : cases) {
        script_is_active({c.answer});
        ::unlink((tmp / "count").c_str());
        Provisioner p = provisioner();
        EXPECT_EQ(p.managed_gateway_service_is_active().value(), c.active) << "'" << c.answer << "'";
    }
}

// The restore stops a unit that runs or that systemd will start again by itself: between
// the attempts of Restart=always it answers "activating" and exits 3.
TEST_F(GatewayServiceTest, RunsOrRestartsCoversEveryStateInWhichTheUnitWillRun) {
    struct Case {
        std::string answer;
        bool runs;
    } cases[] = {{"active", true},    {"activating", true}, {"deactivating", true}, {"  reloading  ", true},
                 {"inactive", false}, {"failed", false},    {"maintenance", false}, {"", false}};
    for (const auto& c : cases) {
        script_is_active({c.answer});
        Provisioner p = provisioner();
        EXPECT_EQ(managed_gateway_service_runs_or_restarts(p).value(), c.runs) << "'" << c.answer << "'";
    }
    // A systemctl that cannot start yields an error, which EXPECT_FALSE sees as the expected
    // holding no value, rather than false.
    setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", tmp / "no-systemctl");
    EXPECT_FALSE(managed_gateway_service_runs_or_restarts(provisioner()));
}

TEST_F(GatewayServiceTest, NeverActiveGivesTenProbesAndTheRedactedStatus) {
    // Step 10 has written the unit: systemd has a status to show.
    write_file(unit_path(), managed_gateway_unit_text(wrapper_path(), runtime_root()), 0644);
    // Every probe fails, so all ten probes run, each followed by a pause, before status is
    // captured.
    script_is_active({"failed"});
    Provisioner p = provisioner();
    auto waited = p.wait_for_managed_gateway_active();
    ASSERT_FALSE(waited);
    // The stand-in's status names the unit file path, which holds no secret-like word; an
    // inactive unit's mark is systemd's hollow circle.
    std::string message = waited.error().display();
    EXPECT_EQ(message.rfind("Managed Velmar gateway service 'tavo-velmar-gateway.service' did not report active "
                            "after restart. stdout: \u25cb tavo-velmar-gateway.service",
                            0),
              0u)
        << message;
    // The captured stderr follows the stdout in the message.
    EXPECT_NE(message.find(" stderr: "), std::string::npos);
    EXPECT_EQ(read_file(tmp / "count"), "10\n");
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
    EXPECT_EQ(systemctl_calls().back(), "status --no-pager --full tavo-velmar-gateway.service");
}

TEST_F(GatewayServiceTest, StatusTextWithSecretsIsRedacted) {
    fs::path fake = tmp / "fake-bin" / "systemctl";
    // The script prints secret-like text on both streams. Other subcommands fall through the case
    // and the script exits 0.
    write_file(fake,
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  is-active) echo failed; exit 3 ;;\n"
               "  status) echo 'Environment=TELEGRAM_BOT_TOKEN=123:abc'; echo 'password=hunter2' >&2; exit 3 ;;\n"
               "esac\n",
               0755);
    setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", fake);
    Provisioner p = provisioner();
    auto waited = p.wait_for_managed_gateway_active();
    ASSERT_FALSE(waited);
    // Each stream that holds secret-like text is replaced by "<redacted>" as a whole.
    EXPECT_EQ(waited.error().display(),
              "Managed Velmar gateway service 'tavo-velmar-gateway.service' did not report active after restart. "
              "stdout: <redacted> stderr: <redacted>");
}

// A ZQ_SIM_FAIL rule "systemctl:<subcommand>=<code>" makes the simulated systemctl fail that
// subcommand with that exit code and a "sim: forced failure" message on stderr. The error then
// names the step, the full command, the exit code and that stderr.
TEST_F(GatewayServiceTest, RequiredCommandFailuresStopTheSequence) {
    std::string sim = (sim_dir / "bin" / "systemctl").string();
    const std::string unit = "tavo-velmar-gateway.service";
    struct Case {
        std::string rule, message, last_call;
    } cases[] = {
        {"systemctl:daemon-reload=1",
         "systemctl daemon-reload for managed Velmar gateway command failed: " + sim +
             " daemon-reload (exit code 1): sim: forced failure of systemctl daemon-reload",
         "daemon-reload"},
        {"systemctl:enable=1",
         "systemctl enable for managed Velmar gateway command failed: " + sim + " enable " + unit +
             " (exit code 1): sim: forced failure of systemctl enable " + unit,
         "enable " + unit},
        {"systemctl:restart=5",
         "systemctl restart for managed Velmar gateway command failed: " + sim + " restart " + unit +
             " (exit code 5): sim: forced failure of systemctl restart " + unit,
         "restart " + unit},
    };
    // The call log is deleted for each case, so back() is the call that failed: nothing runs after
    // a failed required step.
    for (const auto& c : cases) {
        ::unlink((tmp / "sim" / "calls.log").c_str());
        ::setenv("ZQ_SIM_FAIL", c.rule.c_str(), 1);
        Provisioner p = provisioner();
        auto result = p.activate_managed_gateway();
        ASSERT_FALSE(result) << c.rule;
        EXPECT_EQ(result.error().display(), c.message);
        EXPECT_EQ(systemctl_calls().back(), c.last_call);
    }
}

// A failing reset-failed is tolerated, and the sequence goes on to enable and restart.
TEST_F(GatewayServiceTest, ResetFailedFailureIsIgnored) {
    ::setenv("ZQ_SIM_FAIL", "systemctl:reset-failed=1", 1);
    Provisioner p = provisioner();
    auto activated = p.activate_managed_gateway();
    EXPECT_TRUE(activated) << activated.error().display();
}

TEST_F(GatewayServiceTest, UnitFileWriteErrorRunsNoSystemctl) {
    // A regular file sits at tmp/systemd, so the unit file cannot be written there, and the I/O
    // error comes back before any systemctl runs.
    write_file(tmp / "systemd", "not a directory");
    Provisioner p = provisioner();
    auto result = p.activate_managed_gateway();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_io());
    EXPECT_TRUE(systemctl_calls().empty());
}

// With the simulated systemctl, both queries answer false rather than failing. Only a binary that
// cannot start turns them into errors.
TEST_F(GatewayServiceTest, QueriesFailOnlyWhenSystemctlCannotStart) {
    Provisioner p = provisioner();
    EXPECT_FALSE(p.managed_gateway_service_is_active().value());
    EXPECT_FALSE(p.managed_gateway_service_is_enabled().value());
    setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", tmp / "missing");
    Provisioner broken = provisioner();
    auto active = broken.managed_gateway_service_is_active();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_FALSE(broken.managed_gateway_service_is_enabled());
}

}  // namespace
}  // namespace zq::provisioner
