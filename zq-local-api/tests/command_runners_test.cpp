#include "zq-local-api/commands/runners.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/child_process.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/recovery/jobs.hpp"
#include "zq-local-api/tests/command_support.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/wait.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using command_test::CapturedLog;
using command_test::Fakes;
using command_test::run_async;
using zq::testing::TempDir;
using zq::testing::write_file;

std::string required_within(const std::string& program, std::vector<std::string> args, ChildDeadline deadline) {
    auto r = run_async(run_required_command(program, std::move(args), deadline));
    return r ? "ok" : r.error().message();
}

std::string required(const std::string& program, std::vector<std::string> args = {}) {
    return required_within(program, std::move(args), std::nullopt);
}

TEST(CommandRunners, DisplayIsProgramBlankAndJoinedArguments) {
    EXPECT_EQ(command_display("systemctl", {}), "systemctl ");
    EXPECT_EQ(command_display("nmcli", {"connection", "delete", "tavo-velmar"}), "nmcli connection delete tavo-velmar");
}

TEST(CommandRunners, TheDaemonKeepsTheFixedWaits) {
    const RecoveryTimings daemon;
    EXPECT_EQ(daemon.start_pause, std::chrono::milliseconds(250));
    EXPECT_EQ(daemon.bootstrap_poll, std::chrono::milliseconds(200));
    EXPECT_EQ(daemon.bootstrap_wait, std::chrono::milliseconds(10000));
}

TEST(CommandRunners, RequiredCommandOutcomes) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    struct Row {
        std::string name, body;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"quiet", "exit 0", {"a", "b"}, "ok"},
        {"chatty", "echo loud >&2; exit 0", {}, "ok"},
        {"fails", "exit 3", {"stop", "x.service"}, "command failed: @fails stop x.service (exit status: 3)"},
        {"noargs", "exit 1", {}, "command failed: @noargs  (exit status: 1)"},
        {"killed", "kill -9 $$", {"go"}, "command failed: @killed go (signal: 9 (SIGKILL))"},
    };
    for (const Row& row : rows) {
        std::string program = fakes.add(row.name, row.body);
        std::string expected = row.expected;
        if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1 + row.name.size(), program);
        EXPECT_EQ(required(program, row.args), expected) << row.name;
    }
    EXPECT_EQ(required((tmp / "missing").string(), {"x"}),
              "failed to execute " + (tmp / "missing").string() + " x: No such file or directory (os error 2)");
    EXPECT_EQ(required("zq-no-such-program-anywhere"),
              "failed to execute zq-no-such-program-anywhere : No such file or directory (os error 2)");
}

TEST(CommandRunners, ChildGetsEmptyStdinDefaultSigpipeAndNoExtraDescriptors) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    // The daemon ignores SIGPIPE and may hold a socket; neither reaches the child.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::dup2(opened, 47);  // no close-on-exec
    ::close(opened);
    std::string probe = fakes.add("probe", "ls /proc/self/fd > '" + (tmp / "fds").string() +
                                               "'\n"
                                               "grep SigIgn /proc/self/status > '" +
                                               (tmp / "sig").string() +
                                               "'\n"
                                               "cat > '" +
                                               (tmp / "stdin").string() + "'");
    EXPECT_EQ(required(probe), "ok");
    ::close(leaked);
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(zq::testing::read_file(tmp / "stdin"), "");
    std::string fds = zq::testing::read_file(tmp / "fds");
    EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
    // SIGPIPE is bit 13 (mask 0x1000); the shell ignores nothing else of ours.
    std::string sig = zq::testing::read_file(tmp / "sig");
    unsigned long mask = std::stoul(sig.substr(sig.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x1000ul, 0ul) << sig;
}

TEST(CommandRunners, BestEffortFailureIsOneWarningAndReturns) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    std::string program = fakes.add("flaky", "exit 4");
    std::string ok = fakes.add("fine");
    CapturedLog log;
    run_async(run_best_effort_command(program, {"restart", "u"}));
    run_async(run_best_effort_command(ok, {}));
    std::string text = log.text();
    EXPECT_EQ(log.count("best-effort recovery command failed"), 1u) << text;
    EXPECT_NE(text.find(" WARN zq_local_api: best-effort recovery command failed error="), std::string::npos) << text;
    EXPECT_NE(text.find("command failed: " + program + " restart u (exit status: 4)"), std::string::npos) << text;
    EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"flaky restart u", "fine "}));
}

