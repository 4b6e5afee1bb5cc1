#include "zq-provisioner/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tree_listing.hpp"

namespace zq::provisioner {
namespace {

using namespace testing;

TEST(ShellSingleQuote, QuotesAsOneShellWord) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"a'b", "'a'\"'\"'b'"},
        {"''", "''\"'\"''\"'\"''"},
        {"$HOME \"x\" \\n", "'$HOME \"x\" \\n'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_single_quote(c.in), c.out) << c.in;
    EXPECT_EQ(shell_single_quote("a'b").size(), 9u);
}

TEST(CliWrapperScript, ExactLinesWithQuotedValues) {
    EXPECT_EQ(cli_wrapper_script("/srv/run'time/velmar", "/srv/run'time/velmar/data",
                                 "/srv/run'time/velmar/.local/bin/velmar"),
              "#!/usr/bin/env bash\n"
              "set -euo pipefail\n"
              "export HOME='/srv/run'\"'\"'time/velmar'\n"
              "export VELMAR_HOME='/srv/run'\"'\"'time/velmar/data'\n"
              "export VELMAR_INSTALL_DIR='/srv/run'\"'\"'time/velmar/velmar-agent'\n"
              "export PATH=\"$HOME/.local/bin:$PATH\"\n"
              "exec '/srv/run'\"'\"'time/velmar/.local/bin/velmar' \"$@\"\n");
}

TEST(FindProgramOnPath, DirectoriesOuterNamesInnerFirstRegularFileWins) {
    TempDir tmp;
    write_file(tmp / "first" / "tavo-velmar", "", 0644);  // no execute bit: still found
    write_file(tmp / "second" / "velmar-agent", "", 0755);
    fs::create_directories(tmp / "dirs" / "velmar-agent");  // a directory is no program
    std::string path = (tmp / "missing").string() + ":" + (tmp / "dirs").string() + ":" +
                       (tmp / "first").string() + ":" + (tmp / "second").string();
    EXPECT_EQ(find_program_in(path, velmar_program_names), tmp / "first" / "tavo-velmar");
    EXPECT_EQ(find_program_in((tmp / "second").string(), velmar_program_names),
              tmp / "second" / "velmar-agent");
    EXPECT_EQ(find_program_in((tmp / "dirs").string(), velmar_program_names), std::nullopt);

    // Links are followed: a link to a file counts, a dangling link does not.
    fs::create_directories(tmp / "links");
    fs::create_symlink("/nonexistent", tmp / "links" / "velmar-agent");
    fs::create_symlink(tmp / "second" / "velmar-agent", tmp / "links" / "velmar");
    EXPECT_EQ(find_program_in((tmp / "links").string(), velmar_program_names), tmp / "links" / "velmar");
}

TEST(FindProgramOnPath, EmptyEntryIsTheWorkingDirectory) {
    TempDir tmp;
    write_file(tmp / "velmar", "");
    fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    auto found = find_program_in((tmp / "none").string() + ":", velmar_program_names);
    auto found_empty = find_program_in("", velmar_program_names);
    fs::current_path(before);
    EXPECT_EQ(found, fs::path("velmar"));
    EXPECT_EQ(found_empty, fs::path("velmar"));
}

TEST(FindProgramOnPath, ReadsTheDaemonsPath) {
    TempDir tmp;
    write_file(tmp / "bin" / "velmar", "");
    const char* saved = std::getenv("PATH");
    std::string saved_value = saved ? saved : "";
    ::setenv("PATH", (tmp / "bin").c_str(), 1);
    auto found = find_program_on_path(velmar_program_names);
    ::unsetenv("PATH");
    auto unset = find_program_on_path(velmar_program_names);
    if (saved) ::setenv("PATH", saved_value.c_str(), 1);
    EXPECT_EQ(found, tmp / "bin" / "velmar");
    EXPECT_EQ(unset, std::nullopt);
}

}  // namespace
}  // namespace zq::provisioner
