#include "zq-provisioner/tree.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "zq-common/spawn.hpp"
#include "zq-provisioner/detail/tree_copy.hpp"
#include "zq-provisioner/detail/tree_walk.hpp"
#include "zq-provisioner/saved_file.hpp"
#include "tree_listing.hpp"

namespace zq::provisioner {
namespace {

using namespace testing;

// A tree with every kind of entry a runtime root may hold.
void build_sample_tree(const fs::path& root) {
    write_file(root / "config" / "generated-config.json", "{\n  \"version\": 1\n}", 0640);
    write_file(root / "data" / ".env", "OPENAI_API_KEY=sk-test\n", 0600);
    write_file(root / "velmar-agent" / "velmar", "#!/bin/sh\necho velmar 1.0\n", 0755);
    write_file(root / "velmar-agent" / "empty", "", 0400);
    std::string binary;
    for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
    write_file(root / "velmar-agent" / "lib" / "blob.bin", binary, 0644);
    write_file(root / "odd name 'quoted'", "x", 0620);
    fs::create_directories(root / "logs");
    ::chmod((root / "logs").c_str(), 0700);
    fs::create_directories(root / "readonly");
    write_file(root / "readonly" / "inside", "kept", 0444);
    ::chmod((root / "readonly").c_str(), 0555);
    fs::create_symlink("../velmar-agent/velmar", root / "config" / "relative-link");
    fs::create_symlink("/nonexistent/target", root / "dangling");
    fs::create_symlink("velmar-agent", root / "dir-link");
    ::chmod(root.c_str(), 0750);
}

TEST(CopyDirectoryTree, CopiesTypesModesContentsAndLinkTexts) {
    TempDir tmp;
    build_sample_tree(tmp / "src");
    ASSERT_TRUE(copy_directory_tree(tmp / "src", tmp / "deep" / "new" / "dst"));
    EXPECT_EQ(list_tree(tmp / "src"), list_tree(tmp / "deep" / "new" / "dst"));
    // Links stay links, even a link to a directory.
    EXPECT_TRUE(fs::is_symlink(tmp / "deep" / "new" / "dst" / "dir-link"));
    EXPECT_EQ(mode_of(tmp / "deep" / "new" / "dst"), 0750u);
    EXPECT_EQ(mode_of(tmp / "deep" / "new" / "dst" / "readonly"), 0555u);
}

// Copies are made as root: a setuid, setgid or sticky bit would come back on a root-owned
// file, so only the low nine bits are copied.
TEST(CopyDirectoryTree, KeepsOnlyTheLowNineBits) {
    TempDir tmp;
    struct Case {
        const char* name;
        mode_t mode;
        bool dir;
    } cases[] = {
        {"setuid", 04755, false}, {"setgid", 02755, false}, {"all", 07777, false},
        {"sticky", 01777, true},  {"setgid-dir", 02750, true}, {"plain", 0604, false},
    };
    for (const auto& c : cases) {
        if (c.dir) fs::create_directories(tmp / "src" / c.name);
        else write_file(tmp / "src" / c.name, "x");
        ASSERT_EQ(::chmod((tmp / "src" / c.name).c_str(), c.mode), 0);
    }
    ASSERT_EQ(::chmod((tmp / "src").c_str(), 02775), 0);
    ASSERT_TRUE(copy_directory_tree(tmp / "src", tmp / "dst"));
    for (const auto& c : cases) EXPECT_EQ(mode_of(tmp / "dst" / c.name), c.mode & 0777) << c.name;
    EXPECT_EQ(mode_of(tmp / "dst"), 0775u);
}

TEST(CopyDirectoryTree, SkipsFifosSocketsAndDevicesWithoutOpeningThem) {
    TempDir tmp;
    write_file(tmp / "src" / "kept", "kept", 0644);
    ASSERT_EQ(::mkfifo((tmp / "src" / "pipe").c_str(), 0644), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (tmp / "src" / "s").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    bool have_device = ::mknod((tmp / "src" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    // A FIFO with no writer would block an open for reading forever.
    auto copy = std::async(std::launch::async, [&] { return copy_directory_tree(tmp / "src", tmp / "dst"); });
    if (copy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open((tmp / "src" / "pipe").c_str(), O_WRONLY));  // unblock, then fail
        FAIL() << "copy blocked on the FIFO";
    }
    EXPECT_TRUE(copy.get());
    ::close(sock);
    EXPECT_EQ(read_file(tmp / "dst" / "kept"), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst" / "pipe")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst" / "s")));
    if (have_device) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst" / "null")));
    }
}

TEST(CopyDirectoryTree, FollowsTheSourceItselfWhenItIsALink) {
    TempDir tmp;
    write_file(tmp / "real" / "a", "a");
    fs::create_symlink(tmp / "real", tmp / "link");
    ASSERT_TRUE(copy_directory_tree(tmp / "link", tmp / "dst"));
    EXPECT_EQ(read_file(tmp / "dst" / "a"), "a");
    EXPECT_FALSE(fs::is_symlink(tmp / "dst"));
}

TEST(CopyDirectoryTree, ReportsTheFirstError) {
    TempDir tmp;
    auto missing = copy_directory_tree(tmp / "missing", tmp / "dst");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_errno, ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "dst"));

    write_file(tmp / "plain", "x");
    auto not_dir = copy_directory_tree(tmp / "plain", tmp / "dst");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().os_errno, ENOTDIR);

    // A link already at the target is not overwritten through.
    write_file(tmp / "src" / "sub" / "f", "x");
    fs::create_symlink("elsewhere", tmp / "src" / "l");
    fs::create_directories(tmp / "busy");
    fs::create_symlink("taken", tmp / "busy" / "l");
    auto clash = copy_directory_tree(tmp / "src", tmp / "busy");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().os_errno, EEXIST);
}

