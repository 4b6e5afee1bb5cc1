// Start-up of the built daemon: options, environment, exit statuses and stderr texts.
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/daemon.hpp"
#include "tests/support/http_client.hpp"

namespace {

using namespace zq::test;

// Puts all four state files in the temporary directory and appends `extra` after them, so an
// option given last in `extra` (such as a bare "--bind") stays last on the command line.
DaemonOptions with_temp_paths(const TempDir& dir, std::vector<std::string> extra = {}) {
    DaemonOptions o;
    o.args = {"--state-path", dir.file("bootstrap-state.json"), "--draft-path", dir.file("setup/staged-config.json"),
              "--secret-path", dir.file("setup/staged-secrets.json"), "--progress-path",
              dir.file("setup/install-progress.json")};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
}

// The expected stderr for a bind address that does not parse: the text is echoed as given,
// followed by a "Caused by" section naming the syntax error.
std::string bind_error(const std::string& text) {
    return "Error: invalid bind address: " + text + "\n\nCaused by:\n    invalid socket address syntax\n";
}

// Each case adds something that would otherwise fail or be ignored, yet "--version" still prints,
// exits 0 and writes nothing to stderr.
TEST(Startup, VersionPrintsAndExitsBeforeAnythingElse) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };
    const Case cases[] = {
        {"alone", {"--version"}, {}},
        {"with an unparsable bind", {"--bind", "nonsense", "--version"}, {}},
        {"with an empty bind variable", {"--version"}, {{"TAVO_VELMAR_LOCAL_API_BIND", ""}}},
        {"with unknown arguments", {"x", "--version", "--bind=1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonOptions o;
        o.args = c.args;
        o.env = c.env;
        // No path options are passed and the daemon runs from the temporary directory, so anything
        // it created relative to its working directory would show up in the emptiness check at the
        // end.
        o.working_dir = dir.path().string();
        auto r = run_to_exit(o);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "zq-local-api 0.1.0\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing created
}

TEST(Startup, FailuresReportOnStderrWithStatusOne) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string err;
    };
    // These cases pin the command-line rules: "--bind=..." is not read as the option, a bare
    // trailing "--bind" is ignored, the option beats the variable, the last "--bind" wins,
    // "--bind" takes the next word even if it is "--version", and a non-UTF-8 argument fails
    // before "--version" is honoured.
    const Case cases[] = {
        {"host name", {"--bind", "localhost:8081"}, {}, bind_error("localhost:8081")},
        {"bind takes --version as its value", {"--bind", "--version"}, {}, bind_error("--version")},
        {"no port", {"--bind", "127.0.0.1"}, {}, bind_error("127.0.0.1")},
        {"port too large", {"--bind", "127.0.0.1:70000"}, {}, bind_error("127.0.0.1:70000")},
        {"bare IPv6", {"--bind", "::1:8081"}, {}, bind_error("::1:8081")},
        {"variable set but empty", {}, {{"TAVO_VELMAR_LOCAL_API_BIND", ""}}, bind_error("")},
        {"variable with a host name", {}, {{"TAVO_VELMAR_LOCAL_API_BIND", "example.com:80"}}, bind_error("example.com:80")},
        {"equals form ignored, variable used", {"--bind=127.0.0.1:1"}, {{"TAVO_VELMAR_LOCAL_API_BIND", "bad"}},
         bind_error("bad")},
        {"trailing bind ignored, variable used", {"--bind"}, {{"TAVO_VELMAR_LOCAL_API_BIND", "bad2"}}, bind_error("bad2")},
        {"option beats variable", {"--bind", "opt"}, {{"TAVO_VELMAR_LOCAL_API_BIND", "127.0.0.1:1"}}, bind_error("opt")},
        {"last bind wins", {"--bind", "127.0.0.1:1", "--bind", "second"}, {}, bind_error("second")},
        {"argument not UTF-8", {"--setup-ui-dir", "\xff\xfe"}, {}, "Error: command-line argument is not valid UTF-8\n"},
        {"ignored argument not UTF-8", {"\xc3", "--version"}, {}, "Error: command-line argument is not valid UTF-8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's arguments go after the path options, so a trailing "--bind" keeps no value.
        DaemonOptions o = with_temp_paths(dir, c.args);
        o.env = c.env;
        auto r = run_to_exit(o);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Startup, PortInUseNamesTheAddressAndTheOsError) {
    TempDir dir;
    // Binding to port 0 on loopback lets the kernel choose a free port; getsockname then reads
    // back which one it chose.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));
    // The address is shown in its usual form, not as typed.
    auto r = run_to_exit(with_temp_paths(dir, {"--bind", "127.0.0.1:0" + port}));
    ::close(fd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: failed to bind local API to 127.0.0.1:" + port +
                         "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

// The listening line is a UTC timestamp with microseconds, two spaces, the level and target, then
// the address in its bracketed or dotted form with the chosen port.
TEST(Startup, ListeningLineLayoutAndAddressForms) {
    TempDir dir;
    struct Case {
        std::string host;
        std::string shown;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"[::1]", "[::1]"}, {"[::]", "[::]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        int port = 0;
        // start_on_free_port hands the builder a free port; it is kept in `port` for the regex and
        // the HTTP check.
        auto d = Daemon::start_on_free_port([&](int free) {
            port = free;
            return with_temp_paths(dir, {"--bind", c.host + ":" + std::to_string(port)});
        });
        std::string out = d->stdout_text();
        EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zq_local_api: )"
                                                     R"(zq-local-api listening bind=)" +
                                                     std::regex_replace(c.shown, std::regex(R"([\[\].])"), R"(\$&)") +
                                                     ":" + std::to_string(port) + "\n")))
            << out;
        // Only the IPv4 forms are then queried over HTTP.
        if (c.host == "127.0.0.1" || c.host == "0.0.0.0") {
            EXPECT_EQ(http_get(port, "/healthz").status, 204);
        }
    }
}

