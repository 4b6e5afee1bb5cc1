// The runtime tree under a gateway that may write below the runtime root: links are never
// followed, copies drop setuid bits, a masked unit survives a snapshot, and a restore that
// is killed at any point leaves a whole tree behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "sim_setup.hpp"
#include "tests/support/child_process.hpp"
#include "zq-common/compiler.hpp"
#include "tests/support/file_calls_recorder.hpp"
#include "zq-provisioner/detail/nofollow.hpp"
#include "zq-provisioner/recovery.hpp"
#include "zq-provisioner/tree.hpp"

namespace zq::provisioner {
namespace {

using namespace testing;
using S = ProvisionerStepId;
using zq::testing::describe_chain;
using zq::testing::in_child;
using zq::testing::make_chain;
using zq::testing::mount_namespaces_available;
using zq::testing::private_tmpfs;

// Owner pair with a defaulted ==, so EXPECT_EQ can compare owners directly.
struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

// lstat reports a link's own owner, never its target's.
Owner owner_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return {st.st_uid, st.st_gid};
}

class RuntimeTreeTest : public SimProvisionerTest {
protected:
    // Runtime root below the setup root.
    fs::path R() const { return setup_root() / "runtime" / "velmar"; }

    // Names beside the runtime root other than the root itself.
    std::vector<std::string> leftovers() const {
        // Every name in runtime/ other than velmar itself, such as .velmar.restoring or
        // .velmar.removing after an interrupted restore.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(R().parent_path())) {
            if (e.path().filename() != "velmar") out.push_back(e.path().filename());
        }
        return out;
    }

    // An outside directory (or file in it) the runtime must never reach: 0700, uid 1.
    static fs::path make_outside(const TempDir& dir, bool file) {
        // With file set, the target is precious inside the directory, holding "keep" at 0600;
        // otherwise it is the directory itself.
        fs::path target = file ? dir / "precious" : dir.path();
        if (file) write_file(target, "keep", 0600);
        ::chmod(target.c_str(), 0700);
        // A failed chown is reported, but the target is still returned.
        if (::chown(target.c_str(), 1, 1) != 0) ADD_FAILURE() << "chown";
        return target;
    }
};

// A link put where a managed directory belongs fails the step with a message naming it, and
// nothing at the link's target changes. The four runtime subdirectories are met by
// prepare_velmar_runtime, and the three .tavohub_data directories by verify_velmar_install.
TEST_F(RuntimeTreeTest, StepsRefuseALinkWhereADirectoryBelongs) {
    auto input = draft();
    const fs::path data = R() / "data";
    struct Case {
        fs::path link;
        S step;
    } cases[] = {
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
        // Steps 0 to 5 leave the runtime tree in place for both kinds of case.
        run_steps(p, input, {0, 1, 2, 3, 4, 5});
        // The .tavohub_data directories are made by hand for the cases that replace one of them
        // with a link.
        if (c.step == S::verify_velmar_install) {
            fs::create_directories(data / ".tavohub_data" / "Projects");
            fs::create_directories(data / ".tavohub_data" / "Sessions");
        }
        // The real directory is moved aside, and a link to the outside directory takes its name.
        fs::rename(c.link, c.link.string() + ".real");
        fs::create_symlink(target, c.link);

        // Another draft, so that step 4 runs again.
        auto outcome = p.run_step_with_recovery(c.step == S::verify_velmar_install ? input : draft("fresh"), c.step);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "'" + c.link.string() +
                                               "' is a symbolic link; links below the managed runtime are not "
                                               "followed, so it was left untouched.");
        // The outside directory keeps its 0700 mode and its uid 1 owner, and it stays empty.
        EXPECT_EQ(mode_of(target), 0700u);
        EXPECT_EQ(owner_of(target), (Owner{1, 1}));
        EXPECT_TRUE(fs::is_empty(target));
        // The rollback puts a link inside the tree back as a link.
        EXPECT_TRUE(fs::is_symlink(c.link));

        // The real directory goes back and the setup root is removed, so each case starts from
        // nothing.
        fs::remove(c.link);
        fs::rename(c.link.string() + ".real", c.link);
        ASSERT_TRUE(remove_tree(setup_root()));
    }
}