TEST(RemoveTree, RemovesEverythingBelowAndNeverFollowsLinks) {
    TempDir tmp;
    build_sample_tree(tmp / "root");
    write_file(tmp / "outside" / "precious", "keep");
    fs::create_symlink(tmp / "outside", tmp / "root" / "to-outside");
    ASSERT_EQ(::mkfifo((tmp / "root" / "logs" / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(remove_tree(tmp / "root"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "root")));
    EXPECT_EQ(read_file(tmp / "outside" / "precious"), "keep");
}

TEST(RemoveTree, MissingPathCountsAsRemovedAndAFileIsRemoved) {
    TempDir tmp;
    EXPECT_TRUE(remove_tree(tmp / "missing"));
    write_file(tmp / "file", "x");
    EXPECT_TRUE(remove_tree(tmp / "file"));
    EXPECT_FALSE(fs::exists(tmp / "file"));
    fs::create_symlink(tmp.path(), tmp / "link");
    EXPECT_TRUE(remove_tree(tmp / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST(ReadSavedFile, ReturnsBytesOrLinkTextUnchangedOrNoneWhenMissing) {
    TempDir tmp;
    auto missing = read_saved_file(tmp / "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    std::string bytes("#!/bin/sh\n\0\xff\xfe not utf-8\r\n", 26);
    write_file(tmp / "wrapper", bytes);
    auto read = read_saved_file(tmp / "wrapper");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, (SavedFile{false, bytes}));

    write_file(tmp / "empty", "");
    auto empty = read_saved_file(tmp / "empty");
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_EQ(**empty, (SavedFile{false, ""}));

    // A link is read as its text, never followed: a masked unit is a link to /dev/null.
    fs::create_symlink("/dev/null", tmp / "masked");
    fs::create_symlink("wrapper", tmp / "relative");
    auto masked = read_saved_file(tmp / "masked");
    ASSERT_TRUE(masked && masked->has_value());
    EXPECT_EQ(**masked, (SavedFile{true, "/dev/null"}));
    EXPECT_EQ(**read_saved_file(tmp / "relative"), (SavedFile{true, "wrapper"}));

    auto dir = read_saved_file(tmp.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "'" + tmp.path().string() + "' is a directory, not a regular file or a symbolic link.");

    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    auto fifo = std::async(std::launch::async, [&] { return read_saved_file(tmp / "fifo"); });
    if (fifo.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open((tmp / "fifo").c_str(), O_WRONLY));
        FAIL() << "read blocked on the FIFO";
    }
    auto refused = fifo.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "'" + (tmp / "fifo").string() + "' is a FIFO, not a regular file or a symbolic link.");
}

TEST(PutSavedFile, ReplacesWhateverStandsThereInOneRename) {
    TempDir tmp;
    struct Case {
        SavedFile saved;
        const char* before;  // "file", "link" or "none"
    } cases[] = {
        {{true, "/dev/null"}, "file"}, {{true, "/dev/null"}, "link"}, {{true, "../x"}, "none"},
        {{false, "bytes\n"}, "link"}, {{false, "bytes\n"}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.saved.content);
        fs::path path = tmp / "sub" / "unit";
        if (std::string(c.before) == "file") write_file(path, "old");
        if (std::string(c.before) == "link") fs::create_symlink(tmp / "outside", path);
        write_file(tmp / "outside", "keep", 0600);
        ASSERT_TRUE(put_saved_file(path, c.saved, 0644));
        auto now = read_saved_file(path);
        ASSERT_TRUE(now && now->has_value());
        EXPECT_EQ(**now, c.saved);
        if (!c.saved.is_link) {
            EXPECT_EQ(mode_of(path), 0644u);
        }
        EXPECT_EQ(read_file(tmp / "outside"), "keep");
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "sub"), fs::directory_iterator()), 1);
        ::unlink(path.c_str());
    }
}

