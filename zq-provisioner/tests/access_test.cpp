#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {
namespace {

using testing::mode_of;
using testing::ScopedEnv;
using testing::TempDir;

gid_t group_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_gid;
}

bool tavo_group_exists() { return ::getgrnam("tavo") != nullptr; }

class AccessTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv group_env{"TAVO_VELMAR_CLI_GROUP", std::nullopt};
    int sleeps = 0;
    Provisioner p = make();
    fs::path binary;

    Provisioner make() {
        Provisioner prov(ProvisionerPaths(dir / "setup" / "phase3"), ProvisionerConfig{});
        prov.with_sleeper([this](std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), 250);
            ++sleeps;
        });
        return prov;
    }

    // A runtime with the install directory but no venv and no .local/bin.
    void make_runtime() {
        for (auto d : {p.paths.runtime_root, p.paths.runtime_config_dir, p.paths.runtime_data_dir,
                       p.paths.runtime_logs_dir, p.paths.runtime_secrets_dir, p.paths.runtime_install_dir()}) {
            fs::create_directories(d);
            ::chmod(d.c_str(), 0700);
        }
        binary = p.paths.runtime_install_dir() / "velmar";
        testing::write_file(binary, "#!/bin/sh\n", 0700);
        testing::write_file(p.paths.runtime_secrets_dir / "token", "t", 0600);
    }
};

TEST_F(AccessTest, TargetsInOrder) {
    auto t = p.runtime_cli_access_targets("/bin/velmar");
    fs::path r = p.paths.runtime_root;
    EXPECT_EQ(t, (std::vector<fs::path>{r, r / "config", r / "data", r / "logs", r / ".local" / "bin",
                                        r / "velmar-agent", r / "velmar-agent" / "venv",
                                        r / "velmar-agent" / "venv" / "bin", "/bin/velmar"}));
}

TEST_F(AccessTest, GroupLookup) {
    auto root = lookup_group_id("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, std::optional<gid_t>(0));
    auto none = lookup_group_id("zq-no-such-group-here");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    auto nul = lookup_group_id(std::string("ro\0ot", 5));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "I/O error: group name contains NUL");
    auto bad_path = set_group_ownership(std::string("a\0b", 3), 0);
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().display(), "I/O error: path contains NUL");
    auto missing = set_group_ownership(dir / "missing", getegid());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(AccessTest, ConfiguredGroupThatDoesNotExist) {
    ScopedEnv env("TAVO_VELMAR_CLI_GROUP", "  zq-no-such-group-here ");
    auto id = resolve_cli_access_group_id();
    ASSERT_FALSE(id);
    const char* text =
        "Configured Velmar CLI group 'zq-no-such-group-here' from TAVO_VELMAR_CLI_GROUP does not exist on this device.";
    EXPECT_EQ(id.error().display(), text);
    make_runtime();
    auto refresh = p.refresh_runtime_cli_access(binary);
    ASSERT_FALSE(refresh);
    EXPECT_EQ(refresh.error().display(), text);
    EXPECT_EQ(mode_of(p.paths.runtime_root), 0700u);  // nothing touched
    auto stable = p.ensure_runtime_cli_access_stable(binary);
    ASSERT_FALSE(stable);
    EXPECT_EQ(stable.error().display(), text);
}

TEST_F(AccessTest, NoGroupMeans0755AndNoEnvChange) {
    if (tavo_group_exists()) GTEST_SKIP() << "this system has a group named tavo";
    ScopedEnv blank("TAVO_VELMAR_CLI_GROUP", "   ");  // blank counts as unset: the default "tavo" is looked up
    auto id = resolve_cli_access_group_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, std::nullopt);

    make_runtime();
    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    ASSERT_TRUE(p.refresh_runtime_cli_access(binary));
    for (auto d : {p.paths.runtime_root, p.paths.runtime_config_dir, p.paths.runtime_data_dir,
                   p.paths.runtime_logs_dir, p.paths.runtime_install_dir(), binary})
        EXPECT_EQ(mode_of(d), 0755u) << d;
    EXPECT_EQ(mode_of(p.paths.runtime_env_path()), 0600u);
    EXPECT_EQ(mode_of(p.paths.runtime_secrets_dir), 0700u);
    EXPECT_FALSE(fs::exists(p.paths.runtime_local_bin_dir()));

    ASSERT_TRUE(p.ensure_runtime_cli_access_stable(binary));
    EXPECT_EQ(sleeps, 0);
}

