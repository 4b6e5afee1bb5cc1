// The shared atomic write: temporary names, modes from the first byte, parents, failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "zq-common/atomic_file.hpp"
#include "zq-common/text.hpp"
#include "tests/support/file_calls_recorder.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using namespace zq::common;
using namespace zq::testing;

// The temporary name is the target with its file name's last extension replaced by ".json.tmp",
// and a name without one simply gains it. A leading dot starts a hidden name, not an extension, so
// ".hidden" gains the whole suffix. For example, "state.txt" loses ".txt" and becomes
// "state.json.tmp", "foo." loses its empty extension, and "a..b" loses only ".b".
TEST(JsonTempPath, ReplacesTheExtensionOfTheFileNameOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"x.json", "x.json.tmp"},
        {"dir/x.json", "dir/x.json.tmp"},
        {"/var/lib/tavo-velmar/bootstrap-state.json", "/var/lib/tavo-velmar/bootstrap-state.json.tmp"},
        {"a.b.json", "a.b.json.tmp"},
        {"state.txt", "state.json.tmp"},
        {"noext", "noext.json.tmp"},
        {".hidden", ".hidden.json.tmp"},
        {"dir/.hidden", "dir/.hidden.json.tmp"},
        {".hidden.json", ".hidden.json.tmp"},
        {"foo.", "foo.json.tmp"},
        {"dir.d/noext", "dir.d/noext.json.tmp"},
        {"a..b", "a..json.tmp"},
        // No file name: unchanged, so the write fails instead of landing elsewhere.
        {"", ""},
        {"/", "/"},
        {"dir/", "dir/"},
        {"..", ".."},
        {"dir/.", "dir/."},
    };
    for (const auto& [target, temp] : cases) {
        // native() compares the exact text rather than path elements, so a stray or missing
        // separator in the result would show.
        EXPECT_EQ(json_temp_path(target).native(), temp) << target;
    }
}

TEST(AtomicWrite, WritesBytesCreatesParentsAndLeavesNoTemporaryFile) {
    // The umask is pinned so that the created parents' modes are predictable.
    TempDir dir;
    ScopedUmask mask(022);
    fs::path target = dir / "a/b/c/state.json";
    ASSERT_TRUE(write_file_atomic(target, "{\"x\":1}", 0640));
    EXPECT_EQ(read_file(target), "{\"x\":1}");
    // The file gets exactly the requested 0640, while the parents show the umask applied to 0777:
    // 0777 & ~022 = 0755.
    EXPECT_EQ(mode_of(target), 0640);
    EXPECT_EQ(mode_of(dir / "a"), 0755);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0755);
    // On success the temporary file has been renamed onto the target, so nothing remains at the
    // ".tmp" name.
    EXPECT_FALSE(fs::exists(dir / "a/b/c/state.json.tmp"));

    // Replacing: the old content is gone, the mode is the new one.
    ASSERT_TRUE(write_file_atomic(target, "new", 0600));
    EXPECT_EQ(read_file(target), "new");
    // The mode follows the latest call, not the file being replaced.
    EXPECT_EQ(mode_of(target), 0600);
    // An empty body is a valid write: it leaves an empty file rather than failing.
    ASSERT_TRUE(write_file_atomic(target, "", 0640));
    EXPECT_EQ(read_file(target), "");
}

TEST(AtomicWrite, ParentsAreMadeWithTheUmaskApplied) {
    TempDir dir;
    {
        // With umask 0 a created parent is 0777, so parents are made with 0777 and only the umask
        // narrows them.
        ScopedUmask mask(0);
        ASSERT_TRUE(write_file_atomic(dir / "open/x.json", "1", 0640));
    }
    EXPECT_EQ(mode_of(dir / "open"), 0777);
    {
        // Umask 027 masks group write and all of others: 0777 & ~027 = 0750, applied to every
        // level created.
        ScopedUmask mask(027);
        ASSERT_TRUE(write_file_atomic(dir / "closed/deeper/x.json", "1", 0640));
    }
    EXPECT_EQ(mode_of(dir / "closed"), 0750);
    EXPECT_EQ(mode_of(dir / "closed/deeper"), 0750);
    // An existing parent is left as it is.
    fs::create_directory(dir / "kept");
    ::chmod((dir / "kept").c_str(), 0700);
    ASSERT_TRUE(write_file_atomic(dir / "kept/x.json", "1", 0640));
    EXPECT_EQ(mode_of(dir / "kept"), 0700);
}

