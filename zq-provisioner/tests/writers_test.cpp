/*
 * Tests the atomic file writers: temporary names derived from the target, JSON records saved at
 * 0640 in 0750 directories, and text files whose permission step is run on the temporary file.
 * Created directories are synced after the rename, and a failed step leaves the old file in place;
 * a recorder of file calls checks the order. A hook put into the writer's file-call table lets one
 * test swap a directory for a link between the walk and the write. The last tests pin that links
 * below the managed runtime root are refused or not followed, while links above it are followed.
 */
#include "zq-provisioner/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zq-common/compiler.hpp"
#include "tests/support/file_calls_recorder.hpp"
#include "zq-provisioner/detail/nofollow.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/validation/webhook_subscriptions.hpp"

namespace zq::provisioner {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// A record exercising what the JSON writer must encode: an integer, an empty map and list, an
// unset optional and a map given out of order; json_fields gives the keys in output order.
struct Sample {
    std::uint16_t version = 1;
    zq::json::StringMap empty_map;
    std::vector<std::string> empty_list;
    std::optional<std::string> absent;
    // Given b before a; the saved file lists a first, so maps are written sorted by key.
    zq::json::StringMap settings{{"b", "2"}, {"a", "1"}};

    static constexpr std::string_view json_name = "Sample";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("version", &Sample::version), j::required("empty_map", &Sample::empty_map),
                          j::required("empty_list", &Sample::empty_list), j::optional("absent", &Sample::absent),
                          j::required("settings", &Sample::settings)};
    }
};

// The given extension replaces only the last one, or is added where there is none: '.tar.gz' loses
// '.gz', a leading dot starts no extension, and a trailing dot is an empty extension that is
// replaced.
TEST(WithExtension, Rules) {
    struct Case {
        const char* in;
        const char* ext;
        const char* out;
    } cases[] = {
        {"/a/checkpoints.json", "json.tmp", "/a/checkpoints.json.tmp"},
        {"/a/plain", "json.tmp", "/a/plain.json.tmp"},
        {"/a/archive.tar.gz", "json.tmp", "/a/archive.tar.json.tmp"},
        {"/a/.hidden", "json.tmp", "/a/.hidden.json.tmp"},
        {"/a/install-secrets.key", "key.tmp", "/a/install-secrets.key.tmp"},
        {"/a/trailing.", "json.tmp", "/a/trailing.json.tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_extension(c.in, c.ext), c.out) << c.in;
}

// Unlike with_extension, '.tmp' is appended to the whole file name, keeping any extension,
// dotfiles included.
TEST(TextTemporaryPath, Rules) {
    EXPECT_EQ(text_temporary_path("/etc/systemd/system/tavo-velmar-gateway.service"),
              "/etc/systemd/system/tavo-velmar-gateway.service.tmp");
    EXPECT_EQ(text_temporary_path("/usr/local/bin/velmar"), "/usr/local/bin/velmar.tmp");
    EXPECT_EQ(text_temporary_path("/x/.profile"), "/x/.profile.tmp");
    EXPECT_EQ(text_temporary_path("/x/unit.\xff"), "/x/unit.\xef\xbf\xbd.tmp");
}

// Both missing directories are created; the file's directory ends at 0750, the file at 0640, no
// temporary remains, and the text is two-space indented with null for the unset optional.
TEST(SaveJson, CreatesTheDirectoryAt0750AndTheFileAt0640) {
    TempDir dir;
    fs::path target = dir / "setup" / "phase3" / "install-plan.json";
    ASSERT_TRUE(save_json(target, Sample{}));
    EXPECT_EQ(mode_of(dir / "setup" / "phase3"), 0750u);
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_FALSE(fs::exists(dir / "setup" / "phase3" / "install-plan.json.tmp"));
    EXPECT_EQ(read_file(target),
              "{\n"
              "  \"version\": 1,\n"
              "  \"empty_map\": {},\n"
              "  \"empty_list\": [],\n"
              "  \"absent\": null,\n"
              "  \"settings\": {\n"
              "    \"a\": \"1\",\n"
              "    \"b\": \"2\"\n"
              "  }\n"
              "}");
}

// An existing 0755 directory is narrowed to 0750 and a 0600 file replaced at 0640, so the modes
// are set on existing paths too, not only at creation.
TEST(SaveJson, SetsAnExistingDirectoryTo0750AndReplacesTheFile) {
    TempDir dir;
    fs::create_directories(dir / "ws");
    ::chmod((dir / "ws").c_str(), 0755);
    testing::write_file(dir / "ws" / "checkpoints.json", "old", 0600);
    ASSERT_TRUE(save_json(dir / "ws" / "checkpoints.json", Sample{}));
    EXPECT_EQ(mode_of(dir / "ws"), 0750u);
    EXPECT_EQ(mode_of(dir / "ws" / "checkpoints.json"), 0640u);
    EXPECT_EQ(read_file(dir / "ws" / "checkpoints.json").substr(0, 1), "{");
}

// Errors read 'I/O error: <system text> (os error <errno>)'.
TEST(SaveJson, FailsWithIoWhenTheParentIsAFile) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    auto st = save_json(dir / "file" / "x.json", Sample{});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is_io());
    // mkdir's own error for the file in the directory's place.
    EXPECT_EQ(st.error().display(), "I/O error: File exists (os error 17)");
    // A file further up the way gives mkdir's error for the first missing directory.
    auto deeper = save_json(dir / "file" / "sub" / "x.json", Sample{});
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().display(), "I/O error: Not a directory (os error 20)");
    // The text writer makes its directory the same way, so the file standing at 'file' gives the
    // same EEXIST.
    auto text = write_text_file_atomically(dir / "file" / "velmar", "x", set_executable_permissions);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "I/O error: File exists (os error 17)");
}