// Two links inside the tree point outside it, one to a directory and one to a file. The snapshot
// copies them as links and the restore removes them as links, so the outside directory keeps its
// contents, modes and owner.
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
    // list_tree entries read as mode, kind and content, e.g. "600 file keep".
    auto before = list_tree(R());

    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    // Added after the snapshot, so the restore must remove it.
    write_file(R() / "data" / "added", "x");
    auto restored = p.restore_managed_runtime_snapshot(*snapshot);
    ASSERT_TRUE(restored) << restored.error().error.display();
    EXPECT_EQ(list_tree(R()), before);
    EXPECT_EQ(list_tree(dir), (std::map<std::string, std::string>{{".", "700 dir"}, {"inside", "600 file keep"}}));
    EXPECT_EQ(owner_of(dir / "inside"), (Owner{1, 1}));
}

// Only the permission bits survive the copy: for setuid-tool, 04755 & 0777 gives 0755, both in the
// backup and after the restore, and the sticky and setgid bits on the directories go the same way.
// The 1000:1000 owner is not carried over either; restored entries belong to uid and gid 0.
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
    // The whole velmar-agent directory is gone, so the restore has to recreate each entry.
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
    // absent leaves nothing at the path, file uses content as the file's text, and link uses it as
    // the link target.
    enum Kind { absent, file, link } kind;
    std::string content;
};

// Clears the path and puts the wanted state there; a file is written at 0644 whatever its role.
// The unlink does not remove a directory, and its failure when nothing is there is ignored.
void put_state(const fs::path& path, const PathState& s) {
    ::unlink(path.c_str());
    fs::create_directories(path.parent_path());
    if (s.kind == PathState::file) write_file(path, s.content, 0644);
    if (s.kind == PathState::link) fs::create_symlink(s.content, path);
}

// lstat, so a link is described as a link with its target instead of being followed.
std::string describe(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "absent";
    if (S_ISLNK(st.st_mode)) return "link -> " + fs::read_symlink(path).string();
    return "file " + read_file(path);
}

// Each of the unit path and the wrapper path goes through every before/after pair. The snapshot
// captures the before state, the after state is put in place, and the restore must bring back
// exactly the before state: a file, nothing, a link to /dev/null, or a relative link target.
TEST_F(RuntimeTreeTest, AMaskedUnitIsCapturedAndRestoredAsTheLink) {
    auto input = draft();
    Provisioner p = provisioner();
    // A masked unit no longer blocks the steps that take a snapshot.
    put_state(unit_path(), {PathState::link, "/dev/null"});
    run_steps(p, input, {0, 1, 2, 3, 4});
    // Steps 0 to 4 leave the masked unit as it was.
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
            // A case counts as changed when kind or content differs; masked to masked is the only
            // unchanged pair.
            bool changed = c.before.kind != c.after.kind || c.before.content != c.after.content;
            std::string noun = is_unit ? "managed gateway unit file" : "managed Velmar CLI wrapper";
            // Worked example: with nothing there before, the note reads "Removed managed gateway
            // unit file '<path>'."; otherwise it starts with "Restored".
            std::string note = (c.before.kind == PathState::absent ? "Removed " : "Restored ") + noun + " '" +
                               path.string() + "'.";
            // An unchanged path must yield no note, and a changed one exactly one.
            EXPECT_EQ(std::count(restored->begin(), restored->end(), note), changed ? 1 : 0);
            if (c.before.kind == PathState::file) {
                // A restored file gets its role's mode, 0644 for the unit and 0755 for the
                // wrapper, not the 0644 put_state wrote.
                EXPECT_EQ(mode_of(path), is_unit ? 0644u : 0755u);
            }
        }
        // Cleared before the next path's cases run.
        put_state(path, absent);
    }
}

// The rollback writes the wrapper and the unit as the text writer does: through
// "velmar.tmp" and "{unit}.service.tmp".
TEST_F(RuntimeTreeTest, TheRestoreWritesTheWrapperAndTheUnitThroughTheTextWritersNames) {
    // Both files are changed after the snapshot, so the restore must rewrite both.
    Provisioner p = provisioner();
    put_state(wrapper_path(), {PathState::file, "#!/bin/sh\nold\n"});
    put_state(unit_path(), {PathState::file, "[Unit]\nold\n"});
    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    put_state(wrapper_path(), {PathState::file, "#!/bin/sh\nnew\n"});
    put_state(unit_path(), {PathState::file, "[Unit]\nnew\n"});
    // Records, by file name, the file creations and renames made from here on.
    zq::testing::FileCallRecorder calls;
    auto restored = p.restore_managed_runtime_snapshot(*snapshot);
    ASSERT_TRUE(restored) << restored.error().error.display();
    // The wrapper comes first, then the unit, each created under its .tmp name and then renamed
    // onto its final name.
    EXPECT_EQ(calls.events_of({"create", "rename"}),
              (std::vector<std::string>{"create velmar.tmp", "rename velmar.tmp velmar",
                                        "create tavo-velmar-gateway.service.tmp",
                                        "rename tavo-velmar-gateway.service.tmp tavo-velmar-gateway.service"}));
    // The temporary file already has the final mode when its first byte is written.
    EXPECT_EQ(calls.mode_at_first_write("velmar.tmp"), 0755u);
    EXPECT_EQ(calls.mode_at_first_write("tavo-velmar-gateway.service.tmp"), 0644u);
    EXPECT_EQ(describe(wrapper_path()), "file #!/bin/sh\nold\n");
    EXPECT_EQ(describe(unit_path()), "file [Unit]\nold\n");
}

