#include "zq-provisioner/command.hpp"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/secret_leaks.hpp"
#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_script;

CommandResult run_shell(const std::string& line, const EnvOverrides& env = {}) {
    auto result = execute_command(CommandSpec::shell("test", line), env);
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    return result ? *result : CommandResult{};
}

TEST(CommandSpec, ShellAndDirectForms) {
    auto shell = CommandSpec::shell("configured installer command", "echo hi && exit 3");
    EXPECT_EQ(shell.program, "/bin/sh");
    EXPECT_EQ(shell.args, (std::vector<std::string>{"-lc", "echo hi && exit 3"}));
    EXPECT_EQ(shell.display, "echo hi && exit 3");
    EXPECT_EQ(shell.label, "configured installer command");

    auto direct = CommandSpec::direct("configured systemctl binary", "systemctl",
                                      {"is-active", "tavo-velmar-gateway.service"});
    EXPECT_EQ(direct.program, "systemctl");
    EXPECT_EQ(direct.display, "systemctl is-active tavo-velmar-gateway.service");
    EXPECT_EQ(CommandSpec::direct("x", "/opt/velmar", {}).display, "/opt/velmar");
    // Arguments are not quoted in the display.
    EXPECT_EQ(CommandSpec::direct("x", "velmar", {"config", "set", "a b", ""}).display, "velmar config set a b ");
    EXPECT_EQ(CommandSpec::direct("x", "velmar", {"config", "set", "KEY", "secret"})
                  .with_display("velmar config set KEY")
                  .display,
              "velmar config set KEY");
}

TEST(CommandResult, ExitCodesAndExcerpts) {
    auto r = run_shell("exit 3");
    EXPECT_EQ(r.status, "exit code 3");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stdout_excerpt, "");
    EXPECT_EQ(r.stderr_excerpt, "");

    r = run_shell("printf '  out  \\n'; printf ' err\\n' >&2");
    EXPECT_EQ(r.status, "exit code 0");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.stdout_excerpt, "out");
    EXPECT_EQ(r.stderr_excerpt, "err");

    r = run_shell("printf ' \\t\\n\\r\\n'");
    EXPECT_EQ(r.stdout_excerpt, "");
}

TEST(TruncateOutput, CutsAt240CharactersNotBytes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"  \n\t ", ""},
        {std::string(240, 'a'), std::string(240, 'a')},
        {"  " + std::string(240, 'a') + "\n", std::string(240, 'a')},
        {std::string(241, 'a'), std::string(240, 'a') + "..."},
        // 239 ASCII then a two-byte and a three-byte character: the cut keeps whole characters.
        {std::string(239, 'a') + "\xc3\xa9" + "\xe2\x82\xac", std::string(239, 'a') + "\xc3\xa9" + "..."},
        {std::string(240, 'a') + "\xe2\x82\xac", std::string(240, 'a') + "..."},
        // Unicode white space (no-break space, line separator) is trimmed too.
        {"\u00a0x\u2028", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_output(c.in), c.out) << c.in.size();
    EXPECT_EQ(zq::text::count_chars(truncate_output(std::string(300, 'x'))), 243u);
}

TEST(CommandResult, LongAndMultibyteOutputFromAChild) {
    // 300 euro signs (3 bytes each): cut after 240 characters, i.e. 720 bytes.
    auto r = run_shell("i=0; while [ $i -lt 300 ]; do printf '\\342\\202\\254'; i=$((i+1)); done");
    std::string euros;
    for (int i = 0; i < 240; ++i) euros += "\xe2\x82\xac";
    EXPECT_EQ(r.stdout_excerpt, euros + "...");

    // Invalid bytes become U+FFFD.
    r = run_shell("printf 'a\\377b' >&2");
    EXPECT_EQ(r.stderr_excerpt, "a\xef\xbf\xbd" "b");
}