TEST(CopyDirectoryTree, KeepsHolesAndMakesTheNamesOfOneFileNamesOfOneCopy) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    fs::create_directories(src / "a");
    fs::create_directories(src / "b" / "c");
    {
        int fd = ::open((src / "a" / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(8) << 20), 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "tail", 4, (off_t(8) << 20) - 4), 4);
        ::close(fd);
    }
    write_file(src / "a" / "x", "one file", 0604);
    fs::create_hard_link(src / "a" / "x", src / "a" / "y");
    fs::create_hard_link(src / "a" / "x", src / "b" / "c" / "z");
    // A name outside the tree is not part of the copy: its copy stands alone.
    write_file(src / "b" / "shared", "shared");
    fs::create_hard_link(src / "b" / "shared", tmp / "outside-name");

    ASSERT_TRUE(copy_directory_tree(src, tmp / "dst"));
    EXPECT_EQ(list_tree(src), list_tree(tmp / "dst"));
    struct stat x {}, y {}, z {}, shared {}, sparse {}, source_sparse {};
    ASSERT_EQ(::stat((tmp / "dst" / "a" / "x").c_str(), &x), 0);
    ASSERT_EQ(::stat((tmp / "dst" / "a" / "y").c_str(), &y), 0);
    ASSERT_EQ(::stat((tmp / "dst" / "b" / "c" / "z").c_str(), &z), 0);
    EXPECT_EQ(x.st_nlink, 3u);
    EXPECT_EQ(x.st_ino, y.st_ino);
    EXPECT_EQ(x.st_ino, z.st_ino);
    ASSERT_EQ(::stat((tmp / "dst" / "b" / "shared").c_str(), &shared), 0);
    EXPECT_EQ(shared.st_nlink, 1u);
    ASSERT_EQ(::stat((src / "a" / "sparse").c_str(), &source_sparse), 0);
    ASSERT_EQ(::stat((tmp / "dst" / "a" / "sparse").c_str(), &sparse), 0);
    EXPECT_EQ(sparse.st_size, off_t(8) << 20);
    // As little as the source takes (a file system without holes has none in either).
    EXPECT_LE(sparse.st_blocks, std::max<blkcnt_t>(source_sparse.st_blocks, 64));
}