TEST(StabilizeCliAccess, PassCounting) {
    struct Case {
        const char* name;
        std::vector<bool> checks;  // the results of successive checks
        bool cycle;                // repeat the whole list, else repeat its last entry
        bool ok;
        int refreshes;
        int sleeps;
    } cases[] = {
        {"stable at once", {true}, false, true, 3, 2},
        {"match, mismatch, then three matches: fifth pass", {true, false, true, true, true}, false, true, 5, 4},
        {"two, mismatch, three", {true, true, false, true, true, true}, false, true, 6, 5},
        {"never stable", {false}, false, false, 12, 12},
        {"only the last check matches",
         {false, false, false, false, false, false, false, false, false, false, false, false, true}, false, true, 12,
         12},
        {"alternating: never three in a row, the last check matches", {true, false}, true, true, 12, 12},
        {"two in a row at most, the last check fails", {false, true, true}, true, false, 12, 12},
    };
    for (const auto& c : cases) {
        int refreshes = 0, checks = 0, sleeps = 0;
        auto st = stabilize_cli_access(
            [&]() -> Status {
                ++refreshes;
                return {};
            },
            [&]() -> Result<bool> {
                std::size_t i = static_cast<std::size_t>(checks++);
                return c.checks[c.cycle ? i % c.checks.size() : std::min(i, c.checks.size() - 1)];
            },
            [&] { ++sleeps; });
        EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
        if (!st) {
            EXPECT_EQ(st.error().display(),
                      "Managed Velmar runtime CLI access did not stabilize after gateway startup; the tavo shell wrapper "
                      "may not be able to read VELMAR_HOME/.env.");
        }
        EXPECT_EQ(refreshes, c.refreshes) << c.name;
        EXPECT_EQ(sleeps, c.sleeps) << c.name;
    }

    // An error of a refresh or a check ends the loop with it.
    int refreshes = 0;
    auto failed = stabilize_cli_access([&]() -> Status { return ++refreshes == 2 ? fail_errno(EPERM) : Status{}; },
                                       [] { return Result<bool>(true); }, [] {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "I/O error: Operation not permitted (os error 1)");
}

// groupadd and groupdel refuse while another process holds the group database lock.
bool run_with_retries(const std::string& command) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
        ::usleep(50'000);
    }
    return false;
}

// Root only: a group of the test's own, made with groupadd and removed afterwards.
class GroupAccessTest : public AccessTest {
protected:
    std::string name = "zqt" + std::to_string(::getpid()) + std::to_string(::time(nullptr) % 100000);
    gid_t gid = 0;
    std::optional<ScopedEnv> env;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a group";
        if (!run_with_retries("groupadd " + name)) GTEST_SKIP() << "groupadd failed";
        gid = *lookup_group_id(name).value();
        env.emplace("TAVO_VELMAR_CLI_GROUP", name);
        make_runtime();
    }
    void TearDown() override {
        if (gid != 0) run_with_retries("groupdel " + name);
    }
};

TEST_F(GroupAccessTest, RefreshGivesTheGroupAnd0750) {
    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    auto id = resolve_cli_access_group_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, std::optional<gid_t>(gid));

    auto before = p.runtime_cli_access_matches(gid, binary);
    ASSERT_TRUE(before);
    EXPECT_FALSE(*before);
    ASSERT_TRUE(p.refresh_runtime_cli_access(binary));
    for (auto d : {p.paths.runtime_root, p.paths.runtime_config_dir, p.paths.runtime_data_dir,
                   p.paths.runtime_logs_dir, p.paths.runtime_install_dir(), binary}) {
        EXPECT_EQ(mode_of(d), 0750u) << d;
        EXPECT_EQ(group_of(d), gid) << d;
    }
    EXPECT_EQ(mode_of(p.paths.runtime_env_path()), 0640u);
    EXPECT_EQ(group_of(p.paths.runtime_env_path()), gid);
    EXPECT_EQ(mode_of(p.paths.runtime_secrets_dir), 0700u);  // not a target
    EXPECT_NE(group_of(p.paths.runtime_secrets_dir / "token"), gid);
    EXPECT_TRUE(*p.runtime_cli_access_matches(gid, binary));
}