TEST(CommandResult, MebibyteOnBothStreamsDoesNotDeadlock) {
    auto r = run_shell("head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2; echo; exit 0");
    EXPECT_TRUE(r.success);
    // One line of a MiB and more: the cap cuts it, and with no secret to hold back its
    // head is the excerpt.
    EXPECT_EQ(r.stdout_excerpt, std::string(240, 'o') + "...");
    EXPECT_EQ(r.stderr_excerpt, std::string(240, 'e') + "...");
    // Interleaved writes to both streams at once.
    r = run_shell("(head -c 1048576 /dev/zero | tr '\\0' e >&2) & head -c 1048576 /dev/zero | tr '\\0' o; wait");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.stderr_excerpt, std::string(240, 'e') + "...");
}

TEST(CommandResult, ProgramThatCannotBeStarted) {
    TempDir dir;
    auto missing = execute_command(CommandSpec::direct("x", dir / "no-such-program", {}), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");

    testing::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
    auto denied = execute_command(CommandSpec::direct("x", dir / "not-executable", {}), {});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(), "I/O error: Permission denied (os error 13)");

    auto by_name = execute_command(CommandSpec::direct("x", "zq-no-such-program-anywhere", {}), {});
    ASSERT_FALSE(by_name);
    EXPECT_TRUE(by_name.error().is_not_found());
}

