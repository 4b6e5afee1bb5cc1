// The command line and the start-up error report.
#include <gtest/gtest.h>

#include "zq-local-api/cli.hpp"

namespace zq::api {
namespace {

TEST(CliArgs, ExactNamesNextArgumentVerbatimLastWins) {
    // Only exact option names count, and the argument after an option is taken verbatim even if it
    // is an option name, padded or empty, so "--bind --version" sets bind and leaves version
    // false; a repeated option keeps its last value.
    auto p = CliArgs::parse({"zq-local-api", "--bind", "--version", "--state-path", "s", "--state-path", "t",
                             "--bind=1.2.3.4:5", "--draft", "x", "--draft-path", " d ", "--secret-path", "--x",
                             "--progress-path", "p", "--setup-ui-dir", "", "--VERSION"});
    EXPECT_EQ(p.bind, "--version");
    EXPECT_FALSE(p.version);
    EXPECT_EQ(p.state_path, std::filesystem::path("t"));
    EXPECT_EQ(p.draft_path, std::filesystem::path(" d "));
    EXPECT_EQ(p.secret_path, std::filesystem::path("--x"));
    EXPECT_EQ(p.progress_path, std::filesystem::path("p"));
    EXPECT_EQ(p.setup_ui_dir, std::filesystem::path(""));

    auto last = CliArgs::parse({"prog", "--bind", "1.2.3.4:5", "--version", "--bind"});
    EXPECT_TRUE(last.version);
    EXPECT_FALSE(last.bind);  // an option as the last argument is unset again

    // "--bind=...", a shortened "--vers" and a single-dash "-bind" are all unknown, so nothing is
    // set.
    auto none = CliArgs::parse({"prog", "--bind=127.0.0.1:1", "--vers", "-bind", "x"});
    EXPECT_FALSE(none.bind);
    EXPECT_FALSE(none.version);
    EXPECT_FALSE(none.setup_ui_dir);
}

TEST(StartupError, ReportLayout) {
    // A single cause is indented four spaces and unnumbered, several causes are numbered from 0,
    // and with none the section is left out.
    EXPECT_EQ((StartupError{"invalid bind address: x", {"invalid socket address syntax"}}.report()),
              "Error: invalid bind address: x\n\nCaused by:\n    invalid socket address syntax\n");
    EXPECT_EQ((StartupError{"m", {}}.report()), "Error: m\n");
    EXPECT_EQ((StartupError{"m", {"a", "b"}}.report()), "Error: m\n\nCaused by:\n    0: a\n    1: b\n");
}

}  // namespace
}  // namespace zq::api