TEST_F(GroupAccessTest, MatchRules) {
    ASSERT_TRUE(p.refresh_runtime_cli_access(binary));
    EXPECT_TRUE(*p.runtime_cli_access_matches(gid, binary));  // no .env at all still matches

    ::chmod(p.paths.runtime_logs_dir.c_str(), 0755);
    EXPECT_FALSE(*p.runtime_cli_access_matches(gid, binary));
    ASSERT_TRUE(p.refresh_runtime_cli_access(binary));
    EXPECT_EQ(mode_of(p.paths.runtime_logs_dir), 0750u);
    EXPECT_TRUE(*p.runtime_cli_access_matches(gid, binary));

    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    ::chown(p.paths.runtime_env_path().c_str(), static_cast<uid_t>(-1), gid);
    EXPECT_FALSE(*p.runtime_cli_access_matches(gid, binary));
    ASSERT_TRUE(p.refresh_runtime_cli_access(binary));
    EXPECT_TRUE(*p.runtime_cli_access_matches(gid, binary));
    EXPECT_FALSE(*p.runtime_cli_access_matches(gid + 1, binary));  // another group does not match
}

TEST_F(GroupAccessTest, StableAfterThreePasses) {
    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    ASSERT_TRUE(p.ensure_runtime_cli_access_stable(binary));
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(mode_of(p.paths.runtime_env_path()), 0640u);
}

// A link planted at a target below the runtime root, or above one, is never followed: the
// outside directory or file keeps its mode and group, and the other targets are still
// refreshed.
TEST_F(GroupAccessTest, LinksAtTargetsAreLeftAloneAndTheirTargetsUnchanged) {
    fs::create_directories(p.paths.runtime_local_bin_dir());
    fs::create_directories(p.paths.runtime_install_dir() / "venv" / "bin");
    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    const fs::path r = p.paths.runtime_root;
    struct Case {
        fs::path link;  // replaced by a link to the outside
        bool to_file;
    } cases[] = {
        {r / "config", false},
        {r / "data", false},
        {r / "logs", false},
        {r / ".local" / "bin", false},
        {r / ".local", false},
        {r / "velmar-agent", false},
        {r / "velmar-agent" / "venv", false},
        {r / "velmar-agent" / "venv" / "bin", false},
        {binary, true},
        {p.paths.runtime_env_path(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.string());
        TempDir outside;
        fs::path target = c.to_file ? outside / "precious" : outside.path();
        if (c.to_file) testing::write_file(target, "keep", 0600);
        ::chmod(target.c_str(), 0700);
        ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
        fs::path moved = c.link.string() + ".real";
        fs::rename(c.link, moved);
        fs::create_symlink(target, c.link);

        ASSERT_TRUE(p.refresh_runtime_cli_access(binary));
        EXPECT_EQ(mode_of(target), 0700u);
        EXPECT_EQ(group_of(target), 0u);
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(mode_of(r), 0750u);
        EXPECT_EQ(group_of(r), gid);
        // What a refresh leaves alone is no mismatch, so the access can still settle.
        auto matched = p.runtime_cli_access_matches(gid, binary);
        ASSERT_TRUE(matched);
        EXPECT_TRUE(*matched);

        fs::remove(c.link);
        fs::rename(moved, c.link);
    }
}

// The runtime root itself is root's own (a link to a bigger disk, say): its target gets
// the access, and the link stays.
TEST_F(GroupAccessTest, ALinkedRuntimeRootIsFollowed) {
    const fs::path r = p.paths.runtime_root;
    TempDir disk;
    fs::rename(r, disk / "velmar");
    fs::create_symlink(disk / "velmar", r);
    ::chmod((disk / "velmar").c_str(), 0700);
    ASSERT_TRUE(p.refresh_runtime_cli_access(binary));
    EXPECT_TRUE(fs::is_symlink(r));
    EXPECT_EQ(mode_of(disk / "velmar"), 0750u);
    EXPECT_EQ(group_of(disk / "velmar"), gid);
    EXPECT_EQ(group_of(disk / "velmar" / "config"), gid);
    EXPECT_TRUE(*p.runtime_cli_access_matches(gid, binary));
}

TEST_F(GroupAccessTest, ABinaryOutsideTheRuntimeIsFollowed) {
    TempDir opt;
    fs::path real = opt / "velmar";
    testing::write_file(real, "#!/bin/sh\n", 0700);
    fs::path link = opt / "velmar-link";
    fs::create_symlink(real, link);
    ASSERT_TRUE(p.refresh_runtime_cli_access(link));
    EXPECT_EQ(mode_of(real), 0750u);
    EXPECT_EQ(group_of(real), gid);
}

}  // namespace
}  // namespace zq::provisioner
