// The runtime tree under a gateway that may write below the runtime root: links are never
// followed, copies drop setuid bits, a masked unit survives a snapshot, and a restore that
// is killed at any point leaves a whole tree behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "sim_setup.hpp"
#include "zq-common/tests/file_calls_recorder.hpp"
#include "zq-provisioner/nofollow.hpp"
#include "zq-provisioner/recovery.hpp"
#include "zq-provisioner/snapshot.hpp"

namespace zq::provisioner {
namespace {

using namespace testing;
using S = ProvisionerStepId;

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

Owner owner_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return {st.st_uid, st.st_gid};
}

class RuntimeTreeTest : public SimProvisionerTest {
protected:
    fs::path R() const { return setup_root() / "runtime" / "velmar"; }

    // Names beside the runtime root other than the root itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(R().parent_path())) {
            if (e.path().filename() != "velmar") out.push_back(e.path().filename());
        }
        return out;
    }

    // An outside directory (or file in it) the runtime must never reach: 0700, uid 1.
    static fs::path make_outside(const TempDir& dir, bool file) {
        fs::path target = file ? dir / "precious" : dir.path();
        if (file) write_file(target, "keep", 0600);
        ::chmod(target.c_str(), 0700);
        if (::chown(target.c_str(), 1, 1) != 0) ADD_FAILURE() << "chown";
        return target;
    }
};

TEST_F(RuntimeTreeTest, StepsRefuseALinkWhereADirectoryBelongs) {
    auto input = draft();
    const fs::path data = R() / "data";
    struct Case {
        fs::path link;
        S step;
    } cases[] = {
        {R(), S::prepare_velmar_runtime},
        {R() / "config", S::prepare_velmar_runtime},
        {R() / "data", S::prepare_velmar_runtime},
        {R() / "logs", S::prepare_velmar_runtime},
        {R() / "secrets", S::prepare_velmar_runtime},
        {data / ".tavohub_data", S::verify_velmar_install},
        {data / ".tavohub_data" / "Projects", S::verify_velmar_install},
        {data / ".tavohub_data" / "Sessions", S::verify_velmar_install},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.string());
        TempDir outside;
        fs::path target = make_outside(outside, false);
        Provisioner p = provisioner();
        run_steps(p, input, {0, 1, 2, 3, 4, 5});
        if (c.step == S::verify_velmar_install) {
            fs::create_directories(data / ".tavohub_data" / "Projects");
            fs::create_directories(data / ".tavohub_data" / "Sessions");
        }
        fs::rename(c.link, c.link.string() + ".real");
        fs::create_symlink(target, c.link);

        // Another draft, so that step 4 runs again.
        auto outcome = p.run_step_with_recovery(c.step == S::verify_velmar_install ? input : draft("fresh"), c.step);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "'" + c.link.string() +
                                               "' is a symbolic link; links below the managed runtime are not "
                                               "followed, so it was left untouched.");
        EXPECT_EQ(mode_of(target), 0700u);
        EXPECT_EQ(owner_of(target), (Owner{1, 1}));
        EXPECT_TRUE(fs::is_empty(target));
        // The rollback puts a link inside the tree back as a link; a linked root is
        // replaced by a copy of what it showed.
        if (c.link != R()) {
            EXPECT_TRUE(fs::is_symlink(c.link));
        }

        fs::remove(c.link);
        fs::rename(c.link.string() + ".real", c.link);
        ASSERT_TRUE(remove_tree(setup_root()));
    }
}

TEST_F(RuntimeTreeTest, LinksInTheTreeAreCopiedAndRemovedAsLinks) {
    auto input = draft();
    Provisioner p = provisioner();
    run_steps(p, input, {0, 1, 2, 3, 4});
    TempDir outside;
    fs::path dir = make_outside(outside, false);
    write_file(dir / "inside", "keep", 0600);
    ::chown((dir / "inside").c_str(), 1, 1);
    fs::create_symlink(dir, R() / "data" / "escape");
    fs::create_symlink(dir / "inside", R() / "logs" / "escape-file");
    auto before = list_tree(R());

    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    write_file(R() / "data" / "added", "x");
    auto restored = p.restore_managed_runtime_snapshot(*snapshot);
    ASSERT_TRUE(restored) << restored.error().error.display();
    EXPECT_EQ(list_tree(R()), before);
    EXPECT_EQ(list_tree(dir), (std::map<std::string, std::string>{{".", "700 dir"}, {"inside", "600 file keep"}}));
    EXPECT_EQ(owner_of(dir / "inside"), (Owner{1, 1}));
}