// Whatever the depth, a walk keeps only a window of directories open and reopens the
// others one component at a time: a directory swapped meanwhile, for a link or for another
// directory, stops the walk there instead of leading it elsewhere.
TEST(DirectoryWalks, AReopenNeverPassesADirectorySwappedWhileTheWalkWasDeeper) {
    constexpr int depth = 40;  // deeper than the window
    struct Case {
        const char* walk;
        bool link;
    } cases[] = {{"copy", true}, {"copy", false}, {"removal", true}, {"removal", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.walk) + (c.link ? ", link" : ", directory"));
        TempDir tmp;
        const fs::path src = tmp / "src";
        ASSERT_EQ(zq::testing::make_chain(src, depth), "");
        ASSERT_EQ(zq::testing::make_chain(tmp / "outside", depth, "d", "precious"), "");
        ASSERT_EQ(zq::testing::make_chain(tmp / "other", depth, "d", "other"), "");
        fs::path level = src;
        for (int i = 0; i < 5; ++i) level /= "d";
        std::string bottom;
        for (int i = 0; i < depth; ++i) bottom += i ? "/d" : "d";
        set_walk_probe_for_testing([&](const std::string& below) {
            if (below != bottom) return;
            fs::rename(level, tmp / "moved");
            if (c.link) fs::create_directory_symlink(tmp / "outside", level);
            else fs::rename(tmp / "other", level);
        });
        auto walked = std::string(c.walk) == "copy" ? copy_directory_tree(src, tmp / "dst") : remove_tree(src);
        set_walk_probe_for_testing({});
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error().display(),
                  "'" + level.string() + "' was moved or replaced while its tree was walked; the walk stopped there.");
        EXPECT_EQ(zq::testing::describe_chain(tmp / "outside"), std::to_string(depth) + " precious");
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(level));
        } else {
            EXPECT_EQ(zq::testing::describe_chain(level), std::to_string(depth) + " other");
        }
    }
}

// A probe for the entry walks, set for one scope.
struct EntryProbeScope {
    explicit EntryProbeScope(EntryProbe probe) { set_entry_probe_for_testing(std::move(probe)); }
    ~EntryProbeScope() { set_entry_probe_for_testing({}); }
};

// A live runtime rewrites its files through a temporary name and a rename while it is
// copied: entries listed with their directory may be gone when the walk comes to them, or
// after their type was taken and before they are opened. They are no longer part of the
// tree; the copy, the measure before it and the removal go on without them.
TEST(DirectoryWalks, EntriesGoneBeforeTheyAreReachedAreSkipped) {
    struct Case {
        const char* walk;
        const char* moment;
        const char* entry;  // a file, a link, a directory or the writer's temporary file
    } cases[] = {
        {"copy", "listed", "file"},    {"copy", "looked", "file"},    {"copy", "listed", "link"},
        {"copy", "looked", "link"},    {"copy", "listed", "dir"},     {"copy", "looked", "dir"},
        {"copy", "looked", "state.json.tmp"}, {"measure", "listed", "file"}, {"measure", "looked", "dir"},
        {"measure", "looked", "state.json.tmp"}, {"removal", "listed", "dir"}, {"removal", "looked", "file"},
        {"removal", "looked", "state.json.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.walk) + " " + c.moment + " " + c.entry);
        TempDir tmp;
        const fs::path src = tmp / "src";
        write_file(src / "kept", "kept");
        write_file(src / "file", "file");
        fs::create_symlink("kept", src / "link");
        write_file(src / "dir" / "inner", "inner");
        write_file(src / "state.json", "old");
        write_file(src / "state.json.tmp", "new");
        bool done = false;
        EntryProbeScope probe([&](std::string_view walk, std::string_view moment, const std::string& below) {
            if (done || walk != c.walk || moment != c.moment || below != c.entry) return;
            done = true;
            // The writer's rename, or the entry going away.
            if (std::string(c.entry) == "state.json.tmp") fs::rename(src / c.entry, src / "state.json");
            else fs::remove_all(src / c.entry);
        });
        auto walked = std::string(c.walk) == "removal" ? remove_tree(src) : copy_directory_tree(src, tmp / "dst");
        ASSERT_TRUE(walked) << walked.error().display();
        EXPECT_TRUE(done);
        if (std::string(c.walk) == "removal") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(src)));
            continue;
        }
        EXPECT_EQ(list_tree(tmp / "dst"), list_tree(src));
        EXPECT_EQ(read_file(tmp / "dst" / "kept"), "kept");
    }
}

