// The shared atomic write: temporary names, modes from the first byte, parents, failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "zq-common/atomic_file.hpp"
#include "zq-common/text.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using namespace zq::common;
using namespace zq::testing;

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
        EXPECT_EQ(json_temp_path(target).native(), temp) << target;
    }
}

TEST(AtomicWrite, WritesBytesCreatesParentsAndLeavesNoTemporaryFile) {
    TempDir dir;
    ScopedUmask mask(022);
    fs::path target = dir / "a/b/c/state.json";
    ASSERT_TRUE(write_file_atomic(target, "{\"x\":1}", 0640));
    EXPECT_EQ(read_file(target), "{\"x\":1}");
    EXPECT_EQ(mode_of(target), 0640);
    EXPECT_EQ(mode_of(dir / "a"), 0755);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0755);
    EXPECT_FALSE(fs::exists(dir / "a/b/c/state.json.tmp"));

    // Replacing: the old content is gone, the mode is the new one.
    ASSERT_TRUE(write_file_atomic(target, "new", 0600));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600);
    ASSERT_TRUE(write_file_atomic(target, "", 0640));
    EXPECT_EQ(read_file(target), "");
}

TEST(AtomicWrite, ParentsAreMadeWithTheUmaskApplied) {
    TempDir dir;
    {
        ScopedUmask mask(0);
        ASSERT_TRUE(write_file_atomic(dir / "open/x.json", "1", 0640));
    }
    EXPECT_EQ(mode_of(dir / "open"), 0777);
    {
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
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto r = write_file_atomic("bare.json", "1", 0640);
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(dir / "bare.json"), "1");
}

TEST(AtomicWrite, ModeIsFinalWhateverTheUmaskAndTheOldModes) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        for (mode_t mode : {mode_t{0600}, mode_t{0640}}) {
            SCOPED_TRACE(::testing::Message() << std::oct << "umask " << mask << " mode " << mode);
            TempDir dir;
            ScopedUmask scoped(mask);
            fs::path target = dir / "secrets.json";
            // An old target and a stale temporary file, both readable by everyone.
            write_file(target, "old", 0666);
            write_file(dir / "secrets.json.tmp", "stale stale stale", 0666);
            ASSERT_TRUE(write_file_atomic(target, "s3cr3t", mode));
            EXPECT_EQ(mode_of(target), mode);
            EXPECT_EQ(read_file(target), "s3cr3t");
        }
    }
}

// A FIFO at the temporary name lets the test look at the file the moment the first byte
// arrives: it must already carry its final mode.
TEST(AtomicWrite, ModeIsSetBeforeTheFirstByte) {
    for (mode_t mask : {mode_t{0}, mode_t{022}}) {
        TempDir dir;
        ScopedUmask scoped(mask);
        fs::path target = dir / "staged-secrets.json";
        fs::path temp = dir / "staged-secrets.json.tmp";
        ASSERT_EQ(::mkfifo(temp.c_str(), 0666), 0);
        ::chmod(temp.c_str(), 0666);
        mode_t seen = 0;
        std::string first;
        std::thread reader([&] {
            int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            char c;
            if (::read(fd, &c, 1) == 1) {
                struct stat st {};
                ::fstat(fd, &st);
                seen = st.st_mode & 07777;
                first.assign(1, c);
            }
            while (::read(fd, &c, 1) > 0) {
            }
            ::close(fd);
        });
        auto r = write_file_atomic(target, "{\"token\":\"x\"}", 0600);
        if (!r) ::close(::open(temp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // frees a waiting reader
        reader.join();
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(first, "{");
        EXPECT_EQ(seen, 0600) << std::oct << "umask " << mask;
    }
}

TEST(AtomicWrite, FailureBeforeTheRenameKeepsTheOldFile) {
    TempDir dir;
    fs::path target = dir / "bootstrap-state.json";
    write_file(target, "old", 0640);

    // The temporary name is taken by a directory: nothing can be written.
    fs::create_directory(dir / "bootstrap-state.json.tmp");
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
    auto r = write_file_atomic(target, "new", 0640);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, zq::text::os_error_text(r.error().os_code));
    EXPECT_TRUE(r.error().os_code == EISDIR || r.error().os_code == ENOTEMPTY) << r.error().text;
    EXPECT_EQ(read_file(target / "inside"), "kept");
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
    int outcome = run_unprivileged([&] {
        auto r = write_file_atomic(target, "new", 0640);
        return r ? 1 : r.error().text == "Permission denied (os error 13)" ? 0 : 2;
    });
    ::chmod((dir / "locked").c_str(), 0755);
    EXPECT_EQ(outcome, 0) << "1: written, 2: another error";
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(dir / "locked/state.json.tmp"));
}

TEST(AtomicWrite, ParentBlockedByAFileIsAnOsError) {
    TempDir dir;
    write_file(dir / "plain", "x");
    auto r = write_file_atomic(dir / "plain/sub/x.json", "1", 0640);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
    // The parent itself is the file: mkdir reports it as existing.
    auto direct = write_file_atomic(dir / "plain/x.json", "1", 0640);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text, "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(ReadFileUtf8, ReadsTextAndRefusesWhatIsNotText) {
    TempDir dir;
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
    EXPECT_FALSE(metadata_readable(dir / "file/below"));
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_FALSE(metadata_readable(dir / "dangling"));
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(metadata_readable(dir / "link"));
}