// A FIFO, a directory or a socket at either managed path fails the capture, and the message names
// what was found there.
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
                 // Binding a Unix socket leaves a socket file at the path; closing the descriptor
                 // does not remove it.
                 int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un addr{};
                 addr.sun_family = AF_UNIX;
                 const std::string name = path.string();
                 // sun_path has a fixed size, and the zeroed address keeps a shorter name
                 // NUL-terminated.
                 ASSERT_LT(name.size(), sizeof addr.sun_path);
                 std::copy(name.begin(), name.end(), addr.sun_path);
                 ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                 ::close(sock);
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(path.string() + " " + c.what);
            c.make();
            // The capture runs on its own thread and must be ready within 20 seconds; a FIFO at
            // the path must not keep it waiting.
            auto capture = std::async(std::launch::async, [&] { return p.capture_managed_runtime_snapshot(); });
            ASSERT_EQ(capture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            auto snapshot = capture.get();
            ASSERT_FALSE(snapshot);
            EXPECT_EQ(snapshot.error().display(),
                      "'" + path.string() + "' is " + c.what + ", not a regular file or a symbolic link.");
            // Removed before the next kind is made at the same path.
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
    // Fifty library files give the restore's copy more than a handful of entries.
    for (int i = 0; i < 50; ++i) write_file(R() / "velmar-agent" / "lib" / ("m" + std::to_string(i)), "v1", 0644);
    // The tree the restore should produce.
    auto restored_tree = list_tree(R());
    auto snapshot = p.capture_managed_runtime_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    // What the failed step left: one file changed, one gone, one new.
    write_file(R() / "velmar-agent" / "lib" / "m1", "v2", 0600);
    fs::remove(R() / "velmar-agent" / "lib" / "m2");
    write_file(R() / "data" / "half-written", "x");
    auto failed_tree = list_tree(R());
    TempDir saved;
    // The failed tree is saved so that each case can start from it again.
    ASSERT_TRUE(copy_directory_tree(R(), saved / "failed"));

    // Forks a child that restores the snapshot and kills itself with SIGKILL when the restore
    // probe reports the named point. Returns true only if the child died of SIGKILL, that is, the
    // point was reached; a restore that ends without reaching it exits with status 3.
    auto kill_restore_at = [&](const ManagedRuntimeRecoverySnapshot& snap, const std::string& point) {
        pid_t child = ::fork();
        if (child == 0) {
            Provisioner c = provisioner();
            c.with_restore_probe([&](std::string_view at) {
                if (at != point) return;
                // At "copied" the child also deletes m0 from the staging copy at
                // .velmar.restoring, so that copy no longer matches the snapshot.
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

    // From the flags: a kill at copy leaves nothing beside the root, at copied or synced the next
    // step discards the staging work, from marked on the next step completes the swap, and at
    // swapped the root already holds the restored tree.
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
        // Each case starts from the saved failed tree.
        ASSERT_TRUE(remove_tree(R()));
        ASSERT_TRUE(copy_directory_tree(saved / "failed", R()));
        ASSERT_TRUE(kill_restore_at(*snapshot, c.point));
        EXPECT_EQ(list_tree(R()), c.swapped ? restored_tree : failed_tree);
        EXPECT_EQ(leftovers().empty(), !c.leaves);
        EXPECT_TRUE(fs::exists(*snapshot->runtime_backup_dir));  // kept until the swap is done

        // prepare_velmar_runtime, run with recovery, is the step that meets the leftovers.
        auto next = p.run_step_with_recovery(input, S::prepare_velmar_runtime);
        ASSERT_TRUE(next) << next.error().message;
        // The streamed name is only evaluated when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        EXPECT_EQ(list_tree(R()), c.finished ? restored_tree : failed_tree);
    }

    // A root that did not exist before is moved aside whole, then removed.
    ManagedRuntimeRecoverySnapshot none;
    // Killed at aside, the root has been renamed to .velmar.removing and is gone from its own
    // path.
    ASSERT_TRUE(kill_restore_at(none, "aside"));
    // symlink_status, so a dangling link at the root would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(R())));
    EXPECT_EQ(leftovers(), std::vector<std::string>{".velmar.removing"});
    // A full run with a new draft clears .velmar.removing and installs the runtime again.
    run_steps(p, draft("after-the-kills"), {0, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(R() / ".local" / "bin" / "velmar"));
}

// The runtime moved to a bigger disk: root made the runtime root a link to it. Every step
// works inside the target, and a rollback puts the tree back there, keeping the link.
TEST_F(RuntimeTreeTest, ALinkedRuntimeRootIsWorkedOnInsideItsTargetAndTheLinkStays) {
    // The runtime root is made a link to a directory on the temporary disk before any step runs.
    TempDir disk;
    const fs::path target = disk / "velmar";
    fs::create_directories(target);
    fs::create_directories(R().parent_path());
    fs::create_symlink(target, R());
    Provisioner p = provisioner();
    // Steps 0 to 6 and 10 run, and their files land inside the target through the link.
    run_steps(p, draft(), {0, 1, 2, 3, 4, 5, 6, 10});
    ASSERT_TRUE(fs::is_symlink(R()));
    EXPECT_EQ(fs::read_symlink(R()), target);
    EXPECT_TRUE(fs::exists(target / "config" / "install-context.json"));
    EXPECT_TRUE(fs::exists(target / "config" / "install-verification.json"));
    EXPECT_TRUE(fs::exists(target / ".local" / "bin" / "velmar"));
    EXPECT_TRUE(fs::is_directory(target / "data" / ".tavohub_data" / "Sessions"));
    // Only the 0750 bits are required on the target; other bits do not matter here.
    EXPECT_EQ(mode_of(target) & 0750, 0750u);
    EXPECT_TRUE(backups().empty());

    // The gateway rewrites its own state file when the rollback restarts it.
    auto tree = [&] {
        auto listed = list_tree(target);
        listed.erase("data/gateway-state.json");
        return listed;
    };
    auto before = tree();
    ::setenv("TAVO_VELMAR_INSTALL_COMMAND",
             "rm -rf \"$TAVO_VELMAR_RUNTIME_CONFIG\"; echo half > \"$VELMAR_INSTALL_DIR/new\"; exit 3", 1);
    // The failing install removes the config directory, adds a file in the install directory and
    // exits 3, so the restore has entries both to bring back and to remove.
    Provisioner failing = provisioner();
    auto outcome = failing.run_step_with_recovery(draft("moved-disk"), S::install_velmar_core);
    ASSERT_FALSE(outcome);
    const auto& notes = outcome.error().recovery_notes;
    // The rollback's notes include the runtime restore, naming the link path.
    EXPECT_NE(std::find(notes.begin(), notes.end(), "Restored managed Velmar runtime directory '" + R().string() + "'."),
              notes.end());
    ASSERT_TRUE(fs::is_symlink(R()));
    EXPECT_EQ(fs::read_symlink(R()), target);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(leftovers().empty());
    // Nothing but velmar lies beside the target, so no staging or removal work remains on its
    // disk.
    std::vector<std::string> beside_target;
    for (const auto& e : fs::directory_iterator(disk.path())) beside_target.push_back(e.path().filename());
    EXPECT_EQ(beside_target, std::vector<std::string>{"velmar"});
    EXPECT_TRUE(backups().empty());
}

// The workspace is root's own: a link there is followed, through the steps and the
// backups of a rollback.
TEST_F(RuntimeTreeTest, ALinkedWorkspaceIsFollowed) {
    TempDir elsewhere;
    fs::create_directories(setup_root());
    // The phase3 workspace is a link into another temporary directory.
    fs::create_symlink(elsewhere.path(), setup_root() / "phase3");
    Provisioner p = provisioner();
    auto input = draft();
    run_steps(p, input, {0, 1, 2, 3, 4});
    ASSERT_TRUE(fs::is_symlink(setup_root() / "phase3"));
    // The workspace's 0750 mode lands on the link's target.
    EXPECT_EQ(mode_of(elsewhere.path()), 0750u);
    EXPECT_TRUE(fs::exists(elsewhere / "install-plan.json"));
    EXPECT_TRUE(fs::exists(elsewhere / "install-secrets.key"));
    EXPECT_TRUE(fs::exists(elsewhere / "checkpoints.json"));

    auto before = list_tree(R());
    ::setenv("TAVO_VELMAR_INSTALL_COMMAND", "echo half > \"$TAVO_VELMAR_RUNTIME_DATA/new\"; exit 3", 1);
    Provisioner failing = provisioner();
    auto outcome = failing.run_step_with_recovery(input, S::install_velmar_core);
    ASSERT_FALSE(outcome);
    // The runtime restore is the only recovery note.
    EXPECT_EQ(outcome.error().recovery_notes,
              std::vector<std::string>{"Restored managed Velmar runtime directory '" + R().string() + "'."});
    EXPECT_EQ(list_tree(R()), before);
    EXPECT_TRUE(fs::is_symlink(setup_root() / "phase3"));
    // The rollback's backup under recovery-backups, inside the linked workspace, is gone
    // afterwards.
    EXPECT_TRUE(fs::is_empty(elsewhere / "recovery-backups"));
}

// A file `size` bytes long that holds `mark` at each offset and nothing elsewhere; "" or
// what failed.
std::string write_sparse(const fs::path& path, off_t size, const std::vector<off_t>& offsets, const std::string& mark) {
    // ftruncate extends the file without writing, which leaves holes, and pwrite then puts mark at
    // each offset. Each failure comes back as text ending in "; " so that results can be
    // concatenated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return "cannot make " + path.string() + "; ";
    bool ok = ::ftruncate(fd, size) == 0;
    // Once one write fails, the && skips the rest.
    for (off_t at : offsets) ok = ok && ::pwrite(fd, mark.data(), mark.size(), at) == static_cast<ssize_t>(mark.size());
    ::close(fd);
    return ok ? "" : "cannot write " + path.string() + "; ";
}

// What is wrong with the copy at `path` of what `write_sparse` made; "" when nothing.
std::string check_sparse(const fs::path& path, off_t size, const std::vector<off_t>& offsets, const std::string& mark) {
    // Checks the size, that at most 1 MiB is allocated (st_blocks counts 512-byte units), each
    // mark at its offset, and that the 4,096 bytes at 1 MiB read as zeros, which is a hole in both
    // test files.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path.string() + " missing; ";
    std::ostringstream out;
    if (st.st_size != size) out << path.string() << " has " << st.st_size << " bytes; ";
    if (st.st_blocks * 512 > (1 << 20)) out << path.string() << " takes " << st.st_blocks * 512 << " bytes on disk; ";
    // If the open fails, every pread fails too and each mark is reported lost.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (off_t at : offsets) {
        std::string got(mark.size(), '\0');
        if (::pread(fd, got.data(), got.size(), at) != static_cast<ssize_t>(got.size()) || got != mark)
            out << path.string() << " lost its data at " << at << "; ";
    }
    std::string zeros(4096, '\0'), got(4096, 'x');
    if (::pread(fd, got.data(), got.size(), 1 << 20) != 4096 || got != zeros) out << path.string() << " not zero in a hole; ";
    ::close(fd);
    return out.str();
}

// The four names must be one file with four links, and no other name of it.
std::string check_names_of_one_file(const std::vector<fs::path>& names) {
    // Every name must share one inode, and its link count must equal the number of names. If a
    // backup shared inodes with the live tree, each would carry eight links and the check would
    // report it.
    std::set<ino_t> inodes;
    std::ostringstream out;
    for (const auto& n : names) {
        struct stat st {};
        if (::lstat(n.c_str(), &st) != 0) {
            out << n.string() << " missing; ";
            continue;
        }
        inodes.insert(st.st_ino);
        if (st.st_nlink != names.size()) out << n.string() << " has " << st.st_nlink << " links; ";
    }
    if (inodes.size() != 1) out << "the names are " << inodes.size() << " files; ";
    return out.str();
}

// On a small file system of its own: 8 GiB that cost their writer nothing and 1 GiB under
// four names go through a snapshot and a restore as what they take, not what they show.
TEST_F(RuntimeTreeTest, SparseFilesAndHardLinksGoThroughASnapshotAndARestoreAsCpKeepsThem) {
    // Needs a private tmpfs, and so a mount namespace.
    if (!mount_namespaces_available()) GTEST_SKIP() << "needs a mount namespace (root)";
    // in_child runs the body in a child process and returns its text; empty means no problem was
    // found.
    const std::string report = in_child([&]() -> std::string {
        // A 64 MiB tmpfs over the setup root, so an 8 GiB file fits only if its holes stay holes.
        if (auto e = private_tmpfs(setup_root(), "size=64m"); !e.empty()) return e;
        // huge - 5 keeps the four-byte mark off the last byte, so the file also ends in a hole.
        const off_t huge = off_t(8) << 30, gib = off_t(1) << 30;
        const std::vector<off_t> huge_marks{0, off_t(3) << 30, huge - 5}, gib_marks{4096, gib / 2};
        fs::create_directories(R() / "data");
        fs::create_directories(R() / "logs");
        fs::create_directories(R() / "velmar-agent" / "lib");
        if (auto e = write_sparse(R() / "data" / "huge", huge, huge_marks, "mark") +
                     write_sparse(R() / "data" / "one", gib, gib_marks, "page");
            !e.empty())
            return e;
        const std::vector<std::string> others{"data/two", "logs/three", "velmar-agent/lib/four"};
        // Three more hard links give one file four names.
        for (const auto& o : others) fs::create_hard_link(R() / "data" / "one", R() / o);
        auto names_in = [&](const fs::path& root) {
            std::vector<fs::path> out{root / "data" / "one"};
            for (const auto& o : others) out.push_back(root / o);
            return out;
        };
        auto check = [&](const fs::path& root, const char* what) {
            std::string problems = check_sparse(root / "data" / "huge", huge, huge_marks, "mark") +
                                   check_sparse(root / "data" / "one", gib, gib_marks, "page") +
                                   check_names_of_one_file(names_in(root));
            return problems.empty() ? problems : std::string(what) + ": " + problems;
        };

        Provisioner p = provisioner();
        auto snapshot = p.capture_managed_runtime_snapshot();
        if (!snapshot) return "capture: " + snapshot.error().display();
        if (!snapshot->runtime_backup_dir) return "no backup";
        // The backup is checked before the restore.
        std::string problems = check(*snapshot->runtime_backup_dir, "backup");

        // What a failed step left: one name gone, the big file rewritten in full.
        fs::remove(R() / "logs" / "three");
        // Rewritten as a 4,096-byte file; O_TRUNC drops the old contents.
        problems += write_sparse(R() / "data" / "huge", 4096, {0}, "new!");
        auto restored = p.restore_managed_runtime_snapshot(*snapshot);
        if (!restored) return problems + "restore: " + restored.error().error.display();
        problems += check(R(), "restored");
        // A successful restore removes the backup.
        if (fs::exists(*snapshot->runtime_backup_dir)) problems += "the backup stayed; ";
        return problems;
    });
    EXPECT_EQ(report, "");
}

// What a tree takes on disk, as the copy counts it: each directory, file and link once.
std::uint64_t allocated(const fs::path& root) {
    // Sums st_blocks * 512 over the root and everything below it, using lstat so that links count
    // as themselves. Only directories, regular files and links count, and a non-directory with
    // several links is counted once per inode.
    std::set<ino_t> seen;
    std::uint64_t total = 0;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !seen.insert(st.st_ino).second) return;
        total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    add(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
    return total;
}

// With a 10 MiB blob added, the runtime tree does not fit in a 16 MiB file system beside the
// capture's reserve. install_velmar_core fails at once, and it leaves no backup, no recovery notes
// and no receipt from the installer.
TEST_F(RuntimeTreeTest, ATreeThatDoesNotFitFailsTheStepAtOnceAndLeavesNoBackup) {
    if (!mount_namespaces_available()) GTEST_SKIP() << "needs a mount namespace (root)";
    auto input = draft();
    const std::string report = in_child([&]() -> std::string {
        if (auto e = private_tmpfs(setup_root(), "size=16m"); !e.empty()) return e;
        Provisioner p = provisioner();
        for (S step : {S::prepare_workspace, S::write_install_plan, S::write_secret_bundle, S::write_config_preview,
                       S::prepare_velmar_runtime}) {
            if (auto done = p.run_step_with_recovery(input, step); !done) return "step: " + done.error().message;
        }
        write_file(R() / "velmar-agent" / "blob", std::string(10u << 20, 'x'));
        const fs::path kept = setup_root() / "phase3" / "recovery-backups";
        fs::create_directories(kept);
        struct statvfs vfs {};
        ::statvfs(kept.c_str(), &vfs);
        // Free space as an unprivileged writer sees it: f_bavail, in units of f_frsize.
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        // The reserve is a twentieth of the file system, capped at 64 MiB; for this 16 MiB tmpfs
        // that is about 0.8 MiB.
        const std::uint64_t reserve =
            std::min<std::uint64_t>(64u << 20, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize / 20);
        // The expected text, built from the same figures the copy reads.
        const std::string expected = "Not enough space to copy '" + R().string() + "': the tree takes " +
                                     std::to_string(allocated(R())) + " bytes and the file system of '" +
                                     kept.string() + "' has " + std::to_string(free_bytes) + " bytes free, of which " +
                                     std::to_string(reserve) + " are kept in reserve.";

        std::string problems;
        auto failed = p.run_step_with_recovery(input, S::install_velmar_core);
        if (failed) return "the step ran";
        if (failed.error().message != expected) problems += "message: " + failed.error().message + "; ";
        // No snapshot exists when the step fails, so there is nothing to recover and no note.
        if (!failed.error().recovery_notes.empty()) problems += "notes; ";
        if (!backups().empty()) problems += "a backup was left: " + backups().front() + "; ";
        if (fs::exists(R() / "config" / "install-receipt.json")) problems += "the installer ran; ";

        // Once there is room again, the same step runs.
        fs::remove(R() / "velmar-agent" / "blob");
        if (auto again = p.run_step_with_recovery(input, S::install_velmar_core); !again)
            problems += "retry: " + again.error().message;
        return problems;
    });
    EXPECT_EQ(report, "");
}

// A copy that fits by its bytes but runs out of room on the way (here the backup file
// system's inodes) fails the capture naming the file it could not make, and keeps what it
// copied: a backup stays on disk after a failed capture.
TEST_F(RuntimeTreeTest, ACopyThatRunsOutOfRoomOnTheWayKeepsItsPartialBackup) {
    if (!mount_namespaces_available()) GTEST_SKIP() << "needs a mount namespace (root)";
    Provisioner p = provisioner();
    run_steps(p, draft(), {0, 1, 2, 3, 4});
    ZQ_GCC_BUG_105651_BEGIN
    for (int i = 0; i < 100; ++i) write_file(R() / "velmar-agent" / ("m" + std::to_string(i)), "x");
    ZQ_GCC_BUG_105651_END
    const std::string report = in_child([&]() -> std::string {
        const fs::path kept = setup_root() / "phase3" / "recovery-backups";
        // A tmpfs over recovery-backups with room for the bytes but only 40 inodes.
        if (auto e = private_tmpfs(kept, "size=16m,nr_inodes=40"); !e.empty()) return e;
        auto snapshot = p.capture_managed_runtime_snapshot();
        if (snapshot) return "the capture fitted";
        std::string problems;
        const std::string text = snapshot.error().display();
        // The message names the file it could not make, under a backup directory whose name starts
        // with runtime-root-.
        const std::string start = "I/O error: '" + kept.string() + "/runtime-root-";
        if (text.rfind(start, 0) != 0 || text.find("': No space left on device (os error 28)") == std::string::npos)
            problems += text + "; ";
        if (snapshot.error().os_errno != ENOSPC) problems += "errno; ";
        // Exactly one backup directory must stay behind.
        if (backups().size() != 1) return problems + "backups: " + std::to_string(backups().size());
        // The partial backup holds what was copied before the room ran out.
        const fs::path backup = kept / backups().front();
        // The config directory was copied before the inodes ran out.
        if (!fs::exists(backup / "config")) problems += "the partial backup lost its copies; ";
        return problems;
    });
    EXPECT_EQ(report, "");
}

// On a small file system of its own, a runtime whose copy fits in the free space but not
// beside the capture's reserve: the capture refuses it, and a restore of the same tree
// goes through, counting all that root may use and keeping no reserve.
TEST_F(RuntimeTreeTest, TheRestoreNeedsTheTreesRoomWithoutTheCapturesReserve) {
    if (!mount_namespaces_available()) GTEST_SKIP() << "needs a mount namespace (root)";
    const std::string report = in_child([&]() -> std::string {
        if (auto e = private_tmpfs(setup_root(), "size=32m"); !e.empty()) return e;
        // A backup made by hand where the capture puts its copies.
        const fs::path backup = setup_root() / "phase3" / "recovery-backups" / "runtime-root-1";
        write_file(R() / "velmar-agent" / "blob", std::string(4u << 20, 'x'));
        if (auto copied = copy_directory_tree(R(), backup); !copied) return "backup: " + copied.error().display();
        write_file(R() / "velmar-agent" / "blob", "changed by the failed step");
        const std::uint64_t needed = allocated(backup);
        struct statvfs vfs {};
        ::statvfs(setup_root().c_str(), &vfs);
        // Free blocks including those kept for root: f_bfree rather than f_bavail.
        const std::uint64_t free_now = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
        const std::uint64_t reserve = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize / 20;  // 1.6 MiB
        // Leave the tree's room and half the reserve.
        const std::uint64_t filler = free_now - needed - reserve / 2;
        {
            // The filler leaves the tree's size plus half the reserve free, which is enough for a
            // restore but not for a capture.
            int fd = ::open((setup_root() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(filler)) != 0) return "filler";
            ::close(fd);
        }
        std::string problems;
        // A second copy under the capture's rules must be refused with the reserve clause and must
        // leave no directory behind.
        auto captured = copy_directory_tree(backup, setup_root() / "phase3" / "recovery-backups" / "runtime-root-2");
        if (captured) problems += "the capture's copy fitted; ";
        else if (captured.error().display().find("are kept in reserve.") == std::string::npos)
            problems += "capture: " + captured.error().display() + "; ";
        if (fs::exists(setup_root() / "phase3" / "recovery-backups" / "runtime-root-2")) problems += "capture made it; ";
        // replace_tree, the restore's copy, needs only the tree's own room, so it goes through.
        if (auto restored = replace_tree(backup, R()); !restored) return problems + "restore: " + restored.error().display();
        if (read_file(R() / "velmar-agent" / "blob") != std::string(4u << 20, 'x')) problems += "not restored; ";

        // With less room than the tree takes, the restore's text names both figures.
        fs::remove(setup_root() / "filler");
        ::statvfs(setup_root().c_str(), &vfs);
        const std::uint64_t left = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
        {
            int fd = ::open((setup_root() / "filler2").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            // Leaves about half the tree's room free.
            if (fd < 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(left - needed / 2)) != 0) return "filler2";
            ::close(fd);
        }
        ::statvfs(setup_root().c_str(), &vfs);
        // statvfs was read again, so the expected text carries the figure the restore sees. The
        // refusal names the runtime root's parent and has no reserve clause.
        const std::string expected = "Not enough space to copy '" + backup.string() + "': the tree takes " +
                                     std::to_string(needed) + " bytes and the file system of '" +
                                     R().parent_path().string() + "' has " +
                                     std::to_string(static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize) +
                                     " bytes free.";
        auto refused = replace_tree(backup, R());
        if (refused) problems += "the restore fitted; ";
        else if (refused.error().display() != expected) problems += "text: " + refused.error().display() + "; ";
        return problems;
    });
    EXPECT_EQ(report, "");
}

// Under the descriptor limit a service manager gives (1,024), a tree far deeper than that
// goes through a snapshot, a restore and a removal.
TEST_F(RuntimeTreeTest, ADeepTreeIsCopiedRestoredAndRemovedUnderAServiceDescriptorLimit) {
    Provisioner p = provisioner();
    run_steps(p, draft(), {0, 1, 2, 3, 4});
    const std::string report = in_child([&]() -> std::string {
        // The descriptor limit applies inside the child only.
        if (auto e = zq::testing::limit_descriptors(1024); !e.empty()) return e;
        // A chain 1,500 directories deep below data, more levels than the 1,024 descriptors
        // allowed, so a walk that held one descriptor per level would run out.
        if (auto e = make_chain(R() / "data", 1500); !e.empty()) return e;
        std::string problems;
        auto snapshot = p.capture_managed_runtime_snapshot();
        if (!snapshot) return "capture: " + snapshot.error().display();
        // The backup must hold the full chain.
        if (auto seen = describe_chain(*snapshot->runtime_backup_dir / "data"); seen != "1500 bottom")
            problems += "backup: " + seen + "; ";
        // The failed step's change: the chain cut off near its top.
        if (auto cut = remove_tree(R() / "data" / "d" / "d"); !cut) problems += "cut: " + cut.error().display() + "; ";
        // Cutting two levels down leaves a single level with no leaf.
        if (auto seen = describe_chain(R() / "data"); seen != "1 (no leaf)") problems += "cut: " + seen + "; ";
        auto restored = p.restore_managed_runtime_snapshot(*snapshot);
        if (!restored) return problems + "restore: " + restored.error().error.display();
        if (auto seen = describe_chain(R() / "data"); seen != "1500 bottom") problems += "restored: " + seen + "; ";
        if (fs::exists(*snapshot->runtime_backup_dir)) problems += "the backup stayed; ";
        // The whole tree is then removed under the same limit.
        if (auto gone = remove_tree(R()); !gone) problems += "removal: " + gone.error().display() + "; ";
        if (fs::exists(fs::symlink_status(R()))) problems += "the tree stayed; ";
        return problems;
    });
    EXPECT_EQ(report, "");
    (void)remove_tree(R());  // whatever the child left, for the temporary directory's sake
}


}  // namespace
}  // namespace zq::provisioner
