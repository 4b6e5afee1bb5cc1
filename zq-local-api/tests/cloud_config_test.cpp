/*
 * Tests reading and rewriting the daemon env file that holds the cloud API base URL and access
 * key. parse_cloud_config scans KEY=VALUE lines, and read_cloud_config turns any failure to read
 * the file into null values. check_cloud_config refuses line breaks, and rewrite_daemon_env builds
 * the new text. write_cloud_config reads the current file, rewrites it and writes it back, giving
 * a new file mode 0600 and keeping an existing file's mode and owner; its failures come back as
 * 500 errors that name the read or the write step.
 */
#include "zq-local-api/setup/detail/cloud_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using zq::testing::mode_of;
using zq::testing::read_file;
using zq::testing::TempDir;
using zq::testing::write_file;

// Builds a CloudConfig from an optional URL and key; nullopt means the setting is absent.
CloudConfig config(std::optional<std::string> url, std::optional<std::string> key) {
    return CloudConfig{std::move(url), std::move(key)};
}

TEST(CloudConfigRead, LinesAndValues) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> url;
        std::optional<std::string> key;
    };
    // Keys are matched exactly, after leading blanks, and must be followed directly by '='; values
    // lose trailing blanks and carriage returns but keep any quotes; a later line wins; "KEY="
    // gives empty text, not null; lines starting with '#' never match.
    const std::vector<Case> cases = {
        {"empty file", "", std::nullopt, std::nullopt},
        {"plain lines", "A=1\nTAVO_CLOUD_API_BASE_URL=https://cloud.example\nTAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=k1\n",
         "https://cloud.example", "k1"},
        {"indented with trailing blanks", "   TAVO_CLOUD_API_BASE_URL=https://x \t \n", "https://x", std::nullopt},
        {"the later line wins", "TAVO_CLOUD_API_BASE_URL=first\nTAVO_CLOUD_API_BASE_URL=second", "second",
         std::nullopt},
        {"empty value is empty text", "TAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=\n", std::nullopt, ""},
        {"blank before the equals sign", "TAVO_CLOUD_API_BASE_URL =x\n", std::nullopt, std::nullopt},
        {"prefix case matters", "tavo_cloud_api_base_url=x\n", std::nullopt, std::nullopt},
        {"quotes are part of the value", "TAVO_CLOUD_API_BASE_URL=\"https://q\"\n", "\"https://q\"", std::nullopt},
        {"carriage returns dropped", "TAVO_CLOUD_API_BASE_URL=u\r\nTAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\r\n", "u",
         "k"},
        {"commented line ignored", "# TAVO_CLOUD_API_BASE_URL=x\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_cloud_config(c.text);
        EXPECT_EQ(got.api_base_url, c.url) << c.name;
        EXPECT_EQ(got.access_key, c.key) << c.name;
    }
}

// A missing file, invalid UTF-8 and a directory all give nulls instead of an error; only the
// readable file yields a value.
TEST(CloudConfigRead, AnyReadFailureGivesNulls) {
    TempDir dir;
    EXPECT_FALSE(read_cloud_config(dir / "absent").api_base_url);
    write_file(dir / "binary", "TAVO_CLOUD_API_BASE_URL=x\xff\n");
    EXPECT_FALSE(read_cloud_config(dir / "binary").api_base_url);
    EXPECT_FALSE(read_cloud_config(dir.path()).api_base_url);
    write_file(dir / "env", "TAVO_CLOUD_API_BASE_URL=x\n");
    EXPECT_EQ(read_cloud_config(dir / "env").api_base_url, "x");
    // The JSON form uses camelCase names and writes an absent key as null.
    EXPECT_EQ(json::write_compact(read_cloud_config(dir / "env")), R"({"apiBaseUrl":"x","accessKey":null})");
}