// A writer's rename puts a newer file in place between the copy's look and its open: the
// name was never gone, so the copy holds it, as the writer left it.
TEST(CopyDirectoryTree, AFileReplacedByRenameAfterTheLookIsCopiedAsItNowIs) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_file(src / "state.json", "old");
    write_file(tmp / "state.json.tmp", "new");
    bool done = false;
    EntryProbeScope probe([&](std::string_view walk, std::string_view moment, const std::string& below) {
        if (done || walk != "copy" || moment != "looked" || below != "state.json") return;
        done = true;
        fs::rename(tmp / "state.json.tmp", src / "state.json");
    });
    auto copied = copy_directory_tree(src, tmp / "dst");
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_TRUE(done);
    EXPECT_EQ(read_file(tmp / "dst" / "state.json"), "new");
}

// A deploy's switch of `current` from a directory to a link `current -> releases/v2`, or
// a rename of a link over a file, between the copy's look and its open: the name was never
// gone, so the copy holds it as it now is, a link as a link, a directory walked, a file
// copied. Only an entry that is still of another type at each look fails the copy.
TEST(CopyDirectoryTree, AnEntrySwappedForAnotherTypeAfterTheLookIsCopiedAsItNowIs) {
    struct Case {
        const char* entry;
        const char* now;  // what takes its place: "link", "dir" or "file"
    } cases[] = {{"current", "link"}, {"config.json", "link"}, {"previous", "dir"}, {"previous", "file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " made a " + c.now);
        TempDir tmp;
        const fs::path src = tmp / "src";
        write_file(src / "releases" / "v1" / "velmar", "v1");
        write_file(src / "releases" / "v2" / "velmar", "v2");
        write_file(src / "current" / "velmar", "v1");
        write_file(src / "config.json", "{}");
        write_file(src / "config.new.json", "{\"new\": true}");
        fs::create_symlink("releases/v1", src / "previous");
        const fs::path next = tmp / "next";
        const std::string entry = c.entry, now = c.now;
        if (now == "link") fs::create_symlink(entry == "current" ? "releases/v2" : "config.new.json", next);
        else if (now == "dir") write_file(next / "velmar", "rolled back");
        else write_file(next, "a file now");
        bool done = false;
        EntryProbeScope probe([&](std::string_view walk, std::string_view moment, const std::string& below) {
            if (done || walk != "copy" || moment != "looked" || below != c.entry) return;
            done = true;
            fs::remove_all(src / c.entry);
            fs::rename(next, src / c.entry);
        });
        auto copied = copy_directory_tree(src, tmp / "dst");
        ASSERT_TRUE(copied) << copied.error().display();
        EXPECT_TRUE(done);
        EXPECT_EQ(list_tree(tmp / "dst"), list_tree(src));
        EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / "dst" / c.entry)));
    }
}

TEST(CopyDirectoryTree, AnEntryThatKeepsChangingItsTypeFailsTheCopyNamingIt) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_file(src / "releases" / "v2" / "velmar", "v2");
    fs::create_directories(src / "current");
    int looks = 0;
    EntryProbeScope probe([&](std::string_view walk, std::string_view moment, const std::string& below) {
        if (walk != "copy" || moment != "looked" || below != "current") return;
        // A directory at each even look, a link at each odd one: never what was looked at.
        const bool was_dir = ++looks % 2 == 1;
        fs::remove_all(src / "current");
        if (was_dir) fs::create_symlink("releases/v2", src / "current");
        else fs::create_directory(src / "current");
    });
    auto copied = copy_directory_tree(src, tmp / "dst");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(),
              "'" + (src / "current").string() + "' kept changing its type while its tree was walked; the walk stopped there.");
    EXPECT_EQ(looks, 3);
}