TEST(AtomicWrite, BareFileNameNeedsNoParent) {
    TempDir dir;
    // A name with no directory part has an empty parent path; it must be taken as the current
    // directory, not as a directory to create.
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto r = write_file_atomic("bare.json", "1", 0640);
    // The working directory is restored before any assertion, so a failing ASSERT cannot leave
    // later tests running in the temporary directory.
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(dir / "bare.json"), "1");
}

TEST(AtomicWrite, ModeIsFinalWhateverTheUmaskAndTheOldModes) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        for (mode_t mode : {mode_t{0600}, mode_t{0640}}) {
            // With any failure inside this iteration, SCOPED_TRACE prints the octal umask and
            // mode.
            SCOPED_TRACE(::testing::Message() << std::oct << "umask " << mask << " mode " << mode);
            TempDir dir;
            ScopedUmask scoped(mask);
            fs::path target = dir / "secrets.json";
            // An old target and a stale temporary file, both readable by everyone.
            write_file(target, "old", 0666);
            write_file(dir / "secrets.json.tmp", "stale stale stale", 0666);
            // The old target and the stale temporary are both 0666, yet the result must be exactly
            // `mode`. So the mode is set explicitly, neither inherited from an old file nor left
            // to the umask.
            ASSERT_TRUE(write_file_atomic(target, "s3cr3t", mode));
            EXPECT_EQ(mode_of(target), mode);
            EXPECT_EQ(read_file(target), "s3cr3t");
        }
    }
}

// The seam shows the file's mode at the moment its first byte is written.
TEST(AtomicWrite, ModeIsSetBeforeTheFirstByte) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        // 0640 under umask 077 would come out 0600 if it were given only at creation, so the
        // matching mode proves an explicit fchmod ran before the write.
        for (mode_t mode : {mode_t{0600}, mode_t{0640}}) {
            TempDir dir;
            ScopedUmask scoped(mask);
            // The recorder captures file calls for as long as it lives; mode_at_first_write
            // reports the temporary file's mode when its first write came.
            FileCallRecorder calls;
            ASSERT_TRUE(write_file_atomic(dir / "staged-secrets.json", "{\"token\":\"x\"}", mode));
            EXPECT_EQ(calls.mode_at_first_write("staged-secrets.json.tmp"), mode) << std::oct << "umask " << mask;
        }
    }
}