TEST(Startup, BindVariableWhenNoOption) {
    TempDir dir;
    int port = 0;
    auto d = Daemon::start_on_free_port([&](int free) {
        port = free;
        // Neither bind option counts: the equals form is not the option and the bare trailing
        // "--bind" has no value, so the variable decides the address.
        DaemonOptions o = with_temp_paths(dir, {"--bind=127.0.0.1:1", "--bind"});
        o.env = {{"TAVO_VELMAR_LOCAL_API_BIND", "127.0.0.1:" + std::to_string(port)}};
        // Unknown options go in front, so the bare "--bind" stays last and the daemon must step
        // over "--unknown value".
        o.args.insert(o.args.begin(), {"--unknown", "value"});
        return o;
    });
    ASSERT_TRUE(d->wait_for_stdout("zq-local-api listening bind=127.0.0.1:" + std::to_string(port), 10s))
        << d->stderr_text();
    EXPECT_EQ(http_get(port, "/healthz").status, 204);
}

// Unset, or not UTF-8, the bind variable gives the default address. The port may be
// taken on this machine, so either outcome must name 127.0.0.1:8081.
TEST(Startup, BindDefaultsTo8081WhenVariableUnsetOrNotUtf8) {
    TempDir dir;
    // The first entry unsets the variable; the second holds a byte that is not UTF-8.
    const std::vector<std::pair<std::string, std::optional<std::string>>> envs[] = {
        {{"TAVO_VELMAR_LOCAL_API_BIND", std::nullopt}},
        {{"TAVO_VELMAR_LOCAL_API_BIND", "\xff:80"}},
    };
    for (const auto& env : envs) {
        DaemonOptions o = with_temp_paths(dir);
        o.env = env;
        auto d = Daemon::start(o);
        bool listening = d->wait_for_stdout("zq-local-api listening bind=127.0.0.1:8081\n", 30s);
        if (!listening) {
            // When the default port is already taken, the daemon must exit 1. The stderr check
            // starts with rfind(..., 0), which tests for a prefix only, because the OS error text
            // after it varies.
            ASSERT_EQ(d->wait_exit(30s), 1);
            EXPECT_EQ(d->stderr_text().rfind("Error: failed to bind local API to 127.0.0.1:8081\n\nCaused by:\n    ", 0),
                      0u)
                << d->stderr_text();
        }
    }
}