TEST(CommandRunners, CaptureTrimsDecodesAndIgnoresTheStatus) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    struct Row {
        std::string name, body, out, err;
    };
    const std::vector<Row> rows = {
        {"word", "printf '\\n\\n  active \\n\\n'; exit 1", "active", ""},
        {"blank", "printf ' \\n\\t\\n'; printf '  \\n' >&2", "", ""},
        {"both", "echo out; echo err >&2; exit 0", "out", "err"},
        {"badutf8", "printf 'a\\377b'; printf '\\303' >&2",
         "a\xEF\xBF\xBD"
         "b",
         "\xEF\xBF\xBD"},
        {"nbsp", "printf '\\302\\240x\\342\\200\\203'", "x", ""},
    };
    for (const Row& row : rows) {
        auto r = run_async(capture_command_output(fakes.add(row.name, row.body), {}));
        ASSERT_TRUE(r) << row.name << ": " << r.error().text;
        EXPECT_EQ(r->stdout_text, row.out) << row.name;
        EXPECT_EQ(r->stderr_text, row.err) << row.name;
    }
    // Both pipes are drained together: far more than a pipe holds on each does not stall.
    auto big = run_async(capture_command_output(
        fakes.add("big", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"), {}));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->stdout_text.size(), 300000u);
    EXPECT_EQ(big->stderr_text.size(), 300000u);

    auto missing = run_async(capture_command_output((tmp / "none").string(), {"x"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// Output too long to clean on the I/O thread is cleaned on the blocking pool, to the same text.
TEST(CommandRunners, ALongCaptureIsCleanedOnThePoolAsAShortOneInPlace) {
    TempDir tmp;
    const std::string middle(100000, 'b');
    write_file(tmp / "long", "  \xC2\xA0 a\xFF" + middle + "\xC3 \n\n");
    const std::string expected = "a\xEF\xBF\xBD" + middle + "\xEF\xBF\xBD";
    boost::asio::io_context io;
    attach_blocking_pool(io, std::make_shared<BlockingPool>(2));
    const std::vector<std::string> args = {"-c", "cat \"$0\"; cat \"$0\" >&2", (tmp / "long").string()};
    std::optional<Expected<CapturedCommand, common::IoError>> r;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        r.emplace(co_await capture_command_output("/bin/sh", args));
    }, boost::asio::detached);
    io.run();
    ASSERT_TRUE(r && *r) << (r ? (*r).error().text : "not run");
    EXPECT_TRUE((*r)->stdout_text == expected) << (*r)->stdout_text.size() << " bytes";
    EXPECT_TRUE((*r)->stderr_text == expected) << (*r)->stderr_text.size() << " bytes";
}

// 256 MiB on stdout and 64 MiB on stderr at once: each stream keeps its first MiB, the rest
// is read and dropped, and the capture ends.
TEST(CommandRunners, AFloodingChildCostsAMebibytePerStream) {
    auto run = zq::testing::run_measuring_peak_memory([] {
        auto r = run_async(capture_command_output(
            "/bin/sh", {"-c", "(yes e | head -c 67108864 >&2) & yes 0123456789abcde | head -c 268435456; wait"}));
        if (!r) return "failed: " + r.error().text;
        return std::to_string(r->stdout_text.size()) + " " + std::to_string(r->stderr_text.size()) +
               (r->stdout_text.ends_with("\n0123456789abcde") ? " whole lines" : " cut line");
    });
    ASSERT_TRUE(run.finished) << run.text;
    // The MiB holds whole lines, less the last line feed that trimming takes.
    EXPECT_EQ(run.text, std::to_string(zq::common::child_output_cap - 1) + " " +
                            std::to_string(zq::common::child_output_cap - 1) + " whole lines");
    EXPECT_LT(run.peak_rise_kib, 64 * 1024) << "peak resident memory rose by " << run.peak_rise_kib << " KiB";
}

// A stream the cap cuts holds back the tail its caller names, which may hold the head of a
// secret, and keeps the rest of its last line; output under the cap is kept whole.
TEST(CommandRunners, ALineCutByTheCapKeepsAllButTheHeldBackTail) {
    TempDir tmp;
    const std::size_t cap = zq::common::child_output_cap;
    write_file(tmp / "cut", "first line\nsecond line\n" + std::string(cap, 'x') + "\n");
    write_file(tmp / "whole", "first line\n" + std::string(cap - 12, 'x'));
    auto cut = run_async(capture_command_output("/bin/cat", {(tmp / "cut").string()}, CaptureLimits{.held_back = 100}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->stdout_text, "first line\nsecond line\n" + std::string(cap - 23 - 100, 'x'));
    auto whole = run_async(capture_command_output("/bin/cat", {(tmp / "whole").string()}, CaptureLimits{.held_back = 100}));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->stdout_text, "first line\n" + std::string(cap - 12, 'x'));
    // Nothing held back: every byte up to the cap.
    auto all = run_async(capture_command_output("/bin/cat", {(tmp / "cut").string()}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->stdout_text, "first line\nsecond line\n" + std::string(cap - 23, 'x'));
}

TEST(CommandRunners, CaptureGetsArgumentsAsSeparateValues) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    auto r = run_async(capture_command_output(fakes.add("args", "printf '%s|' \"$@\""), {"a b", "$HOME", ";x"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "a b|$HOME|;x|");
}

TEST(CommandRunners, CaptureStopsShortlyAfterTheChildExitsThoughABackgroundProcessHoldsItsOutput) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    const fs::path pid_file = tmp / "background.pid";
    const auto started = std::chrono::steady_clock::now();
    auto r = run_async(capture_command_output(
        fakes.add("leaves", "echo before; echo warn >&2; sleep 120 & echo $! > '" + pid_file.string() + "'; exit 0"), {},
        CaptureLimits{.output_grace = std::chrono::milliseconds(50)}));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (auto pid = zq::testing::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->stdout_text, "before");
    EXPECT_EQ(r->stderr_text, "warn");
    // Far below the background process's life; the grace itself is injected.
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

// A process the child left still writes when the grace ends: the tail of its unfinished
// line may be the head of a secret, so the tail the caller names goes; the rest of the line
// and the finished lines stay.
TEST(CommandRunners, CaptureStoppedAtTheGraceHoldsBackTheTailOfTheUnfinishedLine) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    const fs::path pid_file = tmp / "background.pid";
    const fs::path written = tmp / "written";
    auto r = run_async(capture_command_output(
        fakes.add("leaves", "echo before; echo warn >&2; (printf 'progress zq-half-'; printf 'slow down zq-of-it' >&2; touch '" +
                                written.string() + "'; exec sleep 120) & echo $! > '" + pid_file.string() +
                                "'; while [ ! -e '" + written.string() + "' ]; do sleep 0.01; done; exit 0"),
        {}, CaptureLimits{.output_grace = std::chrono::milliseconds(50), .held_back = 8}));
    if (auto pid = zq::testing::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->stdout_text, "before\nprogress");
    EXPECT_EQ(r->stderr_text, "warn\nslow down");
}

// A process the child left writes without a pause: each read completes at once, so the
// one under way when the grace ends is never waiting to be cancelled. Reading still stops.
TEST(CommandRunners, CaptureStopsAtTheGraceThoughTheOutputNeverPauses) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    const fs::path pid_file = tmp / "writer.pid";
    const std::string program =
        fakes.add("floods", "echo before; yes zq-line & echo $! > '" + pid_file.string() + "'; sleep 0.2; exit 0");
    auto capture = std::async(std::launch::async, [&] {
        return run_async(capture_command_output(program, {}, CaptureLimits{.output_grace = std::chrono::milliseconds(50)}));
    });
    const bool ended = capture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Its pipe gone, the writer ends by itself; this also ends a capture that did not stop.
    if (auto pid = zq::testing::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    EXPECT_TRUE(ended) << "reading went on after the grace";
    auto r = capture.get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->stdout_text.substr(0, 6), "before");
}

TEST(CommandRunners, NulBytesAreRefusedBeforeAnythingStarts) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(required(fakes.add("ok", "exit 0"), {with_nul}),
              "failed to execute " + (tmp / "bin" / "ok").string() + " " + with_nul + ": nul byte found in provided data");
    auto captured = run_async(capture_command_output(fakes.add("ok2", "exit 0"), {with_nul}));
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().text, "nul byte found in provided data");
}

std::string outcome(const Expected<void, ApiStorageError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(CommandRunners, RemovalRules) {
    TempDir tmp;
    const fs::path file = tmp / "file", dir = tmp / "dir", outside = tmp / "outside";
    write_file(file, "x");
    write_file(dir / "sub/inner", "x");
    write_file(outside / "kept", "x");
    fs::create_symlink(outside, dir / "link-to-outside");
    fs::create_symlink(outside / "kept", dir / "sub/link-to-file");

    EXPECT_EQ(outcome(remove_file_if_exists(tmp / "absent")), "ok");
    EXPECT_EQ(outcome(remove_dir_if_exists(tmp / "absent")), "ok");
    EXPECT_EQ(outcome(remove_file_if_exists(dir)), "Is a directory (os error 21)");
    EXPECT_EQ(outcome(remove_dir_if_exists(file)), "Not a directory (os error 20)");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(dir / "sub/inner"));

    EXPECT_EQ(outcome(remove_dir_if_exists(dir)), "ok");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(fs::exists(outside / "kept")) << "links inside the tree are not followed";

    // A link at the path goes itself; its target stays.
    fs::create_symlink(outside, tmp / "dirlink");
    EXPECT_EQ(outcome(remove_dir_if_exists(tmp / "dirlink")), "ok");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dirlink")));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(outcome(remove_file_if_exists(tmp / "dangling")), "ok");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dangling")));
    EXPECT_EQ(outcome(remove_file_if_exists(file)), "ok");
    EXPECT_FALSE(fs::exists(file));
}