// Whatever another process planted at the temporary name is removed, never opened: the
// write neither goes through a link nor blocks on a FIFO, and the target ends a regular
// file of its own.
TEST(AtomicWrite, WhateverSitsAtTheTemporaryNameIsReplacedNotWrittenThrough) {
    // Each case plants one kind of entry at the temporary name. root_only marks the character
    // device, which mknod creates only with privilege.
    struct Case {
        const char* name;
        void (*plant)(const fs::path& temp, const fs::path& outside);
        bool root_only;
    };
    const Case cases[] = {
        {"link to an outside file", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }, false},
        {"dangling link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o.string() + ".none", t); },
         false},
        {"link to a directory", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o.parent_path(), t); },
         false},
        {"hard link to an outside file", [](const fs::path& t, const fs::path& o) { fs::create_hard_link(o, t); },
         false},
        {"FIFO", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0666), 0); }, false},
        {"old file readable by all", [](const fs::path& t, const fs::path&) { write_file(t, "stale", 0666); }, false},
        {"character device",
         [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mknod(t.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && !running_as_root()) continue;
        TempDir dir;
        // `outside` must keep its content and mode after the write; any write through a link would
        // change it.
        fs::path outside = dir / "outside/passwd";
        write_file(outside, "root:x:0:0\n", 0644);
        fs::path target = dir / "config/install-context.json";
        write_file(target, "old", 0640);
        fs::path temp = dir / "config/install-context.json.tmp";
        c.plant(temp, outside);

        // Opening a planted FIFO for writing would wait for a reader. The watchdog watches the
        // temporary name during the write, and stop() returning true is reported as that block.
        FifoWatchdog watchdog(temp);
        auto r = write_file_atomic(target, "{\"new\":true}", 0600);
        EXPECT_FALSE(watchdog.stop()) << "the write blocked";
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(read_file(outside), "root:x:0:0\n");
        EXPECT_EQ(mode_of(outside), 0644);
        // lstat, not stat, so a link left at the target would be seen as a link instead of being
        // followed.
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A link count of 1 shows that the hard-link case did not leave the target sharing the
        // outside file's inode.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(target), "{\"new\":true}");
        // symlink_status counts a dangling link as existing, so even a leftover broken link at the
        // temporary name would fail this.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    }
}

// A link at the target itself is replaced by the rename, never written through.
TEST(AtomicWrite, ALinkAtTheTargetIsReplaced) {
    TempDir dir;
    write_file(dir / "outside", "keep", 0644);
    fs::create_symlink(dir / "outside", dir / "install-context.json");
    // rename replaces the link entry itself, so `outside` keeps "keep" and the target becomes a
    // regular file.
    ASSERT_TRUE(write_file_atomic(dir / "install-context.json", "new", 0640));
    EXPECT_EQ(read_file(dir / "outside"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "install-context.json"));
    EXPECT_EQ(read_file(dir / "install-context.json"), "new");
}

TEST(AtomicWriteOrder, DataSyncedBeforeTheRenameAndTheDirectoryAfterIt) {
    TempDir dir;
    write_file(dir / "state.json", "old", 0640);
    FileCallRecorder calls;
    ASSERT_TRUE(write_file_atomic(dir / "state.json", "new", 0640));
    const std::string d = dir.path().string();
    // The directory is opened first, and later events name files relative to it. Whatever was at
    // the temporary name is unlinked before the create and the mode set before the write. The data
    // is synced before the rename, so the target never names unwritten bytes after a crash, and
    // the directory is synced after the rename so the rename itself lasts.
    EXPECT_EQ(calls.events(), (std::vector<std::string>{
                                  "open " + d,
                                  "unlink state.json.tmp",
                                  "create state.json.tmp",
                                  "fchmod state.json.tmp 640",
                                  "write state.json.tmp",
                                  "fsync state.json.tmp",
                                  "close state.json.tmp",
                                  "rename state.json.tmp state.json",
                                  "fsync " + d,
                                  "close " + d,
                              }));
}

TEST(AtomicWriteOrder, CreatedParentsAreSyncedUpToTheFirstThatExisted) {
    TempDir dir;
    fs::create_directory(dir / "kept");
    FileCallRecorder calls;
    ASSERT_TRUE(write_file_atomic(dir / "kept/a/b/state.json", "new", 0640));
    const std::string d = dir.path().string();
    // Only fsync and rename events are kept. After the rename, the target's directory and then
    // each created parent up to the first one that already existed is synced, because every new
    // entry lives in its parent. Here a and b were created, so b, a and kept are synced, and dir
    // is not.
    EXPECT_EQ(calls.events_of({"fsync", "rename"}), (std::vector<std::string>{
                                                        "fsync state.json.tmp",
                                                        "rename state.json.tmp state.json",
                                                        "fsync " + d + "/kept/a/b",
                                                        "fsync " + d + "/kept/a",
                                                        "fsync " + d + "/kept",
                                                    }));
    EXPECT_EQ(read_file(dir / "kept/a/b/state.json"), "new");
}

TEST(AtomicWriteOrder, AFailedDataSyncKeepsTheOldFile) {
    TempDir dir;
    write_file(dir / "checkpoints.json", "old", 0640);
    FileCallRecorder calls;
    // Only the temporary file's fsync is made to fail; the recorder keeps injecting this failure
    // for as long as `calls` lives.
    calls.fail_fsync_of("checkpoints.json.tmp");
    auto r = write_file_atomic(dir / "checkpoints.json", "new", 0640);
    ASSERT_FALSE(r);
    // The error text is the system's message followed by "(os error N)", and os_code holds the
    // same number.
    EXPECT_EQ(r.error().text, "Input/output error (os error 5)");
    EXPECT_EQ(r.error().os_code, EIO);
    EXPECT_EQ(read_file(dir / "checkpoints.json"), "old");
    // No rename is attempted, which is why the old content survives.
    EXPECT_TRUE(calls.events_of({"rename"}).empty());
    // Left behind, as every failure after the temporary file was made; the next write
    // replaces it.
    EXPECT_TRUE(fs::exists(dir / "checkpoints.json.tmp"));

    AtomicReplace how;
    how.temp = dir / "checkpoints.json.tmp";
    how.remove_temp_on_failure = true;
    // `calls` still fails that fsync, so this replace fails too. remove_temp_on_failure then
    // deletes the temporary, unlike the default above.
    ASSERT_FALSE(replace_file_atomic(dir / "checkpoints.json", "new", how));
    EXPECT_FALSE(fs::exists(dir / "checkpoints.json.tmp"));
    EXPECT_EQ(read_file(dir / "checkpoints.json"), "old");
}

TEST(AtomicWriteOrder, AFailedDirectorySyncFailsTheWrite) {
    TempDir dir;
    fs::create_directory(dir / "a");
    FileCallRecorder calls;
    calls.fail_fsync_of((dir / "a").string());
    // Failing the directory sync fails the call even though, by the order shown earlier, the
    // rename has already happened.
    auto r = write_file_atomic(dir / "a/state.json", "new", 0640);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Input/output error (os error 5)");

    // A created parent whose own directory cannot be synced fails it too.
    FileCallRecorder again;
    // dir is the parent of the created "new", so this is the created-parent sync failing. The
    // earlier recorder's injection on "a" does not touch this path.
    again.fail_fsync_of(dir.path().string(), EIO);
    auto deeper = write_file_atomic(dir / "new/state.json", "x", 0640);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().text, "Input/output error (os error 5)");

    // A file system that cannot sync directories at all (EINVAL) is no failure.
    FileCallRecorder unsupported;
    unsupported.fail_fsync_of((dir / "a").string(), EINVAL);
    // Only EINVAL is excused; EIO on the same directory failed the write above.
    EXPECT_TRUE(write_file_atomic(dir / "a/state.json", "new", 0640));
}

