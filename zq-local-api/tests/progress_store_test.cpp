// The install-progress store: restore rules, persistence, the one-job gate and the
// broadcast channel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/wait.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/state/storage.hpp"
#include "zq-local-api/service.hpp"
#include "zq-common/environment.hpp"

namespace zq::api {
namespace {

using zq::test::TempDir;
using zq::testing::read_file;
using zq::testing::write_file;

// Every file of the service lives under dir except the progress file, whose path each test
// chooses.
LocalApiService service_at(const TempDir& dir, const std::string& progress) {
    return LocalApiService(dir.file("state.json"), dir.file("setup/staged-config.json"),
                           dir.file("setup/staged-secrets.json"), progress, std::nullopt);
}

// Captures what the logger writes to standard output while alive.
class StdoutCapture {
public:
    // Flushes pending output first so it does not land in the capture. It then keeps a duplicate
    // of the real descriptor 1, puts the file on descriptor 1 and closes the extra descriptor.
    explicit StdoutCapture(const TempDir& dir) : path_(dir.file("stdout.log")) {
        fflush(stdout);
        saved_ = ::dup(1);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    // Restores first, so everything written while capturing is in the file before it is read.
    std::string finish() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        // saved_ is -1 once restored, so calling finish and then the destructor restores only
        // once.
        if (saved_ < 0) return;
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// One restore case: the file content written before the service starts, and the state and step the
// service must start with.
struct RestoreCase {
    const char* name;
    const char* stored;  // null: no file
    InstallState state;
    const char* step;
};

TEST(ProgressRestore, StoredValuesComeBackByTheRules) {
    // A record is restored only if it is one well-formed JSON object with a known state, a time
    // and no repeated key, or an array of state, step, detail and time. Anything else gives the
    // default waiting value. A queued draft-saved record comes back as idle, while queued
    // preflight, running and failed values return unchanged.
    const RestoreCase cases[] = {
        {"no file", nullptr, InstallState::idle, "waiting-for-configuration"},
        {"queued draft-saved becomes idle",
         R"({"state":"queued","step":"draft-saved","detail":"d","updated_at_unix":7})", InstallState::idle,
         "draft-saved"},
        {"queued preflight stays", R"({"state":"queued","step":"preflight-queued","detail":"d","updated_at_unix":7})",
         InstallState::queued, "preflight-queued"},
        {"running stays", R"({"state":"running","step":"phase-3-workspace","detail":"d","updated_at_unix":7})",
         InstallState::running, "phase-3-workspace"},
        {"failed stays", R"({"state":"failed","step":"x-failed","detail":"d","updated_at_unix":7})",
         InstallState::failed, "x-failed"},
        {"array form", R"(["completed","phase-3-managed-gateway-active","d",7])", InstallState::completed,
         "phase-3-managed-gateway-active"},
        {"unknown keys ignored", R"({"state":"blocked","step":"s","detail":"d","updated_at_unix":7,"x":[1]})",
         InstallState::blocked, "s"},
        {"missing time is no record", R"({"state":"failed","step":"s","detail":"d"})", InstallState::idle,
         "waiting-for-configuration"},
        {"unknown state", R"({"state":"paused","step":"s","detail":"d","updated_at_unix":7})", InstallState::idle,
         "waiting-for-configuration"},
        {"corrupt", R"({"state":)", InstallState::idle, "waiting-for-configuration"},
        {"trailing text", R"({"state":"failed","step":"s","detail":"d","updated_at_unix":7} x)", InstallState::idle,
         "waiting-for-configuration"},
        {"repeated key", R"({"state":"failed","state":"failed","step":"s","detail":"d","updated_at_unix":7})",
         InstallState::idle, "waiting-for-configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("setup/install-progress.json");
        if (c.stored) write_file(path, c.stored);
        auto before = c.stored ? read_file(path) : "";
        auto svc = service_at(dir, path);
        InstallProgress p = svc.current_install_progress();
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.step, c.step);
        // The default value carries a fixed detail and the current time, checked to within five
        // seconds.
        if (std::string_view(c.step) == "waiting-for-configuration") {
            EXPECT_EQ(p.detail, "Setup draft has not been submitted yet.");
            EXPECT_NEAR(static_cast<double>(p.updated_at_unix), static_cast<double>(common::unix_now()), 5);
        } else {
            EXPECT_EQ(p.detail, "d");
            EXPECT_EQ(p.updated_at_unix, 7u);
        }
        // Start-up never rewrites the file.
        if (c.stored) EXPECT_EQ(read_file(path), before);
        else EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(ProgressStore, PublishingWritesPrettyFileWithMode0640AndBroadcasts) {
    TempDir dir;
    std::string path = dir.file("a/b/install-progress.json");
    auto svc = service_at(dir, path);
    auto sub = svc.subscribe_install_progress();
    // A new subscription reports the current value as unseen until its first take.
    EXPECT_TRUE(sub.changed());
    EXPECT_EQ(sub.take().step, "waiting-for-configuration");
    EXPECT_FALSE(sub.changed());

    InstallProgress p{InstallState::running, "phase-3-workspace", "Preparing \"x\".", 42};
    // Publishing returns the value it stored, creates the missing a/b directories, and writes
    // two-space-indented JSON with escaped quotes and no trailing newline.
    EXPECT_EQ(svc.set_install_progress(p), p);
    EXPECT_EQ(svc.current_install_progress(), p);
    EXPECT_EQ(read_file(path),
              "{\n  \"state\": \"running\",\n  \"step\": \"phase-3-workspace\",\n  \"detail\": \"Preparing \\\"x\\\".\",\n"
              "  \"updated_at_unix\": 42\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file ends with mode 0640, and the temporary file used for writing is gone.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("a/b/install-progress.json.tmp")));
    ASSERT_TRUE(sub.changed());
    EXPECT_EQ(sub.take(), p);
}

TEST(ProgressStore, TwoRacingStartsFromIdleHaveExactlyOneWinner) {
    // A hundred fresh rounds give the race many chances to show a second winner.
    for (int round = 0; round < 100; ++round) {
        TempDir dir;
        auto svc = service_at(dir, dir.file("setup/install-progress.json"));
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::optional<Expected<StartedJob, ApiError>> results[2];
        // Each thread counts itself ready and then spins on go, so both calls to try_start_job
        // start as close together as possible.
        auto racer = [&](int i) {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            results[i].emplace(svc.try_start_job(
                InstallProgress::make(InstallState::queued, "preflight-queued-" + std::to_string(i), "q"),
                ApiError::conflict("refused " + std::to_string(i))));
        };
        std::thread a(racer, 0), b(racer, 1);
        while (ready.load() < 2) {
        }
        go.store(true);
        a.join();
        b.join();
        int winners = 0;
        for (int i = 0; i < 2; ++i) {
            // The winner's queued value is the one published. The loser gets back exactly the
            // error it passed in.
            if (results[i]->has_value()) {
                ++winners;
                EXPECT_EQ(svc.current_install_progress().step, "preflight-queued-" + std::to_string(i));
            } else {
                EXPECT_EQ(results[i]->error(), ApiError::conflict("refused " + std::to_string(i)));
            }
        }
        ASSERT_EQ(winners, 1) << "round " << round;
    }
}

TEST(ProgressStore, RefusalChangesNothingNotEvenTheFileTime) {
    TempDir dir;
    std::string path = dir.file("setup/install-progress.json");
    auto svc = service_at(dir, path);
    // A running value makes the next start refuse.
    svc.set_install_progress(InstallProgress::make(InstallState::running, "phase-3-workspace", "working"));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string content = read_file(path);
    auto sub = svc.subscribe_install_progress();
    (void)sub.take();
    // The wait makes any rewrite show up as a different modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto refused = svc.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                     ApiError::conflict("busy"));
    ASSERT_FALSE(refused);
    // The refusal is the conflict error passed in, with status 409.
    EXPECT_EQ(refused.error().status, 409u);
    EXPECT_EQ(refused.error().message, "busy");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Neither the file's modification time nor its content changes, and no subscriber is woken.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(path), content);
    EXPECT_FALSE(sub.changed());
    EXPECT_EQ(svc.current_install_progress().state, InstallState::running);
}

TEST(ProgressStore, QueuedAlsoRefuses) {
    TempDir dir;
    auto svc = service_at(dir, dir.file("p.json"));
    svc.set_install_progress(InstallProgress::make(InstallState::queued, "preflight-queued", "q"));
    // A queued value refuses a start just as running does.
    EXPECT_FALSE(svc.try_start_job(InstallProgress::make(InstallState::queued, "x", "q"), ApiError::conflict("c")));
}

TEST(ProgressStore, AJobStaysActiveUntilItsGuardEndsWhateverIsPublished) {
    TempDir dir;
    auto svc = service_at(dir, dir.file("setup/install-progress.json"));
    // The job mark is separate from the published state. try_start_job sets it, and it is cleared
    // when the guard from that call is destroyed.
    EXPECT_FALSE(svc.job_in_progress());
    auto started = svc.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                     ApiError::conflict("busy"));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->progress.state, InstallState::queued);
    EXPECT_TRUE(svc.job_in_progress());
    {
        JobGuard guard = std::move(started->guard);
        // A draft save publishes "idle" while the job still runs: no second job may start.
        svc.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
        // The mark still holds, so the refused second start leaves the published draft-saved value
        // in place.
        EXPECT_TRUE(svc.job_in_progress());
        auto second = svc.try_start_job(InstallProgress::make(InstallState::queued, "runtime-cleanup-queued", "q"),
                                        ApiError::conflict("busy"));
        ASSERT_FALSE(second);
        EXPECT_EQ(svc.current_install_progress().step, "draft-saved");
    }
    // Destroying the guard at the end of the block clears the mark, and a start succeeds again.
    EXPECT_FALSE(svc.job_in_progress());
    EXPECT_TRUE(svc.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                  ApiError::conflict("busy")));
}

// A client acting on a job's last value at once must not be refused by the ending job's
// mark, and that job's guard, when it goes later, must not end the next job's mark.
TEST(ProgressStore, AJobsLastValueEndsItsMarkAndItsGuardLeavesTheNextJobAlone) {
    TempDir dir;
    auto svc = service_at(dir, dir.file("p.json"));
    auto first = svc.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                   ApiError::conflict("busy"));
    ASSERT_TRUE(first);
    svc.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
    // finish_job publishes the job's last value and clears the mark at once, even though the first
    // guard still exists.
    svc.finish_job(InstallProgress::make(InstallState::completed, "phase-3-managed-gateway-active", "done"));
    EXPECT_EQ(svc.current_install_progress().step, "phase-3-managed-gateway-active");
    EXPECT_FALSE(svc.job_in_progress());
    auto second = svc.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                    ApiError::conflict("busy"));
    ASSERT_TRUE(second);
    { JobGuard ended = std::move(first->guard); }
    svc.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
    EXPECT_TRUE(svc.job_in_progress());
    EXPECT_FALSE(svc.try_start_job(InstallProgress::make(InstallState::queued, "preflight-queued", "q"),
                                   ApiError::conflict("busy")));
}

TEST(ProgressStore, GuardEndsWithATaskThatThrows) {
    TempDir dir;
    auto svc = service_at(dir, dir.file("p.json"));
    auto started = svc.try_start_job(InstallProgress::make(InstallState::queued, "q", "q"), ApiError::conflict("c"));
    ASSERT_TRUE(started);
    // The guard moves into the thread and then into a local inside the try block, so the throw
    // destroys it during unwinding.
    std::thread job([guard = std::move(started->guard)]() mutable {
        try {
            JobGuard held = std::move(guard);
            throw std::runtime_error("boom");
        } catch (...) {
        }
    });
    job.join();
    svc.set_install_progress(InstallProgress::make(InstallState::failed, "q-failed", "boom"));
    // The mark is gone once the thread has ended, whatever is published afterwards.
    EXPECT_FALSE(svc.job_in_progress());
}

// The thread the install and the recovery jobs run on: the mark stays while the task runs
// and goes when it ends, even by an exception, which ends neither the thread's caller nor
// the process.
TEST(ProgressStore, TheJobThreadHoldsTheGuardUntilItsTaskEndsEvenByThrowing) {
    TempDir dir;
    auto svc = service_at(dir, dir.file("p.json"));
    auto started = svc.try_start_job(InstallProgress::make(InstallState::queued, "q", "q"), ApiError::conflict("c"));
    ASSERT_TRUE(started);
    std::promise<void> release;
    std::promise<void> running;
    // spawn_job_thread takes the task and the guard. running tells the test the task has begun,
    // and release decides when it throws.
    spawn_job_thread(
        [go = release.get_future().share(), &running] {
            running.set_value();
            go.wait();
            throw std::runtime_error("boom");
        },
        std::move(started->guard));
    running.get_future().wait();
    svc.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
    EXPECT_TRUE(svc.job_in_progress());
    release.set_value();
    // The mark is polled because it clears on the job thread some time after release.
    EXPECT_TRUE(zq::test::eventually([&] { return !svc.job_in_progress(); }));
}

TEST(ProgressStore, UnwritableDirectoryLeavesPublicationWorkingWithOneWarningEach) {
    TempDir dir;
    // A file where the directory should be: unwritable even for root.
    write_file(dir.file("setup"), "not a directory");
    // Because setup is a plain file, creating the progress file's directory fails with an
    // already-exists error.
    std::string path = dir.file("setup/install-progress.json");
    auto svc = service_at(dir, path);
    auto sub = svc.subscribe_install_progress();
    (void)sub.take();

    // The plain info layout is forced so the warning text below can be matched exactly.
    log::set_filter("info");
    log::set_colour(false);
    StdoutCapture capture(dir);
    // Publication keeps working in memory and for subscribers even though the write fails.
    svc.set_install_progress(InstallProgress::make(InstallState::running, "one", "first"));
    EXPECT_TRUE(sub.changed());
    EXPECT_EQ(sub.take().step, "one");
    auto started = svc.try_start_job(InstallProgress::make(InstallState::queued, "two", "second"),
                                     ApiError::conflict("busy"));
    EXPECT_FALSE(started);  // "running" refuses
    // Publishing idle frees the state, and the refused start left no guard, so the next start
    // succeeds and publishes its queued value.
    svc.set_install_progress(InstallProgress::make(InstallState::idle, "three", "third"));
    auto started2 = svc.try_start_job(InstallProgress::make(InstallState::queued, "four", "fourth"),
                                      ApiError::conflict("busy"));
    EXPECT_TRUE(started2);
    std::string out = capture.finish();

    EXPECT_EQ(svc.current_install_progress().step, "four");
    EXPECT_EQ(sub.take().step, "four");
    std::size_t lines = 0;
    // Counts every occurrence of the warning message in the captured output.
    for (std::size_t at = out.find("failed to persist install progress"); at != std::string::npos;
         at = out.find("failed to persist install progress", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << out;  // three publications, one warning each, none for the refusal
    // The warning carries the write error and the progress file's path as fields.
    EXPECT_NE(out.find(" WARN zq_local_api: failed to persist install progress error=Io(Os { code: 17, kind: "
                       "AlreadyExists, message: \"File exists\" }) path=" +
                       path + "\n"),
              std::string::npos)
        << out;
}

TEST(Watch, SubscriberSeesCurrentThenOnlyTheLatest) {
    // A subscriber sees the current value first, and after several publishes only the latest of
    // them.
    Watch<int> w(1);
    auto s = w.subscribe();
    EXPECT_EQ(s.take(), 1);
    w.publish(2);
    w.publish(3);
    w.publish(4);
    EXPECT_TRUE(s.changed());
    EXPECT_EQ(s.take(), 4);
    EXPECT_FALSE(s.changed());
    // A subscriber that joins later starts from the latest value.
    auto late = w.subscribe();
    EXPECT_EQ(late.take(), 4);
}

TEST(Watch, WakeIsNeverLost) {
    Watch<int> w(0);
    auto s = w.subscribe();
    (void)s.take();
    // Twenty thousand publishes from another thread race the re-registering reader below.
    constexpr int last = 20000;
    std::thread publisher([&] {
        for (int i = 1; i <= last; ++i) w.publish(i);
    });
    int seen = 0;
    while (seen != last) {
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
        // Each pass registers one wake and waits for it. A wake lost between take and on_change
        // would leave the wait to time out after five seconds.
        s.on_change([&] {
            std::lock_guard lock(m);
            woken = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return woken; }));
        lock.unlock();
        int v = s.take();
        // Values only move forward, and the loop ends only once the last one has been seen.
        ASSERT_GT(v, seen);
        seen = v;
    }
    publisher.join();
}

TEST(Watch, DroppedSubscriptionIsNotWoken) {
    Watch<int> w(0);
    bool called = false;
    {
        auto s = w.subscribe();
        (void)s.take();
        s.on_change([&] { called = true; });
    }
    // The callback went away with its subscription, so this publish calls nothing.
    w.publish(1);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zq::api