TEST(Startup, LogFilterFromSpdlogLevel) {
    TempDir dir;
    struct Case {
        const char* value;
        bool line;
    };
    // A plain level or a target filter hides the line when it is above info. A value that is no
    // valid filter still shows it, and a later target-specific directive overrides the global
    // level.
    const Case cases[] = {{"info", true}, {"warn", false},       {"zq_local_api=error", false},
                          {"debug", true}, {"not-a-level", true}, {"error,zq_local_api=info", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Serving proves start-up is over, so the line would be there by now.
        auto d = Daemon::start_on_free_port(
            [&](int port) {
                DaemonOptions o = with_temp_paths(dir, {"--bind", "127.0.0.1:" + std::to_string(port)});
                o.env = {{"SPDLOG_LEVEL", c.value}};
                return o;
            },
            30s, true, Daemon::serving);
        // The line is written before serving begins, but the pipe may not have been read
        // yet: once the daemon has ended, its output is complete.
        ::kill(d->pid(), SIGTERM);
        // wait_exit gives an empty value if the daemon is still running after 30 s.
        ASSERT_TRUE(d->wait_exit(30s).has_value());
        EXPECT_EQ(d->stdout_text().find("zq-local-api listening") != std::string::npos, c.line) << d->stdout_text();
    }
}

TEST(Startup, ColoursUnlessNoColor) {
    TempDir dir;
    DaemonOptions o = with_temp_paths(dir);
    // An entry with no value unsets NO_COLOR, so the output carries colour escapes around the
    // level and around the field name.
    o.env = {{"NO_COLOR", std::nullopt}};
    auto d = Daemon::start_listening(o);
    EXPECT_NE(d->stdout_text().find("\x1b[32m INFO\x1b[0m zq_local_api: zq-local-api listening \x1b[3mbind\x1b[0m="),
              std::string::npos)
        << d->stdout_text();
}

TEST(Startup, SetupUiDirectoryResolution) {
    TempDir dir;
    TempDir ui;
    std::ofstream(ui.file("index.html")) << "<p>ui</p>";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        int status;
    };
    // An empty option is taken as set and stops the variable from being used; an empty or
    // non-UTF-8 variable counts as no directory. Without a directory, unrouted paths give 404 with
    // an empty body.
    const Case cases[] = {
        {"option", {"--setup-ui-dir", ui.path().string()}, {}, 200},
        {"variable", {}, {{"TAVO_VELMAR_SETUP_UI_DIR", ui.path().string()}}, 200},
        {"empty option does not fall back", {"--setup-ui-dir", ""}, {{"TAVO_VELMAR_SETUP_UI_DIR", ui.path().string()}},
         404},
        {"empty variable", {}, {{"TAVO_VELMAR_SETUP_UI_DIR", ""}}, 404},
        {"variable not UTF-8", {}, {{"TAVO_VELMAR_SETUP_UI_DIR", ui.path().string() + "/\xff"}}, 404},
        {"none", {}, {}, 404},
        {"trailing option unset, variable used", {"--setup-ui-dir"}, {{"TAVO_VELMAR_SETUP_UI_DIR", ui.path().string()}},
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonOptions o = with_temp_paths(dir);
        // The trailing-option case must stay last on the command line.
        o.args.insert(o.args.begin(), c.args.begin(), c.args.end());
        // Inserting at the front would give the bare "--setup-ui-dir" the word "--state-path" as
        // its value, so this case rebuilds the arguments with the option last.
        if (!c.args.empty() && c.args.back() == "--setup-ui-dir" && c.args.size() == 1) {
            o.args = with_temp_paths(dir).args;
            o.args.push_back("--setup-ui-dir");
        }
        o.env = c.env;
        auto d = Daemon::start_listening(o);
        // "/some/page" has no file of its own, yet with a UI directory the answer is 200 with the
        // body of index.html.
        auto r = http_get(d->port(), "/some/page");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) EXPECT_EQ(r.body, "<p>ui</p>");
        else EXPECT_EQ(r.body, "");
    }
}