TEST(AtomicReplace, OwnerAndModeGoOnBeforeTheFirstByte) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give a file away";
    TempDir dir;
    FileCallRecorder calls;
    AtomicReplace how;
    // An explicit temp replaces the ".json.tmp" naming rule, here with "env.tmp".
    how.temp = dir / "env.tmp";
    how.mode = 0644;
    how.owner = FileOwner{1234, 4321};
    ASSERT_TRUE(replace_file_atomic(dir / "env", "A=1\n", how));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "env").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // fchown and fchmod both act on the open temporary file before its write, so the content
    // appears with its final owner and mode already in place.
    EXPECT_EQ(calls.events_of({"fchown", "fchmod", "write"}),
              (std::vector<std::string>{"fchown env.tmp 1234:4321", "fchmod env.tmp 644", "write env.tmp"}));
}

TEST(InPlaceWrite, AnExistingFileKeepsItsInodeModeAndOwner) {
    TempDir dir;
    const fs::path target = dir / "marker";
    write_file(target, "something much longer than eight", 0600);
    // The owner is changed only when the test runs as root; otherwise the owner checks compare
    // against the test user.
    if (running_as_root()) {
        ASSERT_EQ(::chown(target.c_str(), 1234, 4321), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    ASSERT_TRUE(write_file_in_place(target, "complete"));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The old content was longer than "complete", so reading back exactly "complete" shows that
    // the file was truncated.
    EXPECT_EQ(read_file(target), "complete");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The directory holds only the target, so no temporary file was used or left.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              std::vector<fs::path>{target});  // no temporary file
}

TEST(InPlaceWrite, ANewFileGetsTheUmaskOfItsCreator) {
    TempDir dir;
    const mode_t old_mask = ::umask(027);
    // The umask is restored before the assertion, so an early return cannot leave 027 in force.
    auto r = write_file_in_place(dir / "marker", "complete");
    ::umask(old_mask);
    ASSERT_TRUE(r);
    // 0640 is 0666 & ~027, which shows the new file is created with 0666 and only the umask
    // narrows it.
    EXPECT_EQ(mode_of(dir / "marker"), 0640u);
    EXPECT_EQ(read_file(dir / "marker"), "complete");
}

TEST(InPlaceWriteOrder, TheFileThenItsDirectoryThenCreatedParentsAreSynced) {
    TempDir dir;
    std::vector<fs::path> made;
    // create_parent_dirs records the directories it made; passing them in makes the in-place write
    // sync each of them.
    ASSERT_TRUE(create_parent_dirs(dir / "a/b/marker", &made));
    // The recorder starts after the parents exist, so no mkdir calls appear in its events.
    FileCallRecorder calls;
    ASSERT_TRUE(write_file_in_place(dir / "a/b/marker", "complete", made));
    const std::string d = dir.path().string();
    const std::string m = d + "/a/b/marker";
    // Each sync opens its own path: the file, its directory a/b, then a, whose entry lives in
    // a/b's parent, and finally dir, which holds the created a.
    EXPECT_EQ(calls.events(), (std::vector<std::string>{
                                  "open " + m,
                                  "write " + m,
                                  "fsync " + m,
                                  "close " + m,
                                  "open " + d + "/a/b",
                                  "fsync " + d + "/a/b",
                                  "close " + d + "/a/b",
                                  "open " + d + "/a",
                                  "fsync " + d + "/a",
                                  "close " + d + "/a",
                                  "open " + d,
                                  "fsync " + d,
                                  "close " + d,
                              }));
}

TEST(InPlaceWriteOrder, AFailedSyncFailsTheWrite) {
    TempDir dir;
    const fs::path target = dir / "marker";
    // A failed sync of either the file or its directory, dir here, fails the in-place write.
    for (const std::string& synced : {target.string(), dir.path().string()}) {
        SCOPED_TRACE(synced);
        FileCallRecorder calls;
        calls.fail_fsync_of(synced);
        auto r = write_file_in_place(target, "complete");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "Input/output error (os error 5)");
    }
    FileCallRecorder unsupported;
    unsupported.fail_fsync_of(dir.path().string(), EINVAL);
    // As with the atomic write, EINVAL from a directory sync is not a failure.
    EXPECT_TRUE(write_file_in_place(target, "complete"));
}