// However deep the tree, the removal holds only a few descriptors: 1,500 levels go under
// the 1,024 a service manager allows.
TEST(CommandRunners, ADeepTreeIsRemovedUnderAServiceDescriptorLimit) {
    TempDir tmp;
    const std::string report = zq::testing::in_child([&]() -> std::string {
        if (auto e = zq::testing::limit_descriptors(1024); !e.empty()) return e;
        if (auto e = zq::testing::make_chain(tmp / "tree", 1500); !e.empty()) return e;
        if (auto r = remove_dir_if_exists(tmp / "tree"); !r) return r.error().to_string();
        return fs::exists(tmp / "tree") ? "the tree stayed" : "";
    });
    EXPECT_EQ(report, "");
    (void)remove_dir_if_exists(tmp / "tree");
}

TEST(CommandRunners, RemovalErrorsOtherThanNotFoundAreReturned) {
    if (!zq::testing::running_as_root()) GTEST_SKIP();
    TempDir tmp;
    write_file(tmp / "locked/inner/f", "x");
    write_file(tmp / "locked/g", "x");
    int code = zq::testing::run_unprivileged([&] {
        ::chmod(tmp.path().c_str(), 0777);
        auto f = remove_file_if_exists(tmp / "locked/g");
        auto d = remove_dir_if_exists(tmp / "locked");
        bool ok = !f && f.error().to_string() == "Permission denied (os error 13)" && !d &&
                  d.error().to_string() == "Permission denied (os error 13)";
        return ok ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(tmp / "locked/g"));
}

// A wait abandoned with its event loop (a request gone, a loop torn down) neither kills
// the child nor leaves it a zombie.
TEST(CommandRunners, AnAbandonedWaitLeavesNoZombie) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    const fs::path pid_file = tmp / "pid";
    const fs::path done_file = tmp / "done";
    std::string program =
        fakes.add("slow", "echo $$ > '" + pid_file.string() + "'; sleep 0.3; touch '" + done_file.string() + "'");
    {
        boost::asio::io_context loop;
        boost::asio::co_spawn(loop, capture_command_output(program, {}), [](std::exception_ptr, auto) {});
        // Abandoned once the child has started, while it sleeps.
        auto started = [&] { return fs::exists(pid_file) && zq::testing::read_file(pid_file).ends_with('\n'); };
        for (int i = 0; i < 1000 && !started(); ++i) loop.run_for(std::chrono::milliseconds(10));
    }
    const std::string pid = zq::testing::read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    const fs::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
    zq::test::eventually([&] { return !fs::exists(proc); });
    EXPECT_TRUE(fs::exists(done_file)) << "the child ran to its end";
    EXPECT_FALSE(fs::exists(proc)) << "and was reaped";
}

}  // namespace
}  // namespace zq::api