// The runtime is built before the command line is read, so even "--version" cannot get
// past its failure.
TEST(Startup, RuntimeThatCannotBeBuiltEndsWithStatus101) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
    TempDir dir;
    // Whatever the arguments, including "--version" and an unparsable bind, the outcome must be
    // the runtime failure.
    const std::vector<std::string> arg_sets[] = {{}, {"--version"}, {"--bind", "nonsense"}};
    for (const auto& extra : arg_sets) {
        SCOPED_TRACE(extra.empty() ? "no arguments" : extra.front());
        DaemonOptions o = with_temp_paths(dir, extra);
        // Descriptors 0 to 2 and one more: the first reactor cannot get all of its own.
        o.args.insert(o.args.begin(), {"--nofile=4:4", o.program});
        // prlimit runs the daemon, which becomes its argument after the limit, under a limit of 4
        // open files.
        o.program = "/usr/bin/prlimit";
        auto r = run_to_exit(o);
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_EQ(r.err, "Failed building the Runtime: Too many open files (os error 24)\n");
        EXPECT_EQ(r.out, "");
    }
    // The daemon fails before touching any state path.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A logger whose output goes nowhere still installs: with standard output closed or
// read-only the daemon serves, dropping its log lines, and "--version" exits 0.
TEST(Startup, ClosedOrReadOnlyStandardOutputStillStartsAndServes) {
    TempDir dir;
    const std::pair<const char*, const char*> redirections[] = {{"stdout closed", ">&-"},
                                                                {"stdout read-only", "1</dev/null"}};
    for (const auto& [name, redirection] : redirections) {
        SCOPED_TRACE(name);
        auto through_shell = [&](DaemonOptions o) {
            // sh passes the daemon as $0 and its arguments as $@, and exec replaces the shell
            // after applying the redirection to standard output.
            o.args.insert(o.args.begin(), {"-c", std::string("exec \"$0\" \"$@\" ") + redirection, o.program});
            o.program = "/bin/sh";
            return o;
        };
        // "--version" still exits 0, with its text lost and nothing on stderr.
        auto version = run_to_exit(through_shell(with_temp_paths(dir, {"--version"})));
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, "");
        EXPECT_EQ(version.err, "");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

        // There is no listening line to wait for, so start-up waits until the daemon serves
        // instead.
        auto d = Daemon::start_on_free_port(
            [&](int port) {
                return through_shell(with_temp_paths(dir, {"--bind", "127.0.0.1:" + std::to_string(port)}));
            },
            30s, true, Daemon::serving);
        // With no draft saved, the draft route answers "null".
        EXPECT_EQ(http_get(d->port(), "/api/v1/setup/draft").body, "null");
        EXPECT_TRUE(d->running());
        EXPECT_EQ(d->stdout_text(), "");
        EXPECT_EQ(d->stderr_text(), "");
    }
}