TEST(CloudConfigWrite, LineBreaksAreRefusedByKey) {
    EXPECT_TRUE(check_cloud_config(config("https://x", "k")));
    EXPECT_TRUE(check_cloud_config(config(std::nullopt, std::nullopt)));
    struct Case {
        CloudConfig value;
        std::string message;
    };
    // The URL is checked first, so the second case, with line breaks in both fields, reports
    // apiBaseUrl; either '\n' or '\r' is refused.
    for (const auto& c : {Case{config("a\nb", "k"), "apiBaseUrl must not contain line breaks"},
                          Case{config("a\r", "k\n"), "apiBaseUrl must not contain line breaks"},
                          Case{config("a", "k\rx"), "accessKey must not contain line breaks"},
                          Case{config(std::nullopt, "\n"), "accessKey must not contain line breaks"}}) {
        auto r = check_cloud_config(c.value);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 400u);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(CloudConfigWrite, RewriteKeepsTheDaemonsLines) {
    struct Case {
        const char* name;
        std::string text;
        CloudConfig value;
        std::string expected;
    };
    // Other lines are trimmed and kept, empty lines stay, and every old line for either key goes,
    // even an indented one. A line with a blank before '=' does not match a key, so it stays. The
    // new lines are appended URL first, then key, and a null value writes no line. The output uses
    // plain line feeds with a final one.
    const std::vector<Case> cases = {
        {"new file", "", config("https://c", "k"),
         "TAVO_CLOUD_API_BASE_URL=https://c\nTAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\n"},
        {"nothing at all", "", config(std::nullopt, std::nullopt), ""},
        {"{} removes both settings",
         "A=1\nTAVO_CLOUD_API_BASE_URL=u\nTAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\n", config(std::nullopt, std::nullopt),
         "A=1\n"},
        {"other lines trimmed, empty lines kept", "  A=1  \n\n\tB=2\n", config("u", std::nullopt),
         "A=1\n\nB=2\nTAVO_CLOUD_API_BASE_URL=u\n"},
        {"every old setting line dropped",
         "TAVO_CLOUD_API_BASE_URL=1\n  TAVO_CLOUD_API_BASE_URL=2\nX=y\n", config("3", std::nullopt),
         "X=y\nTAVO_CLOUD_API_BASE_URL=3\n"},
        {"a blank before the equals sign stays", "TAVO_CLOUD_API_BASE_URL =old\n", config("new", std::nullopt),
         "TAVO_CLOUD_API_BASE_URL =old\nTAVO_CLOUD_API_BASE_URL=new\n"},
        {"empty values written", "", config("", ""),
         "TAVO_CLOUD_API_BASE_URL=\nTAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=\n"},
        {"no final line feed before", "A=1", config(std::nullopt, "k"), "A=1\nTAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\n"},
        {"crlf file", "A=1\r\nB=2\r\n", config(std::nullopt, std::nullopt), "A=1\nB=2\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_daemon_env(c.text, c.value), c.expected) << c.name;
}

TEST(CloudConfigWrite, NewFileGetsOwnerOnlyMode) {
    TempDir dir;
    // With umask 0, the 0600 mode can only come from the writer itself.
    zq::testing::ScopedUmask umask(0);
    const fs::path env = dir / "tavo-velmar-daemon";
    ASSERT_TRUE(write_cloud_config(env, config("https://c", "secret-key")));
    EXPECT_EQ(mode_of(env), 0600u);
    EXPECT_EQ(read_file(env), "TAVO_CLOUD_API_BASE_URL=https://c\nTAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=secret-key\n");
    // Exactly one entry is left in the directory, so no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(CloudConfigWrite, ExistingFileKeepsOwnerAndMode) {
    TempDir dir;
    const fs::path env = dir / "tavo-velmar-daemon";
    write_file(env, "  DAEMON_OPTION=1\nTAVO_CLOUD_API_BASE_URL=old\n", 0644);
    const bool root = zq::testing::running_as_root();
    // Changing a file's owner needs root, so the owner check runs only as root.
    if (root) {
        ASSERT_EQ(::chown(env.c_str(), 1234, 4321), 0);
    }
    ASSERT_TRUE(write_cloud_config(env, config("new", std::nullopt)));
    EXPECT_EQ(read_file(env), "DAEMON_OPTION=1\nTAVO_CLOUD_API_BASE_URL=new\n");
    EXPECT_EQ(mode_of(env), 0644u);
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(env.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_FALSE(fs::exists(dir / "tavo-velmar-daemon.tmp"));
}

TEST(CloudConfigWrite, OnlyAnAbsentFileCountsAsEmpty) {
    TempDir dir;
    const fs::path env = dir / "tavo-velmar-daemon";
    // An existing file that cannot be read is an error and is left byte for byte as it was; only
    // an absent file counts as empty text.
    const std::string binary = "KEEP=\xff\xfe\nTAVO_CLOUD_API_BASE_URL=old\n";
    write_file(env, binary, 0640);
    auto r = write_cloud_config(env, config("new", "k"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500u);
    EXPECT_EQ(r.error().message, "failed to read daemon env file: stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(env), binary);

    fs::create_directory(dir / "dir");
    r = write_cloud_config(dir / "dir", config("new", "k"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to read daemon env file: Is a directory (os error 21)");

    // Root ignores mode bits, so a mode-0000 file is only unreadable for other users.
    if (!zq::testing::running_as_root()) {
        write_file(env, "A=1\n", 0000);
        r = write_cloud_config(env, config("new", "k"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "failed to read daemon env file: Permission denied (os error 13)");
    }
}

TEST(CloudConfigWrite, WriteFailureNamesTheFile) {
    TempDir dir;
    // The absent file reads as empty text, so the failure surfaces at the write, when the missing
    // parent directory stops it.
    auto r = write_cloud_config(dir / "missing-dir" / "tavo-velmar-daemon", config("u", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500u);
    EXPECT_EQ(r.error().message, "failed to write daemon env file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zq::api