// Names of one file far below the walk's window of open directories, and a name near the
// top, stay names of one copy. With no descriptor to spare for the first copies, each
// name is a copy of its own with the same bytes.
TEST(CopyDirectoryTree, NamesOfOneFileDeepDownStayNamesOfOneCopyWithinTheDescriptorBudget) {
    constexpr int depth = 40;  // deeper than the window
    struct Case {
        std::optional<std::size_t> budget;
        std::size_t copies;  // distinct files made for the three names
    } cases[] = {{std::nullopt, 1}, {1, 1}, {0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget ? std::to_string(*c.budget) : "default");
        TempDir tmp;
        const fs::path src = tmp / "src";
        ASSERT_EQ(zq::testing::make_chain(src, depth), "");
        fs::path half = src, bottom = src;
        for (int i = 0; i < depth; ++i) {
            if (i < depth / 2) half /= "d";
            bottom /= "d";
        }
        write_file(half / "first", "one file", 0640);
        fs::create_hard_link(half / "first", bottom / "second");
        fs::create_hard_link(half / "first", src / "third");
        const auto before = set_first_copies_budget_for_testing(c.budget);
        auto copied = copy_directory_tree(src, tmp / "dst");
        set_first_copies_budget_for_testing(before);
        ASSERT_TRUE(copied) << copied.error().display();
        const fs::path rel_half = fs::relative(half, src), rel_bottom = fs::relative(bottom, src);
        std::set<ino_t> inodes;
        for (const fs::path& name : {rel_half / "first", rel_bottom / "second", fs::path("third")}) {
            struct stat st {};
            ASSERT_EQ(::stat((tmp / "dst" / name).c_str(), &st), 0) << name;
            inodes.insert(st.st_ino);
            EXPECT_EQ(st.st_nlink, 4 - c.copies) << name;
            EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
            EXPECT_EQ(read_file(tmp / "dst" / name), "one file") << name;
        }
        EXPECT_EQ(inodes.size(), c.copies);
        EXPECT_EQ(zq::testing::describe_chain(tmp / "dst"), std::to_string(depth) + " bottom");
    }
}

// The first copies a copy keeps open for names still to come count with the children's
// descriptors, the sum the listener keeps room for, and each one given back wakes it.
TEST(CopyDirectoryTree, KeptFirstCopiesCountWithTheChildrensDescriptors) {
    // Five files whose second names all come after their first ones. Past a budget of three
    // the least recently met is given up, so each second name finds its first copy gone
    // and is copied (and kept) in turn.
    struct Case {
        std::optional<std::size_t> budget;
        std::size_t most;    // kept at once
        std::size_t wakes;   // one for each first copy given back, linked or given up
        std::size_t linked;  // second names linked to their first copies
    } cases[] = {{std::nullopt, 5, 5, 5}, {3, 3, 10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget ? std::to_string(*c.budget) : "default");
        TempDir tmp;
        const fs::path src = tmp / "src";
        fs::create_directories(src / "b");
        for (int i = 0; i < 5; ++i) {
            const std::string name = "f" + std::to_string(i);
            write_file(src / "a" / name, name);
            fs::create_hard_link(src / "a" / name, src / "b" / name);
        }
        const std::size_t before = common::child_descriptors_held();
        std::size_t most = 0;
        EntryProbeScope probe([&](std::string_view walk, std::string_view, const std::string&) {
            if (walk == "copy") most = std::max(most, common::child_descriptors_held() - before);
        });
        std::size_t wakes = 0;
        common::when_child_descriptors_released([&] { ++wakes; });
        const auto previous = set_first_copies_budget_for_testing(c.budget);
        auto copied = copy_directory_tree(src, tmp / "dst");
        set_first_copies_budget_for_testing(previous);
        common::when_child_descriptors_released({});
        ASSERT_TRUE(copied) << copied.error().display();
        EXPECT_EQ(most, c.most);
        EXPECT_EQ(common::child_descriptors_held(), before);
        EXPECT_EQ(wakes, c.wakes);
        std::size_t linked = 0;
        for (const auto& e : fs::directory_iterator(tmp / "dst" / "b")) linked += fs::hard_link_count(e.path()) == 2;
        EXPECT_EQ(linked, c.linked);
    }
}