// The setup token is the write-access secret: the daemon keeps it for its guard, and
// no program it runs (systemctl, journalctl, the installer hook, ...) may see it.
TEST(Startup, ChildrenDoNotInheritTheSetupToken) {
    // Creating a mount namespace needs privilege; without it the test is skipped.
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs unshare -m (root)";
    TempDir dir;
    const std::filesystem::path bin = dir.path() / "bin";
    const std::filesystem::path dumps = dir.path() / "dumps";
    const std::filesystem::path var_lib = dir.path() / "var-lib";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dumps);
    std::filesystem::create_directories(var_lib);
    for (const char* fake : {"systemctl", "journalctl"}) {
        const std::filesystem::path p = bin / fake;
        // Each fake writes its whole environment to a file named after its process ID, then prints
        // "active" as its output.
        std::ofstream(p) << "#!/bin/sh\nenv > \"$ZQ_TEST_DUMPS/" << fake << ".$$\"\necho active\n";
        ::chmod(p.c_str(), 0755);
    }
    // A random token cannot turn up in a dump by chance.
    std::mt19937_64 rng(std::random_device{}());
    std::ostringstream token;
    token << "tok-" << std::hex << rng() << rng();

    auto d = Daemon::start_on_free_port([&](int port) {
        DaemonOptions o = with_temp_paths(dir, {"--bind", "127.0.0.1:" + std::to_string(port)});
        // unshare gives the daemon a private mount namespace in which the temporary var-lib
        // directory is bind-mounted over /var/lib, then execs the daemon with its arguments.
        o.args.insert(o.args.begin(), {"-m", "--propagation", "private", "sh", "-c",
                                       "mount --bind \"$ZQ_TEST_VAR_LIB\" /var/lib && exec \"$0\" \"$@\"", o.program});
        o.program = "unshare";
        // The fakes come first on the search path, so the daemon runs them instead of the real
        // systemctl and journalctl.
        o.path_prefix = {bin.string()};
        o.env = {{"TAVO_VELMAR_SETUP_TOKEN", token.str()},
                 {"ZQ_TEST_DUMPS", dumps.string()},
                 {"ZQ_TEST_VAR_LIB", var_lib.string()}};
        return o;
    });
    const int port = d->port();

    // The token was read: the guard knows of it and checks it.
    auto status = http_get(port, "/api/v1/device/status");
    EXPECT_NE(status.body.find("\"setup_token_required\":true"), std::string::npos) << status.body;
    EXPECT_EQ(http_get(port, "/api/v1/cloud/config",
                       {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", "wrong"}})
                  .status,
              401);

    // The diagnostics report runs both fakes, which leave their environment dumps behind.
    EXPECT_EQ(http_get(port, "/api/v1/troubleshooting/diagnostics").status, 200);
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
        std::ifstream in(entry.path());
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_NE(env.find("ZQ_TEST_DUMPS="), std::string::npos);  // the rest of the environment passes
        EXPECT_EQ(env.find("TAVO_VELMAR_SETUP_TOKEN"), std::string::npos);
        EXPECT_EQ(env.find(token.str()), std::string::npos);
        ++seen;
    }
    EXPECT_GE(seen, 2u);  // both programs ran
}

// Dropping the variable from the environment list leaves the block the process started
// with, which /proc/<pid>/environ shows to any root process (the gateway's among them).
TEST(Startup, TheSetupTokenIsWipedFromTheEnvironmentBlock) {
    TempDir dir;
    std::mt19937_64 rng(std::random_device{}());
    std::ostringstream token;
    token << "tok-" << std::hex << rng() << rng();
    DaemonOptions o = with_temp_paths(dir);
    o.env = {{"TAVO_VELMAR_SETUP_TOKEN", token.str()}, {"ZQ_TEST_MARK", "kept"}};
    auto d = Daemon::start_listening(o);

    std::ifstream in("/proc/" + std::to_string(d->pid()) + "/environ", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The block is NUL-separated, so searching with a NUL on each side (19 bytes) matches the
    // whole entry, not part of a longer one.
    EXPECT_NE(block.find(std::string("\0ZQ_TEST_MARK=kept\0", 19)), std::string::npos);
    EXPECT_EQ(block.find(token.str()), std::string::npos);
    // A 12-character slice taken after "tok-" also catches a token that was only partly
    // overwritten.
    EXPECT_EQ(block.find(token.str().substr(4, 12)), std::string::npos);

    // The daemon still holds the token for its guard.
    const HeaderList base = {{"x-tavo-local-write", "setup-ui"}, {"content-type", "application/json"}};
    HeaderList right = base, wrong = base;
    right.push_back({"x-tavo-setup-token", token.str()});
    wrong.push_back({"x-tavo-setup-token", token.str() + "x"});
    // The token is checked exactly: one extra character gives 401, while the exact token saves the
    // draft.
    EXPECT_EQ(http_request(d->port(), "PUT", "/api/v1/setup/draft", wrong, "{}").status, 401);
    EXPECT_EQ(http_request(d->port(), "PUT", "/api/v1/setup/draft", right, "{}").status, 200);
}

TEST(Startup, SigtermEndsTheProcessByDefaultAction) {
    TempDir dir;
    auto d = Daemon::start_listening(with_temp_paths(dir));
    ::kill(d->pid(), SIGTERM);
    // The helper reports a death by signal as 128 plus the signal number, so this shows the daemon
    // ended by SIGTERM's default action and not by exiting on its own.
    EXPECT_EQ(d->wait_exit(30s), 128 + SIGTERM);
}

}  // namespace