namespace zq::api {
namespace {

using namespace std::chrono_literals;

// "Z" for a zombie, "" for a process that is gone.
std::string process_state(const std::string& pid) {
    const std::string stat = zq::testing::read_file("/proc/" + pid + "/stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? "" : stat.substr(end + 2, 1);
}

bool ended(const std::string& pid) {
    const std::string state = process_state(pid);
    return state.empty() || state == "Z";
}

TEST(CommandRunners, TheTroubleshootingDeadlineAndItsText) {
    EXPECT_EQ(troubleshooting_command_deadline, 10000ms);
    EXPECT_EQ(RecoveryConfig::defaults().command_deadline, troubleshooting_command_deadline);
    EXPECT_EQ(deadline_text(troubleshooting_command_deadline), "did not finish within 10 s");
    EXPECT_EQ(deadline_text(250ms), "did not finish within 250 ms");
}

// At its deadline a child is killed with its process group, so what it started goes too,
// and it is reaped; a capture fails with the time-out's text, and a required command as a
// command that failed, the time-out standing for its exit status.
TEST(CommandRunners, AChildPastItsDeadlineIsKilledWithItsGroupAndReaped) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    const fs::path pids = tmp / "pids";
    const std::string program = fakes.add(
        "hangs", "sleep 120 & echo $! > '" + pids.string() + ".grandchild'; echo $$ > '" + pids.string() +
                     ".child'; echo partial; exec sleep 120");
    auto pid_of = [&](const std::string& who) {
        const std::string text = zq::testing::read_file(pids.string() + "." + who);
        return text.substr(0, text.find('\n'));
    };

    auto captured = run_async(capture_command_output(program, {"x"}, CaptureLimits{.deadline = 200ms}));
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().text, "did not finish within 200 ms");
    const std::string child = pid_of("child"), grandchild = pid_of("grandchild");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(zq::test::eventually([&] { return process_state(child).empty() && ended(grandchild); }))
        << "child " << process_state(child) << ", grandchild " << process_state(grandchild);