TEST_F(RuntimeTreeTest, SnapshotAndRestoreKeepOnlyTheLowNineBits) {
    auto input = draft();
    Provisioner p = provisioner();
    run_steps(p, input, {0, 1, 2, 3, 4});
    struct Case {
        const char* name;
        mode_t mode;
        bool dir;
    } cases[] = {
        {"setuid-tool", 04755, false}, {"setgid-tool", 02755, false}, {"both", 06711, false},
        {"sticky-dir", 01777, true},   {"setgid-dir", 02750, true},   {"plain", 0640, false},
    };
    fs::path at = R() / "velmar-agent";
    for (const auto& c : cases) {
        if (c.dir) fs::create_directories(at / c.name);
        else write_file(at / c.name, "x");
        ASSERT_EQ(::chown((at / c.name).c_str(), 1000, 1000), 0);
        ASSERT_EQ(::chmod((at / c.name).c_str(), c.mode), 0);
    }
    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(*snapshot->runtime_backup_dir / "velmar-agent" / c.name), c.mode & 0777) << c.name;
    }
    ASSERT_TRUE(remove_tree(at));
    auto restored = p.restore_managed_runtime_snapshot(*snapshot);
    ASSERT_TRUE(restored) << restored.error().error.display();
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(at / c.name), c.mode & 0777) << c.name;
        EXPECT_EQ(owner_of(at / c.name), (Owner{0, 0})) << c.name;
    }
}

// What stands at the wrapper or unit path.
struct PathState {
    enum Kind { absent, file, link } kind;
    std::string content;
};

void put_state(const fs::path& path, const PathState& s) {
    ::unlink(path.c_str());
    fs::create_directories(path.parent_path());
    if (s.kind == PathState::file) write_file(path, s.content, 0644);
    if (s.kind == PathState::link) fs::create_symlink(s.content, path);
}

std::string describe(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "absent";
    if (S_ISLNK(st.st_mode)) return "link -> " + fs::read_symlink(path).string();
    return "file " + read_file(path);
}

TEST_F(RuntimeTreeTest, AMaskedUnitIsCapturedAndRestoredAsTheLink) {
    auto input = draft();
    Provisioner p = provisioner();
    // A masked unit no longer blocks the steps that take a snapshot.
    put_state(unit_path(), {PathState::link, "/dev/null"});
    run_steps(p, input, {0, 1, 2, 3, 4});
    EXPECT_EQ(describe(unit_path()), "link -> /dev/null");

    const PathState masked{PathState::link, "/dev/null"}, relative{PathState::link, "../elsewhere/unit"},
        file{PathState::file, "[Unit]\nold\n"}, absent{PathState::absent, ""};
    struct Case {
        PathState before, after;
    } cases[] = {
        {masked, {PathState::file, "[Unit]\nnew\n"}},
        {masked, absent},
        {relative, masked},
        {file, masked},
        {absent, masked},
        {masked, masked},
    };
    for (const fs::path& path : {unit_path(), wrapper_path()}) {
        for (const auto& c : cases) {
            put_state(path, c.before);
            std::string expected = describe(path);
            SCOPED_TRACE(path.string() + " " + expected);
            auto snapshot = p.capture_managed_runtime_snapshot();
            ASSERT_TRUE(snapshot) << snapshot.error().display();
            put_state(path, c.after);
            auto restored = p.restore_managed_runtime_snapshot(*snapshot);
            ASSERT_TRUE(restored) << restored.error().error.display();
            EXPECT_EQ(describe(path), expected);
            bool is_unit = path == unit_path();
            bool changed = c.before.kind != c.after.kind || c.before.content != c.after.content;
            std::string noun = is_unit ? "managed gateway unit file" : "managed Velmar CLI wrapper";
            std::string note = (c.before.kind == PathState::absent ? "Removed " : "Restored ") + noun + " '" +
                               path.string() + "'.";
            EXPECT_EQ(std::count(restored->begin(), restored->end(), note), changed ? 1 : 0);
            if (c.before.kind == PathState::file) {
                EXPECT_EQ(mode_of(path), is_unit ? 0644u : 0755u);
            }
        }
        put_state(path, absent);
    }
}

// The rollback writes the wrapper and the unit as the text writer does: through
// "velmar.tmp" and "{unit}.service.tmp".
TEST_F(RuntimeTreeTest, TheRestoreWritesTheWrapperAndTheUnitThroughTheTextWritersNames) {
    Provisioner p = provisioner();
    put_state(wrapper_path(), {PathState::file, "#!/bin/sh\nold\n"});
    put_state(unit_path(), {PathState::file, "[Unit]\nold\n"});
    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    put_state(wrapper_path(), {PathState::file, "#!/bin/sh\nnew\n"});
    put_state(unit_path(), {PathState::file, "[Unit]\nnew\n"});
    zq::testing::FileCallRecorder calls;
    auto restored = p.restore_managed_runtime_snapshot(*snapshot);
    ASSERT_TRUE(restored) << restored.error().error.display();
    EXPECT_EQ(calls.events_of({"create", "rename"}),
              (std::vector<std::string>{"create velmar.tmp", "rename velmar.tmp velmar",
                                        "create tavo-velmar-gateway.service.tmp",
                                        "rename tavo-velmar-gateway.service.tmp tavo-velmar-gateway.service"}));
    EXPECT_EQ(calls.mode_at_first_write("velmar.tmp"), 0755u);
    EXPECT_EQ(calls.mode_at_first_write("tavo-velmar-gateway.service.tmp"), 0644u);
    EXPECT_EQ(describe(wrapper_path()), "file #!/bin/sh\nold\n");
    EXPECT_EQ(describe(unit_path()), "file [Unit]\nold\n");
}