TEST(CommandResult, ExitBySignal) {
    struct Case {
        const char* line;
        const char* status;
    } cases[] = {
        {"kill -9 $$", "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", "signal: 15 (SIGTERM)"},
        {"kill -USR1 $$", "signal: 10 (SIGUSR1)"},
    };
    for (const auto& c : cases) {
        auto r = run_shell(c.line);
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_FALSE(r.success);
    }
    EXPECT_EQ(wait_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(wait_status_text(40), "signal: 40");
    EXPECT_EQ(wait_status_text(2 << 8), "exit code 2");
}

TEST(CommandResult, ChildGetsEmptyStdinDefaultSigpipeAndCleanMask) {
    // stdin is at its end at once.
    auto r = run_shell("cat; echo done");
    EXPECT_EQ(r.stdout_excerpt, "done");

    // A daemon that ignores SIGPIPE and blocks signals does not pass that on.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto status = execute_command(CommandSpec::direct("x", "/bin/grep", {"-E", "^(SigIgn|SigBlk)", "/proc/self/status"}), {});
    ASSERT_TRUE(status);
    auto mask_of = [&](std::string_view name) {
        auto at = status->stdout_excerpt.find(name);
        return std::stoull(status->stdout_excerpt.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigBlk"), 0u);
    EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
    r = run_shell("yes | head -c 10 >/dev/null; echo ${PIPESTATUS:-ok}");
    EXPECT_TRUE(r.success);

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(CommandResult, InheritedDescriptorsAreClosed) {
    TempDir dir;
    testing::write_file(dir / "f", "x");
    int leaked = ::open((dir / "f").c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    auto r = run_shell("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    ::close(leaked);
    // 0, 1, 2 and the descriptor ls itself opens for the listing.
    EXPECT_EQ(r.stdout_excerpt, "0 1 2 3");
}

TEST(CommandResult, WorksWithAClosedStandardDescriptor) {
    // A daemon started without stdin: the pipes must not land on descriptor 0.
    int saved = ::dup(STDIN_FILENO);
    ::close(STDIN_FILENO);
    auto r = execute_command(CommandSpec::shell("x", "cat; echo out; echo err >&2"), {});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_excerpt, "out");
    EXPECT_EQ(r->stderr_excerpt, "err");
}

TEST(CommandResult, EnvironmentOverrides) {
    ScopedEnv inherited("ZQ_TEST_INHERITED", "from-daemon");
    ScopedEnv replaced("ZQ_TEST_REPLACED", "old");
    auto r = run_shell("echo \"$ZQ_TEST_INHERITED $ZQ_TEST_REPLACED $ZQ_TEST_ADDED\"",
                       {{"ZQ_TEST_REPLACED", "new"}, {"ZQ_TEST_ADDED", "added"}});
    EXPECT_EQ(r.stdout_excerpt, "from-daemon new added");

    // A PATH override reaches the child only.
    std::string before = std::getenv("PATH");
    auto path = execute_command(CommandSpec::direct("x", "/usr/bin/printenv", {"PATH"}), {{"PATH", "/zq/override"}});
    ASSERT_TRUE(path);
    EXPECT_EQ(path->stdout_excerpt, "/zq/override");
    EXPECT_EQ(std::string(std::getenv("PATH")), before);

    auto nul = execute_command(CommandSpec::direct("x", "/bin/true", {std::string("a\0b", 3)}), {});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "I/O error: nul byte found in provided data");
}

TEST(CommandFailedError, Texts) {
    CommandResult r{"exit code 1", "", "", false};
    EXPECT_EQ(command_failed_error("systemctl enable for managed Velmar gateway",
                                   "systemctl enable tavo-velmar-gateway.service", r),
              "systemctl enable for managed Velmar gateway command failed: systemctl enable "
              "tavo-velmar-gateway.service (exit code 1)");
    r.stderr_excerpt = "Failed to enable unit";
    EXPECT_EQ(command_failed_error("systemctl enable for managed Velmar gateway",
                                   "systemctl enable tavo-velmar-gateway.service", r),
              "systemctl enable for managed Velmar gateway command failed: systemctl enable "
              "tavo-velmar-gateway.service (exit code 1): Failed to enable unit");
}

class SystemctlTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path fake = dir / "bin" / "systemctl";
    fs::path log = dir / "systemctl.log";

    Provisioner provisioner() {
        ProvisionerConfig config;
        config.systemctl_bin = fake.string();
        return Provisioner(ProvisionerPaths(dir / "setup" / "phase3"), config);
    }
    void fake_exits(int code, const std::string& err = "") {
        write_script(fake, "echo \"$*\" >> '" + log.string() + "'\n" + (err.empty() ? "" : "echo '" + err + "' >&2\n") +
                               "exit " + std::to_string(code));
    }
};

TEST_F(SystemctlTest, RequiredCommandSucceedsOrFailsWithItsLabel) {
    fake_exits(0);
    auto p = provisioner();
    EXPECT_TRUE(p.run_systemctl_command({"daemon-reload"}, "systemctl daemon-reload for managed Velmar gateway"));
    fake_exits(1, "Failed to enable unit");
    auto failed = p.run_systemctl_command({"enable", "tavo-velmar-gateway.service"},
                                          "systemctl enable for managed Velmar gateway");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "systemctl enable for managed Velmar gateway command failed: " + fake.string() +
                  " enable tavo-velmar-gateway.service (exit code 1): Failed to enable unit");
    EXPECT_EQ(testing::read_file(log), "daemon-reload\nenable tavo-velmar-gateway.service\n");
}

TEST_F(SystemctlTest, BestEffortIgnoresTheExitButNotAMissingProgram) {
    fake_exits(5);
    auto p = provisioner();
    EXPECT_TRUE(p.run_best_effort_systemctl_command({"reset-failed", "x.service"}));
    fs::remove(fake);
    auto missing = p.run_best_effort_systemctl_command({"reset-failed", "x.service"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(p.systemctl_command({"is-active", "x.service"}).label, "configured systemctl binary");
}

TEST_F(SystemctlTest, ConfiguredFromTheEnvironment) {
    fake_exits(0);
    ScopedEnv env("TAVO_VELMAR_SYSTEMCTL_BIN", fake.string());
    Provisioner p(ProvisionerPaths(dir / "setup" / "phase3"));
    EXPECT_EQ(p.systemctl_command({"is-active", "x.service"}).display, fake.string() + " is-active x.service");
    EXPECT_TRUE(p.run_systemctl_command({"is-active", "x.service"}, "probe"));
    EXPECT_EQ(testing::read_file(log), "is-active x.service\n");
}

TEST_F(SystemctlTest, RuntimeVelmarCommandCanHideSecretArguments) {
    fs::path velmar = dir / "velmar";
    write_script(velmar, "echo \"$VELMAR_HOME\" > '" + log.string() + "'; echo 'rejected' >&2; exit 2");
    auto p = provisioner();
    auto shown = p.run_runtime_velmar_command(velmar, {{"VELMAR_HOME", "/data"}}, {"config", "set", "model", "m1"},
                                              "Velmar managed config key 'model'");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().display(), "Velmar managed config key 'model' command failed: " + velmar.string() +
                                           " config set model m1 (exit code 2): rejected");
    EXPECT_EQ(testing::read_file(log), "/data\n");

    auto hidden = p.run_runtime_velmar_command(velmar, {}, {"config", "set", "OPENAI_API_KEY", "sk-secret"},
                                               "Velmar managed env key 'OPENAI_API_KEY'",
                                               velmar.string() + " config set OPENAI_API_KEY");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().display(), "Velmar managed env key 'OPENAI_API_KEY' command failed: " +
                                            velmar.string() + " config set OPENAI_API_KEY (exit code 2): rejected");
    EXPECT_EQ(hidden.error().display().find("sk-secret"), std::string::npos);

    write_script(velmar, "exit 0");
    EXPECT_TRUE(p.run_runtime_velmar_command(velmar, {}, {"config", "set", "k", ""}, "label"));
}

}  // namespace
}  // namespace zq::provisioner