// The space check counts a name the copy cannot link as the copy of its own it will be:
// on a file system of 8 MiB, a 3 MiB file under three names fits linked, not copied.
TEST(CopyDirectoryTree, TheSpaceCheckCountsNamesCopiedPastTheDescriptorBudget) {
    if (!zq::testing::mount_namespaces_available()) GTEST_SKIP() << "needs a mount namespace (root)";
    TempDir tmp;
    const std::string report = zq::testing::in_child([&]() -> std::string {
        const fs::path small = tmp / "small";
        if (auto e = zq::testing::private_tmpfs(small, "size=8m"); !e.empty()) return e;
        const fs::path src = small / "src";
        write_file(src / "a" / "blob", std::string(3u << 20, 'x'));
        fs::create_hard_link(src / "a" / "blob", src / "b");
        fs::create_hard_link(src / "a" / "blob", src / "c");
        std::string problems;
        set_first_copies_budget_for_testing(0);
        auto refused = copy_directory_tree(src, small / "copied");
        set_first_copies_budget_for_testing(std::nullopt);
        const std::string takes = "Not enough space to copy '" + src.string() + "': the tree takes " +
                                  std::to_string(3 * (3u << 20)) + " bytes and the file system of '";
        if (refused) problems += "three copies were let through; ";
        else if (refused.error().display().rfind(takes, 0) != 0) problems += "text: " + refused.error().display() + "; ";
        if (fs::exists(small / "copied")) problems += "something was made; ";
        if (auto linked = copy_directory_tree(src, small / "linked"); !linked)
            problems += "linked: " + linked.error().display() + "; ";
        else if (fs::hard_link_count(small / "linked" / "b") != 3)
            problems += "linked: " + std::to_string(fs::hard_link_count(small / "linked" / "b")) + " names; ";
        return problems;
    });
    EXPECT_EQ(report, "");
}

// Whether `path` is opened while `body` runs, as inotify sees it.
bool opened_during(const fs::path& path, const std::function<void()>& body) {
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0 || ::inotify_add_watch(in, path.c_str(), IN_OPEN) < 0) {
        ADD_FAILURE() << "inotify";
        return true;
    }
    body();
    alignas(inotify_event) char buffer[4096];
    bool opened = ::read(in, buffer, sizeof buffer) > 0;
    ::close(in);
    return opened;
}