// Parts that already exist, a trailing separator, a '.' part, the root and an empty path all count
// as success.
TEST(CreateDirectoryAll, ExistingDirectoriesOnTheWayAreFine) {
    TempDir dir;
    ASSERT_TRUE(create_directory_all(dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_directory_all(dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_directory_all(dir / "a" / "b" / "d" / ""));
    ASSERT_TRUE(create_directory_all(dir / "a" / "." / "e"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "d"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "e"));
    ASSERT_TRUE(create_directory_all("/"));
    ASSERT_TRUE(create_directory_all(""));
    // A link to a directory counts as the directory.
    fs::create_directory_symlink(dir / "a", dir / "link");
    ASSERT_TRUE(create_directory_all(dir / "link" / "f"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "f"));
}

// Global so a plain function and a captureless lambda can record which path the permission step
// was given.
fs::path seen_by_permissions;
Status remember_then_executable(const fs::path& p) {
    seen_by_permissions = p;
    return set_executable_permissions(p);
}

// The permission step receives the temporary path, and the final mode is what it sets: 0755 for
// the wrapper, 0644 for the service unit. The existing parent keeps its 0775, unlike the 0750
// save_json sets.
TEST(WriteTextFileAtomically, TemporaryNameAndModes) {
    TempDir dir;
    fs::create_directories(dir / "usr" / "local" / "bin");
    ::chmod((dir / "usr" / "local" / "bin").c_str(), 0775);
    fs::path wrapper = dir / "usr" / "local" / "bin" / "velmar";
    ASSERT_TRUE(write_text_file_atomically(wrapper, "#!/bin/sh\n", remember_then_executable));
    EXPECT_EQ(seen_by_permissions, dir / "usr" / "local" / "bin" / "velmar.tmp");
    EXPECT_EQ(mode_of(wrapper), 0755u);
    EXPECT_EQ(mode_of(dir / "usr" / "local" / "bin"), 0775u);  // the parent keeps its mode
    EXPECT_EQ(read_file(wrapper), "#!/bin/sh\n");
    // After the rename the temporary name no longer exists.
    EXPECT_FALSE(fs::exists(seen_by_permissions));

    fs::path unit = dir / "etc" / "systemd" / "system" / "tavo-velmar-gateway.service";
    ASSERT_TRUE(write_text_file_atomically(unit, "[Unit]\n", [](const fs::path& p) {
        seen_by_permissions = p;
        return set_service_unit_permissions(p);
    }));
    EXPECT_EQ(seen_by_permissions.filename(), "tavo-velmar-gateway.service.tmp");
    EXPECT_EQ(mode_of(unit), 0644u);
}

// The step's error is returned as is, and the target keeps 'old', so the rename never happened.
TEST(WriteTextFileAtomically, APermissionFailureLeavesTheTargetAlone) {
    TempDir dir;
    testing::write_file(dir / "unit.service", "old");
    auto st = write_text_file_atomically(dir / "unit.service", "new", [](const fs::path&) -> Status {
        return fail_errno(EPERM);
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "I/O error: Operation not permitted (os error 1)");
    EXPECT_EQ(read_file(dir / "unit.service"), "old");
}

// The given mode results both on an existing 0666 file under umask 0 and on a new file under umask
// 077, so neither the umask nor an earlier mode decides it.
TEST(WriteFileWithMode, ModeHoldsFromTheFirstByteWhateverTheUmask) {
    TempDir dir;
    mode_t old = ::umask(0);
    fs::path key = dir / "install-secrets.key.tmp";
    testing::write_file(key, "previous", 0666);  // an existing file keeps its mode through open
    ASSERT_TRUE(write_file_with_mode(key, "k", 0600));
    EXPECT_EQ(mode_of(key), 0600u);
    ::umask(077);
    ASSERT_TRUE(write_file_with_mode(dir / "shared", "s", 0640));
    EXPECT_EQ(mode_of(dir / "shared"), 0640u);
    ::umask(old);
    EXPECT_EQ(read_file(key), "k");
}

// Both writers sync the file before its rename, then its directory and every directory
// they created on the way, up to the first one that was already there.
TEST(Writers, CreatedDirectoriesAreSyncedAfterTheRename) {
    TempDir dir;
    const std::string d = dir.path().string();
    {
        // Each block has its own recorder, so the second list starts empty. Worked through: phase3
        // and setup were made, so phase3 (holding the file), setup (holding phase3) and d (holding
        // setup) are synced, d being the first that already existed. Files are recorded by bare
        // name, directories by full path.
        zq::testing::FileCallRecorder calls;
        ASSERT_TRUE(save_json(dir / "setup" / "phase3" / "install-plan.json", Sample{}));
        EXPECT_EQ(calls.events_of({"fsync", "rename"}),
                  (std::vector<std::string>{"fsync install-plan.json.tmp", "rename install-plan.json.tmp install-plan.json",
                                            "fsync " + d + "/setup/phase3", "fsync " + d + "/setup", "fsync " + d}));
    }
    {
        zq::testing::FileCallRecorder calls;
        ASSERT_TRUE(write_text_file_atomically(dir / "usr" / "bin" / "velmar", "#!/bin/sh\n", set_executable_permissions));
        EXPECT_EQ(calls.events_of({"fsync", "rename"}),
                  (std::vector<std::string>{"fsync velmar.tmp", "rename velmar.tmp velmar", "fsync " + d + "/usr/bin",
                                            "fsync " + d + "/usr", "fsync " + d}));
        // The executable mode was on the temporary file before its first byte was written.
        EXPECT_EQ(calls.mode_at_first_write("velmar.tmp"), 0755u);
    }
}

// For each writer, the failed fsync of the temporary file is EIO, and the old file stays because
// the rename never happens.
TEST(Writers, AFailedSyncIsAnIoErrorAndKeepsTheOldFile) {
    TempDir dir;
    testing::write_file(dir / "checkpoints.json", "old", 0640);
    testing::write_file(dir / "unit.service", "old", 0644);
    zq::testing::FileCallRecorder calls;
    calls.fail_fsync_of("checkpoints.json.tmp");
    auto st = save_json(dir / "checkpoints.json", Sample{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "I/O error: Input/output error (os error 5)");
    EXPECT_EQ(read_file(dir / "checkpoints.json"), "old");

    calls.fail_fsync_of("unit.service.tmp");
    auto text = write_text_file_atomically(dir / "unit.service", "new", set_service_unit_permissions);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "I/O error: Input/output error (os error 5)");
    EXPECT_EQ(read_file(dir / "unit.service"), "old");
}

// Invalid UTF-8 gives the reader's own message, not an errno text, and a missing file stays
// distinguishable as not-found.
TEST(ReadTextFile, RefusesTextThatIsNotUtf8) {
    TempDir dir;
    testing::write_file(dir / "bad", "\xff\xfe");
    auto r = read_text_file(dir / "bad");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "I/O error: stream did not contain valid UTF-8");
    auto missing = read_text_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

// Creates missing parents, and every call resets the mode to 0750, even after it was widened to
// 0777.
TEST(PrepareWorkspace, CreatesAt0750AndResetsTheMode) {
    TempDir dir;
    Provisioner p(ProvisionerPaths(dir / "a" / "b" / "phase3"), ProvisionerConfig{});
    ASSERT_TRUE(p.prepare_workspace(p.paths.phase3_root));
    EXPECT_EQ(mode_of(p.paths.phase3_root), 0750u);
    ::chmod(p.paths.phase3_root.c_str(), 0777);
    ASSERT_TRUE(p.prepare_workspace(p.paths.phase3_root));
    EXPECT_EQ(mode_of(p.paths.phase3_root), 0750u);

    // A file in the workspace's place is an error, and keeps its mode.
    fs::path file = dir / "phase3-file";
    testing::write_file(file, "x", 0600);
    auto st = p.prepare_workspace(file);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "I/O error: File exists (os error 17)");
    EXPECT_EQ(mode_of(file), 0600u);
}

// The writer's file calls, with a hook run once before the first of them: the moment after
// the walk to the directory and before anything is written in it.
class BeforeTheWrite {
public:
    // The hook lives in a static because the table holds plain function pointers that cannot
    // capture; a second instance alive at the same time would replace the first's hook.
    explicit BeforeTheWrite(std::function<void()> hook) {
        hook_() = std::move(hook);
        // The replaced table is kept and handed back by the destructor.
        previous_ = zq::common::set_file_calls_for_testing(&table);
    }
    BeforeTheWrite(const BeforeTheWrite&) = delete;
    BeforeTheWrite& operator=(const BeforeTheWrite&) = delete;
    ~BeforeTheWrite() {
        zq::common::set_file_calls_for_testing(previous_);
        // Drops a hook that never fired so it cannot run in a later test.
        hook_() = {};
    }

private:
    static std::function<void()>& hook_() {
        static std::function<void()> hook;
        return hook;
    }
    static void fire() {
        // Taking the hook out before calling it makes it fire on the first wrapped call only.
        if (auto hook = std::exchange(hook_(), {})) hook();
    }
    // Only the calls that open, remove or rename a name are wrapped; the descriptor calls in the
    // table go straight to the system.
    static int open_(const char* path, int flags, mode_t mode) { return fire(), ::open(path, flags, mode); }
    static int openat_(int dir, const char* name, int flags, mode_t mode) {
        return fire(), ::openat(dir, name, flags, mode);
    }
    static int unlinkat_(int dir, const char* name, int flags) { return fire(), ::unlinkat(dir, name, flags); }
    static int renameat_(int from_dir, const char* from, int to_dir, const char* to) {
        return fire(), ::renameat(from_dir, from, to_dir, to);
    }
    static inline const zq::common::FileCalls table{open_,  openat_, unlinkat_, ::fchmod, ::fchown,
                                                    ::write, ::fsync, renameat_, ::close};
    const zq::common::FileCalls* previous_ = nullptr;
};

// The gateway may write below the runtime root: a directory there swapped for a link to an
// outside directory after the writer reached it lands nothing outside, nor removes anything
// there. The write or removal happens in the directory the walk reached, now moved aside.
TEST(WritersBelowTheRuntimeRoot, ADirectorySwappedForALinkBeforeTheWriteLeavesNothingOutside) {
    // One enabled webhook gives the write case a route to write; the removal case passes none, so
    // the writer removes the file.
    const std::vector<GatewayInput> hooks{
        {"hook", GatewayKind::webhook, true, {{"route_name", "orders"}}, {{"secret", "hmac-s3cret"}}}};
    struct Case {
        const char* name;
        const char* dir;   // below the runtime root, swapped for the link
        const char* file;  // in that directory
        bool removal;
        std::function<Status(const Provisioner&)> act;
    } cases[] = {
        {"a record in the config directory", "config", "install-context.json", false,
         [](const Provisioner& p) { return p.save_json(p.paths.install_context_path, Sample{}); }},
        {"the webhook subscriptions", "data", "webhook_subscriptions.json", false,
         [&](const Provisioner& p) {
             return write_managed_webhook_subscriptions(p.paths.runtime_root,
                                                        p.paths.runtime_webhook_subscriptions_path(), hooks);
         }},
        {"their removal", "data", "webhook_subscriptions.json", true,
         [](const Provisioner& p) {
             return write_managed_webhook_subscriptions(p.paths.runtime_root,
                                                        p.paths.runtime_webhook_subscriptions_path(), {});
         }},
    };
    // Each case starts fresh: the old file sits at 0640 in the directory the walk reaches, and a
    // file at 0600 in the outside directory. At the writer's first wrapped call, the hook moves
    // that directory aside and puts a link to outside in its place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, outside;
        Provisioner p(ProvisionerPaths(dir / "setup" / "phase3"), ProvisionerConfig{});
        const fs::path reached = p.paths.runtime_root / c.dir;
        const fs::path moved = p.paths.runtime_root / (std::string(c.dir) + ".moved");
        testing::write_file(reached / c.file, "old", 0640);
        testing::write_file(outside / c.file, "outside", 0600);
        Status done;
        {
            BeforeTheWrite swap([&] {
                fs::rename(reached, moved);
                fs::create_directory_symlink(outside.path(), reached);
            });
            done = c.act(p);
        }
        ASSERT_TRUE(done) << done.error().display();
        ASSERT_TRUE(fs::is_symlink(reached));
        EXPECT_EQ(read_file(outside / c.file), "outside");
        EXPECT_EQ(mode_of(outside / c.file), 0600u);
        std::vector<std::string> in_outside;
        // Listing outside shows no temporary file or new name landed there either.
        for (const auto& e : fs::directory_iterator(outside.path())) in_outside.push_back(e.path().filename());
        EXPECT_EQ(in_outside, std::vector<std::string>{c.file});
        if (c.removal) {
            EXPECT_FALSE(fs::exists(moved / c.file));
        } else {
            // The write case replaced 'old' in the moved directory and kept 0640.
            EXPECT_NE(read_file(moved / c.file), "old");
            EXPECT_EQ(mode_of(moved / c.file), 0640u);
        }
    }
}

// A link already standing there is refused, for a removal too, and nothing outside goes.
TEST(WritersBelowTheRuntimeRoot, ALinkOnTheWayIsRefusedAndLeftAsItIs) {
    // Here the link stands before any call: the removal and a record save through it both fail
    // with the same text naming the link, and neither touches outside.
    TempDir dir, outside;
    Provisioner p(ProvisionerPaths(dir / "setup" / "phase3"), ProvisionerConfig{});
    const fs::path data = p.paths.runtime_root / "data";
    fs::create_directories(p.paths.runtime_root);
    testing::write_file(outside / "webhook_subscriptions.json", "outside", 0600);
    fs::create_directory_symlink(outside.path(), data);
    ZQ_GCC_BUG_105651_BEGIN
    const std::string refused = "'" + data.string() +
                                "' is a symbolic link; links below the managed runtime are not followed, so it was "
                                "left untouched.";
    ZQ_GCC_BUG_105651_END
    auto removal = write_managed_webhook_subscriptions(p.paths.runtime_root,
                                                       p.paths.runtime_webhook_subscriptions_path(), {});
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().display(), refused);
    EXPECT_EQ(read_file(outside / "webhook_subscriptions.json"), "outside");
    auto record = p.save_json(data / "x.json", Sample{});
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().display(), refused);
    EXPECT_FALSE(fs::exists(outside / "x.json"));
    EXPECT_TRUE(fs::is_symlink(data));
}

// Beside and above the runtime root, root's own folders follow their links: the workspace
// through a link is written as any other folder is, with no refusal.
TEST(WritersBelowTheRuntimeRoot, RootsOwnFoldersFollowTheirLinks) {
    // The workspace path itself is a link: prepare_workspace and save_json go through it, the
    // linked directory gets 0750 and the file 0640, and the link stays a link.
    TempDir dir, elsewhere;
    fs::create_directories(dir / "setup");
    fs::create_directory_symlink(elsewhere.path(), dir / "setup" / "phase3");
    Provisioner p(ProvisionerPaths(dir / "setup" / "phase3"), ProvisionerConfig{});
    ASSERT_TRUE(p.prepare_workspace(p.paths.phase3_root));
    ASSERT_TRUE(p.save_json(p.paths.install_plan_path, Sample{}));
    EXPECT_TRUE(fs::is_symlink(dir / "setup" / "phase3"));
    EXPECT_EQ(mode_of(elsewhere.path()), 0750u);
    EXPECT_EQ(mode_of(elsewhere / "install-plan.json"), 0640u);
}

}  // namespace
}  // namespace zq::provisioner