namespace zq::provisioner {
namespace {

// Values that cannot turn up in a text by chance.
const std::string cut_secret = "zq:sec/7f3a9c1e4b2d8a6f0e5c3b1a9d7f+2e4c";
const std::string cut_secret_percent = "zq%3Asec%2F7f3a9c1e4b2d8a6f0e5c3b1a9d7f%2B2e4c";
using zq::testing::leaks_part_of;

TEST(CommandResult, SecretsAreScrubbedBeforeTheOutputIsCut) {
    TempDir dir;
    const std::string lead(225, 'o');  // the secret starts 15 characters before the cut
    struct Case {
        const char* name;
        std::string printed;
        std::string form;
        bool on_stderr;
    };
    const Case cases[] = {
        {"raw on stdout", lead + cut_secret + " tail", cut_secret, false},
        {"raw on stderr", lead + cut_secret + " tail", cut_secret, true},
        {"percent-encoded", lead + cut_secret_percent, cut_secret_percent, true},
        {"as a header", std::string(200, 'h') + "Authorization: Bearer " + cut_secret, cut_secret, true},
    };
    CommandOptions options;
    options.secrets.add(cut_secret);
    for (const Case& c : cases) {
        testing::write_file(dir / "out", c.printed);
        auto r = execute_command(
            CommandSpec::shell("x", std::string("cat '") + (dir / "out").string() + "'" + (c.on_stderr ? " >&2" : "")), {},
            options);
        ASSERT_TRUE(r) << c.name;
        const std::string& excerpt = c.on_stderr ? r->stderr_excerpt : r->stdout_excerpt;
        EXPECT_FALSE(leaks_part_of(excerpt, c.form)) << c.name << ": " << excerpt;
        EXPECT_NE(excerpt.find("[redacted]"), std::string::npos) << c.name;
    }
}

// 256 MiB on stdout and 64 MiB on stderr at once, as a runtime tool may print on
// "--version": each stream keeps its first MiB, the rest is read and dropped, and the run
// ends with the excerpts it always had.
TEST(CommandResult, AFloodingChildCostsAMebibytePerStream) {
    auto run = zq::testing::run_measuring_peak_memory([] {
        auto r = execute_command(
            CommandSpec::shell("x", "(yes e | head -c 67108864 >&2) & yes 0123456789abcde | head -c 268435456; wait"),
            {});
        if (!r) return "failed: " + r.error().display();
        return r->status + "|" + r->stdout_excerpt + "|" + r->stderr_excerpt;
    });
    ASSERT_TRUE(run.finished) << run.text;
    std::string lines;
    while (lines.size() < 240) lines += "0123456789abcde\n";
    std::string es;
    while (es.size() < 240) es += "e\n";
    EXPECT_EQ(run.text, "exit code 0|" + lines.substr(0, 240) + "...|" + es.substr(0, 240) + "...");
    EXPECT_LT(run.peak_rise_kib, 64 * 1024) << "peak resident memory rose by " << run.peak_rise_kib << " KiB";
}

// A secret that the cap cuts in two loses its head too: no scrub could recognise it.
TEST(CommandResult, ASecretCutByTheCapLeavesNoHead) {
    TempDir dir;
    const std::size_t cap = zq::common::child_output_cap;
    CommandOptions options;
    options.secrets.add(cut_secret);
    // Blanks up to 20 bytes before the cap, so the excerpt would begin with what is left.
    testing::write_file(dir / "out", std::string(cap - 20, ' ') + cut_secret + " and more");
    auto r = execute_command(CommandSpec::shell("x", "cat '" + (dir / "out").string() + "'"), {}, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_excerpt, "");
    // Whole below the cap, the secret is scrubbed as always.
    testing::write_file(dir / "out", std::string(cap - 200, ' ') + cut_secret + " and more");
    r = execute_command(CommandSpec::shell("x", "cat '" + (dir / "out").string() + "'"), {}, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_excerpt, "[redacted] and more");
}

// Forms only a decoder sees are scrubbed from a command's output too, the stretch they
// take and no more.
TEST(CommandResult, SecretsInDecodedFormsAreScrubbed) {
    TempDir dir;
    CommandOptions options;
    options.secrets.add(cut_secret);
    const std::pair<std::string, std::string> cases[] = {
        {R"(cfg {"t":"zq:sec\/7f3a9c1e4b2d8a6f0e5c3b1a9d7f\u002b2e4c"})", R"(cfg {"t":"[redacted]"})"},
        {"GET /x?t=zq%3asec%2f7f3a9c1e4b2d8a6f0e5c3b1a9d7f%2b2e4c&n=1", "GET /x?t=[redacted]&n=1"},
        // Base64 of "ab:{secret}": the login's characters stay.
        {"Authorization: Basic YWI6enE6c2VjLzdmM2E5YzFlNGIyZDhhNmYwZTVjM2IxYTlkN2YrMmU0Yw==",
         "Authorization: Basic YWI6[redacted]"},
    };
    for (const auto& [printed, shown] : cases) {
        testing::write_file(dir / "out", printed);
        auto r = execute_command(CommandSpec::shell("x", "cat '" + (dir / "out").string() + "' >&2; exit 1"), {},
                                 options);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stderr_excerpt, shown) << printed;
    }
}

// The cap cuts a line one byte before the end of the secret it holds, in each form the
// scrub reads, the widest last: the line keeps its head, up to the held-back tail, and
// shows no part of the secret.
TEST(CommandResult, ALineCutByTheCapKeepsItsHeadAndNoPartOfTheSecretInAnyForm) {
    TempDir dir;
    const std::size_t cap = zq::common::child_output_cap;
    CommandOptions options;
    options.secrets.add(cut_secret);
    const std::size_t held_back = options.secrets.cut_tail_bytes();
    using zq::testing::each_byte_as;
    const std::string base64 = zq::common::base64_encode(cut_secret);
    const std::pair<const char*, std::string> cases[] = {
        {"raw", cut_secret},
        {"JSON-escaped", "zq:sec\\/7f3a9c1e4b2d8a6f0e5c3b1a9d7f\\u002b2e4c"},
        {"percent-encoded", cut_secret_percent},
        {"percent-encoded twice", each_byte_as(cut_secret, "%%25%02X")},
        {"hex escapes", each_byte_as(cut_secret, "\\x%02x")},
        {"octal escapes", each_byte_as(cut_secret, "\\%03o")},
        {"\\u escapes", each_byte_as(cut_secret, "\\u%04x")},
        {"Base64", base64},
        {"Base64 percent-encoded twice", each_byte_as(base64, "%%25%02X")},
        {"Base64 in \\u escapes", each_byte_as(base64, "\\u%04x")},
    };
    for (const auto& [name, form] : cases) {
        SCOPED_TRACE(name);
        ASSERT_LT(form.size(), held_back + 50);
        const std::string head = zq::testing::head_of_a_cut_line(form.size(), held_back, 50);
        // Blanks first, so the excerpt begins with the line's head.
        testing::write_file(dir / "out", std::string(cap - head.size() - (form.size() - 1), ' ') + head + form + " done\n");
        // Whole, each form is found.
        EXPECT_TRUE(options.secrets.found_in(head + form));
        auto r = execute_command(CommandSpec::shell("x", "cat '" + (dir / "out").string() + "'"), {}, options);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stdout_excerpt, head.substr(0, 50));
    }
}