TEST_F(RuntimeTreeTest, OtherSpecialFilesAtTheUnitOrWrapperFailTheCaptureNamingThem) {
    Provisioner p = provisioner();
    for (const fs::path& path : {unit_path(), wrapper_path()}) {
        fs::create_directories(path.parent_path());
        struct Case {
            const char* what;
            std::function<void()> make;
        } cases[] = {
            {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
            {"a directory", [&] { fs::create_directories(path); }},
            {"a socket",
             [&] {
                 int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un addr{};
                 addr.sun_family = AF_UNIX;
                 const std::string name = path.string();
                 ASSERT_LT(name.size(), sizeof addr.sun_path);
                 std::copy(name.begin(), name.end(), addr.sun_path);
                 ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                 ::close(sock);
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(path.string() + " " + c.what);
            c.make();
            auto capture = std::async(std::launch::async, [&] { return p.capture_managed_runtime_snapshot(); });
            ASSERT_EQ(capture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            auto snapshot = capture.get();
            ASSERT_FALSE(snapshot);
            EXPECT_EQ(snapshot.error().display(),
                      "'" + path.string() + "' is " + c.what + ", not a regular file or a symbolic link.");
            ASSERT_TRUE(remove_tree(path));
        }
    }
}

// The restore is killed with SIGKILL at each of its points, in a child; the runtime root
// then holds the tree as the failed step left it or the whole restored tree, and the next
// step deals with the leftovers before an install runs through again.
TEST_F(RuntimeTreeTest, ARestoreKilledAtAnyPointLeavesAWholeTree) {
    auto input = draft();
    Provisioner p = provisioner();
    run_steps(p, input, {0, 1, 2, 3, 4, 5});
    for (int i = 0; i < 50; ++i) write_file(R() / "velmar-agent" / "lib" / ("m" + std::to_string(i)), "v1", 0644);
    auto restored_tree = list_tree(R());
    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    // What the failed step left: one file changed, one gone, one new.
    write_file(R() / "velmar-agent" / "lib" / "m1", "v2", 0600);
    fs::remove(R() / "velmar-agent" / "lib" / "m2");
    write_file(R() / "data" / "half-written", "x");
    auto failed_tree = list_tree(R());
    TempDir saved;
    ASSERT_TRUE(copy_directory_tree(R(), saved / "failed"));

    auto kill_restore_at = [&](const ManagedRuntimeRecoverySnapshot& snap, const std::string& point) {
        pid_t child = ::fork();
        if (child == 0) {
            Provisioner c = provisioner();
            c.with_restore_probe([&](std::string_view at) {
                if (at != point) return;
                if (at == "copied") ::unlink((R().parent_path() / ".velmar.restoring" / "velmar-agent" / "lib" / "m0").c_str());
                ::kill(::getpid(), SIGKILL);
            });
            (void)c.restore_managed_runtime_snapshot(snap);
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };

    struct Case {
        const char* point;
        bool swapped;   // the root holds the restored tree right after the kill
        bool finished;  // ... or once the next step has dealt with the leftovers
        bool leaves;    // work of the restore lies beside the root
    } cases[] = {
        {"copy", false, false, false},  {"copied", false, false, true}, {"synced", false, false, true},
        {"marked", false, true, true},  {"swapped", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        ASSERT_TRUE(remove_tree(R()));
        ASSERT_TRUE(copy_directory_tree(saved / "failed", R()));
        ASSERT_TRUE(kill_restore_at(*snapshot, c.point));
        EXPECT_EQ(list_tree(R()), c.swapped ? restored_tree : failed_tree);
        EXPECT_EQ(leftovers().empty(), !c.leaves);
        EXPECT_TRUE(fs::exists(*snapshot->runtime_backup_dir));  // kept until the swap is done

        auto next = p.run_step_with_recovery(input, S::prepare_velmar_runtime);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        EXPECT_EQ(list_tree(R()), c.finished ? restored_tree : failed_tree);
    }

    // A root that did not exist before is moved aside whole, then removed.
    ManagedRuntimeRecoverySnapshot none;
    ASSERT_TRUE(kill_restore_at(none, "aside"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(R())));
    EXPECT_EQ(leftovers(), std::vector<std::string>{".velmar.removing"});
    run_steps(p, draft("after-the-kills"), {0, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(R() / ".local" / "bin" / "velmar"));
}

}  // namespace
}  // namespace zq::provisioner