TEST(AtomicWrite, FailureBeforeTheRenameKeepsTheOldFile) {
    TempDir dir;
    fs::path target = dir / "bootstrap-state.json";
    write_file(target, "old", 0640);

    // The temporary name is taken by a directory: nothing can be written.
    fs::create_directory(dir / "bootstrap-state.json.tmp");
    // Whether the unlink or the create meets the directory, the result is EISDIR, and the target
    // keeps its content and mode.
    auto r = write_file_atomic(target, "new", 0640);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EISDIR);
    EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(mode_of(target), 0640);
}

TEST(AtomicWrite, FailedRenameLeavesTheTemporaryFileBehind) {
    TempDir dir;
    // The target is a non-empty directory: the rename fails after the bytes were written.
    fs::path target = dir / "install-progress.json";
    fs::create_directory(target);
    write_file(target / "inside", "kept", 0644);
    // Renaming a file over a non-empty directory fails after the bytes are synced; the test
    // accepts either EISDIR or ENOTEMPTY.
    auto r = write_file_atomic(target, "new", 0640);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, zq::text::os_error_text(r.error().os_code));
    EXPECT_TRUE(r.error().os_code == EISDIR || r.error().os_code == ENOTEMPTY) << r.error().text;
    EXPECT_EQ(read_file(target / "inside"), "kept");
    // The temporary is left complete and already at its final mode.
    EXPECT_EQ(read_file(dir / "install-progress.json.tmp"), "new");
    EXPECT_EQ(mode_of(dir / "install-progress.json.tmp"), 0640);
}