TEST(CommandResult, ReadingStopsShortlyAfterTheChildExitsThoughABackgroundProcessHoldsItsOutput) {
    TempDir dir;
    const fs::path pid_file = dir / "background.pid";
    CommandOptions options;
    options.output_grace = std::chrono::milliseconds(50);
    const auto started = std::chrono::steady_clock::now();
    auto r = execute_command(CommandSpec::shell("x", "echo before; echo warn >&2; sleep 120 & echo $! > '" +
                                                         pid_file.string() + "'; exit 4"),
                             {}, options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (auto pid = testing::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, "exit code 4");
    EXPECT_EQ(r->stdout_excerpt, "before");
    EXPECT_EQ(r->stderr_excerpt, "warn");
    // Far below the background process's life; the grace itself is injected.
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

// A process the child left still writes when the grace ends: the tail of its unfinished
// line may be the head of a secret, so it goes; the rest of the line and the finished lines
// stay.
TEST(CommandResult, ReadingStoppedAtTheGraceHoldsBackTheTailOfTheUnfinishedLine) {
    TempDir dir;
    const fs::path pid_file = dir / "background.pid";
    const fs::path written = dir / "written";
    CommandOptions options;
    options.output_grace = std::chrono::milliseconds(50);
    options.secrets.add(cut_secret);
    // 20 characters of the line stay before the tail that goes, which ends in the
    // secret's first 12.
    const std::size_t held_back = options.secrets.cut_tail_bytes();
    const std::string line = std::string(held_back + 8, 'p') + cut_secret.substr(0, 12);
    const std::string warning = std::string(held_back + 8, 'w') + cut_secret.substr(0, 12);
    auto r = execute_command(
        CommandSpec::shell("x", "echo before; echo warn >&2; (printf '" + line + "'; printf '" + warning +
                                    "' >&2; touch '" + written.string() + "'; exec sleep 120) & echo $! > '" +
                                    pid_file.string() + "'; while [ ! -e '" + written.string() +
                                    "' ]; do sleep 0.01; done; exit 0"),
        {}, options);
    if (auto pid = testing::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_excerpt, "before\n" + std::string(20, 'p'));
    EXPECT_EQ(r->stderr_excerpt, "warn\n" + std::string(20, 'w'));
}

TEST(CommandResult, OutputWrittenJustBeforeExitIsKept) {
    CommandOptions options;
    options.output_grace = std::chrono::milliseconds(50);
    auto r = execute_command(CommandSpec::shell("x", "head -c 300000 /dev/zero | tr '\\0' a; echo; echo end >&2"), {},
                             options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_excerpt, std::string(240, 'a') + "...");
    EXPECT_EQ(r->stderr_excerpt, "end");
}

TEST_F(SystemctlTest, KnownSecretsOfTheInputAreScrubbedFromEveryCommand) {
    fake_exits(1, std::string(200, 'f') + " Environment=TOKEN=" + cut_secret);
    ProvisioningInput input;
    GatewayInput gateway;
    gateway.secrets["bot_token"] = cut_secret;
    input.gateways.push_back(gateway);
    auto p = provisioner().knowing_secrets_of(input);
    auto failed = p.run_systemctl_command({"enable", "x.service"}, "systemctl enable for managed Velmar gateway");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(leaks_part_of(failed.error().display(), cut_secret)) << failed.error().display();
    EXPECT_NE(failed.error().display().find("[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace zq::provisioner