// A file listed as a regular file and swapped for a FIFO or a device before the copy comes
// to it is never opened: the type is taken first. Swapped after that, between the look
// and the open, the open neither blocks nor takes the device as a terminal, and what was
// opened is not the file that was looked at, so it is skipped.
TEST(CopyDirectoryTree, AFileSwappedForASpecialFileIsNeverOpenedOrCopied) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* moment;
        bool device;
    } cases[] = {{"listed", false}, {"listed", true}, {"looked", false}, {"looked", true}};
    for (const auto& c : cases) {
        if (c.device && !root) continue;
        SCOPED_TRACE(std::string(c.moment) + (c.device ? " device" : " FIFO"));
        TempDir tmp;
        write_file(tmp / "src" / "kept", "kept");
        write_file(tmp / "src" / "swapped", "file");
        const fs::path special = tmp / "special";
        // /dev/null's numbers: opening it does nothing, so the test can see whether it was.
        ASSERT_EQ(c.device ? ::mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3)) : ::mkfifo(special.c_str(), 0644),
                  0);
        bool swapped = false;  // once: the copy looks again at what took the file's place
        EntryProbeScope probe([&](std::string_view walk, std::string_view moment, const std::string& below) {
            if (swapped || walk != "copy" || moment != c.moment || below != "swapped") return;
            swapped = true;
            fs::rename(special, tmp / "src" / "swapped");
        });
        const fs::path watched = tmp / "src" / "swapped";
        // The watch follows the special file's inode to its new name.
        fs::path watch_at = special;
        bool opened = false;
        std::future<Status> copy;
        opened = opened_during(watch_at, [&] {
            copy = std::async(std::launch::async, [&] { return copy_directory_tree(tmp / "src", tmp / "dst"); });
            if (copy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ::close(::open(watched.c_str(), O_WRONLY | O_NONBLOCK));
                ADD_FAILURE() << "copy blocked on the FIFO";
            }
        });
        auto copied = copy.get();
        ASSERT_TRUE(copied) << copied.error().display();
        EXPECT_EQ(opened, std::string(c.moment) == "looked");  // only a swap after the look reaches the open
        EXPECT_EQ(read_file(tmp / "dst" / "kept"), "kept");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst" / "swapped")));
    }
}

// An error other than a vanished entry still ends the copy, and its text names the path.
TEST(CopyDirectoryTree, AnErrorNamesThePathItHappenedAt) {
    TempDir tmp;
    write_file(tmp / "src" / "sub" / "f", "x");
    fs::create_symlink("elsewhere", tmp / "src" / "sub" / "l");
    fs::create_directories(tmp / "busy" / "sub");
    fs::create_symlink("taken", tmp / "busy" / "sub" / "l");
    auto clash = copy_directory_tree(tmp / "src", tmp / "busy");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().display(), "I/O error: '" + (tmp / "busy" / "sub" / "l").string() + "': File exists (os error 17)");
    EXPECT_EQ(clash.error().os_errno, EEXIST);

    auto missing = copy_directory_tree(tmp / "missing", tmp / "dst");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "I/O error: '" + (tmp / "missing").string() + "': No such file or directory (os error 2)");
}

// Climbing back out of a deep tree costs one open of ".." per level and side, as fts(3)
// climbs, not a walk down from the root for each level; and the walks hold a few
// descriptors whatever the depth.
TEST(DirectoryWalks, ClimbingBackOpensEachAncestorOnce) {
    constexpr int depth = 1500;
    TempDir tmp;
    const std::string report = zq::testing::in_child([&]() -> std::string {
        if (auto e = zq::testing::limit_descriptors(64); !e.empty()) return e;
        if (auto e = zq::testing::make_chain(tmp / "src", depth); !e.empty()) return e;
        std::string problems;
        std::uint64_t before = walk_ancestor_opens_for_testing();
        if (auto copied = copy_directory_tree(tmp / "src", tmp / "dst"); !copied) return "copy: " + copied.error().display();
        // The measure walks one side, the copy two.
        if (auto opens = walk_ancestor_opens_for_testing() - before; opens > 3 * depth)
            problems += "copy: " + std::to_string(opens) + " ancestor opens; ";
        if (auto seen = zq::testing::describe_chain(tmp / "dst"); seen != "1500 bottom") problems += "copy: " + seen + "; ";
        before = walk_ancestor_opens_for_testing();
        if (auto removed = remove_tree(tmp / "dst"); !removed) return problems + "removal: " + removed.error().display();
        if (auto opens = walk_ancestor_opens_for_testing() - before; opens > depth)
            problems += "removal: " + std::to_string(opens) + " ancestor opens; ";
        if (fs::exists(tmp / "dst")) problems += "the copy stayed; ";
        return problems;
    });
    EXPECT_EQ(report, "");
    (void)remove_tree(tmp / "src");
}

}  // namespace
}  // namespace zq::provisioner