    fs::remove(pids.string() + ".child");
    EXPECT_EQ(required_within(program, {"restart", "u"}, 200ms),
              "command failed: " + program + " restart u (did not finish within 200 ms)");
    const std::string second = pid_of("child");
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(zq::test::eventually([&] { return process_state(second).empty(); }));

    // Within its deadline a child runs as without one.
    EXPECT_EQ(required_within(fakes.add("quick", "exit 3"), {}, 10s),
              "command failed: " + (tmp / "bin/quick").string() + "  (exit status: 3)");
}

int no_exit_fd(pid_t) {
    errno = EMFILE;
    return -1;
}

// Without a pidfd (no descriptor left) the wait goes to the blocking pool: the I/O thread
// serves on meanwhile, here by making the file the child waits for, and a deadline still
// ends it.
TEST(CommandRunners, WithoutAPidfdTheWaitLeavesTheIOThreadFree) {
    TempDir tmp;
    Fakes fakes(tmp / "bin");
    const fs::path flag = tmp / "flag";
    // Ends by itself after half a minute, so a blocked I/O thread fails the test instead of hanging it.
    const std::string program = fakes.add(
        "waits", "i=0; while [ ! -e '" + flag.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; "
                 "[ -e '" + flag.string() + "' ]");
    zq::common::set_child_exit_fd_for_testing(no_exit_fd);
    struct Restore {
        ~Restore() { zq::common::set_child_exit_fd_for_testing(nullptr); }
    } restore;

    boost::asio::io_context io;
    attach_blocking_pool(io, std::make_shared<BlockingPool>(2));
    std::optional<std::string> outcome;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto r = co_await run_required_command(program, {});
        outcome = r ? "ok" : r.error().message();
    }, boost::asio::detached);
    bool made_while_waiting = false;
    boost::asio::steady_timer tick(io);
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        tick.expires_after(50ms);
        co_await tick.async_wait(boost::asio::use_awaitable);
        made_while_waiting = !outcome;
        zq::testing::write_file(flag, "");
    }, boost::asio::detached);
    io.run();
    EXPECT_TRUE(made_while_waiting);
    EXPECT_EQ(outcome, "ok");

    fs::remove(flag);
    io.restart();
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto r = co_await run_required_command(program, command_args("x"), 200ms);
        outcome = r ? "ok" : r.error().message();
    }, boost::asio::detached);
    io.run();
    EXPECT_EQ(outcome, "command failed: " + program + " x (did not finish within 200 ms)");
}

}  // namespace
}  // namespace zq::api