TEST(AtomicWrite, UnwritableDirectoryKeepsTheOldFile) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(dir / "locked");
    fs::path target = dir / "locked/state.json";
    write_file(target, "old", 0644);
    ::chmod((dir / "locked").c_str(), 0555);
    // The write runs without privilege, since root ignores a directory's missing write permission.
    // The child returns 1 if it wrote, 0 for the expected error and 2 for any other.
    int outcome = run_unprivileged([&] {
        auto r = write_file_atomic(target, "new", 0640);
        return r ? 1 : r.error().text == "Permission denied (os error 13)" ? 0 : 2;
    });
    ::chmod((dir / "locked").c_str(), 0755);
    EXPECT_EQ(outcome, 0) << "1: written, 2: another error";
    EXPECT_EQ(read_file(target), "old");
    // Creating the temporary failed, so nothing is left to clean up.
    EXPECT_FALSE(fs::exists(dir / "locked/state.json.tmp"));
}

TEST(AtomicWrite, ParentBlockedByAFileIsAnOsError) {
    TempDir dir;
    write_file(dir / "plain", "x");
    // mkdir of plain/sub fails because plain is a regular file.
    auto r = write_file_atomic(dir / "plain/sub/x.json", "1", 0640);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
    // The parent itself is the file: mkdir reports it as existing.
    auto direct = write_file_atomic(dir / "plain/x.json", "1", 0640);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text, "File exists (os error 17)");
    // The blocking file is left untouched by both attempts.
    EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(ReadFileUtf8, ReadsTextAndRefusesWhatIsNotText) {
    TempDir dir;
    // The two-byte character sits at the very end of a 100 002-byte file, so validation must cover
    // the whole content.
    std::string big(100'000, 'a');
    big += "\xc3\xa9";
    write_file(dir / "ok", big);
    auto ok = read_file_utf8(dir / "ok");
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(*ok, big);

    write_file(dir / "empty", "");
    ASSERT_TRUE(read_file_utf8(dir / "empty"));
    EXPECT_EQ(*read_file_utf8(dir / "empty"), "");

    write_file(dir / "latin1", "caf\xe9");
    auto bad = read_file_utf8(dir / "latin1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
    // os_code is 0 because no system call failed; only the content was rejected.
    EXPECT_EQ(bad.error().os_code, 0);

    auto missing = read_file_utf8(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

    auto directory = read_file_utf8(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text, "Is a directory (os error 21)");
}

TEST(MetadataReadable, FollowsLinksAndTreatsEveryFailureAsAbsent) {
    TempDir dir;
    write_file(dir / "file", "x");
    EXPECT_TRUE(metadata_readable(dir / "file"));
    EXPECT_TRUE(metadata_readable(dir.path()));
    EXPECT_FALSE(metadata_readable(dir / "missing"));
    // Looking up a path below a regular file fails with ENOTDIR, which is reported as absent like
    // a missing file.
    EXPECT_FALSE(metadata_readable(dir / "file/below"));
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_FALSE(metadata_readable(dir / "dangling"));
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(metadata_readable(dir / "link"));
}
