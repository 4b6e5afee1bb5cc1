/*
 * Exercises the runtime helpers and the Provisioner's runtime steps against the simulated setup of
 * SimProvisionerTest. The free functions come first: quoting a value as one shell word, the exact
 * text of the CLI wrapper script, and the search for a Velmar program over a colon-separated PATH.
 * For the step tests, the fixture runs steps 0 to 4 through the runner so that prepare, install
 * and verify find their prerequisites. Each test then sets the variables that drive a step
 * (install command, hook path, health-check command, PATH) before it builds the Provisioner it
 * calls. Results are read back from the JSON receipts in the runtime's config directory. A step
 * body's value is either a blocking message or nullopt once the step went through.
 */
#include "zq-provisioner/detail/runtime.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "sim_setup.hpp"
#include "zq-provisioner/artefacts.hpp"

namespace zq::provisioner {
namespace {

using namespace testing;

// Each input comes back wrapped in single quotes, and every embedded quote becomes '"'"': close
// the quoted word, emit the quote inside double quotes, then reopen. Dollar signs, double quotes
// and backslashes stay literal inside single quotes, so the last case is only wrapped.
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
    // Streaming the input names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(shell_single_quote(c.in), c.out) << c.in;
    // Worked count for a'b: two outer quotes, the letters a and b, and five characters for the
    // embedded quote, nine in all.
    EXPECT_EQ(shell_single_quote("a'b").size(), 9u);
}

// Every value holds an apostrophe, so each export and the exec line show the quoting. The install
// directory is not an argument; it is derived as the runtime root plus /velmar-agent. Only the
// PATH line uses double quotes, so $HOME and $PATH expand when the script runs, and exec with "$@"
// hands the wrapper's arguments to the binary.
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

// The search walks the PATH entries in order and tries every program name inside each entry, so
// the first directory holding any of the names wins. Here first wins with tavo-velmar even though
// second holds velmar-agent. A missing directory is skipped, a file without the execute bit is
// still accepted, and a directory bearing a program's name is not.
TEST(FindProgramOnPath, DirectoriesOuterNamesInnerFirstRegularFileWins) {
    TempDir tmp;
    write_file(tmp / "first" / "tavo-velmar", "", 0644);  // no execute bit: still found
    write_file(tmp / "second" / "velmar-agent", "", 0755);
    fs::create_directories(tmp / "dirs" / "velmar-agent");  // a directory is no program
    // Order: a missing directory, one holding only a directory, then first, then second.
    std::string path = (tmp / "missing").string() + ":" + (tmp / "dirs").string() + ":" +
                       (tmp / "first").string() + ":" + (tmp / "second").string();
    EXPECT_EQ(find_program_in(path, velmar_program_names), tmp / "first" / "tavo-velmar");
    EXPECT_EQ(find_program_in((tmp / "second").string(), velmar_program_names),
              tmp / "second" / "velmar-agent");
    // The only candidate here is a directory, so nothing is found.
    EXPECT_EQ(find_program_in((tmp / "dirs").string(), velmar_program_names), std::nullopt);

    // Links are followed: a link to a file counts, a dangling link does not.
    fs::create_directories(tmp / "links");
    fs::create_symlink("/nonexistent", tmp / "links" / "velmar-agent");
    fs::create_symlink(tmp / "second" / "velmar-agent", tmp / "links" / "velmar");
    // The result is the link's own path, not the velmar-agent file it points to.
    EXPECT_EQ(find_program_in((tmp / "links").string(), velmar_program_names), tmp / "links" / "velmar");
}

// An empty PATH entry stands for the working directory, and the result is then the bare relative
// name, not an absolute path. A trailing colon makes an empty last entry, and a PATH that is the
// empty string counts as one empty entry.
TEST(FindProgramOnPath, EmptyEntryIsTheWorkingDirectory) {
    TempDir tmp;
    write_file(tmp / "velmar", "");
    fs::path before = fs::current_path();
    // The file is only reachable through the working directory, so that is switched to tmp for the
    // two calls.
    fs::current_path(tmp.path());
    auto found = find_program_in((tmp / "none").string() + ":", velmar_program_names);
    auto found_empty = find_program_in("", velmar_program_names);
    // The original working directory comes back right after the calls, so nothing else in the
    // process runs from tmp.
    fs::current_path(before);
    EXPECT_EQ(found, fs::path("velmar"));
    EXPECT_EQ(found_empty, fs::path("velmar"));
}

// find_program_on_path takes its directories from the process's PATH variable. With PATH unset
// nothing is found, unlike the empty string given to find_program_in, which searched the working
// directory.
TEST(FindProgramOnPath, ReadsTheDaemonsPath) {
    TempDir tmp;
    write_file(tmp / "bin" / "velmar", "");
    const char* saved = std::getenv("PATH");
    // The value is copied because the pointer getenv returned may not stay valid once PATH is
    // changed.
    std::string saved_value = saved ? saved : "";
    ::setenv("PATH", (tmp / "bin").c_str(), 1);
    auto found = find_program_on_path(velmar_program_names);
    ::unsetenv("PATH");
    auto unset = find_program_on_path(velmar_program_names);
    // PATH is put back only if it was set to begin with.
    if (saved) ::setenv("PATH", saved_value.c_str(), 1);
    EXPECT_EQ(found, tmp / "bin" / "velmar");
    EXPECT_EQ(unset, std::nullopt);
}

// Fixture paths: the runtime root at setup_root()/runtime/velmar, with its config and data
// directories directly below it.
class RuntimeStepTest : public SimProvisionerTest {
protected:
    fs::path runtime_root() const { return setup_root() / "runtime" / "velmar"; }
    fs::path config_dir() const { return runtime_root() / "config"; }
    fs::path data_dir() const { return runtime_root() / "data"; }

    // Steps 0 to 4 through the runner, so the later bodies find their prerequisites.
    Provisioner prepared() {
        Provisioner p = provisioner();
        run_steps(p, draft(), {0, 1, 2, 3, 4});
        return p;
    }
};

// runtime_environment yields exactly 19 variables, built from three roots: the runtime root R, its
// config directory C and the phase3 workspace S. HOME, VELMAR_HOME and VELMAR_INSTALL_DIR hold the
// same values the CLI wrapper exports. The plan, secret bundle, key and config preview paths lie
// in S, while the receipts and validation files lie in C.
TEST_F(RuntimeStepTest, RuntimeEnvironmentHasTheNineteenVariables) {
    Provisioner p = provisioner();
    std::string S = (setup_root() / "phase3").string(), R = runtime_root().string(), C = config_dir().string();
    EnvOverrides expected{
        {"HOME", R},
        {"VELMAR_HOME", R + "/data"},
        {"VELMAR_INSTALL_DIR", R + "/velmar-agent"},
        {"TAVO_VELMAR_PHASE3_ROOT", S},
        {"TAVO_VELMAR_RUNTIME_ROOT", R},
        {"TAVO_VELMAR_RUNTIME_CONFIG", C},
        {"TAVO_VELMAR_RUNTIME_DATA", R + "/data"},
        {"TAVO_VELMAR_RUNTIME_LOGS", R + "/logs"},
        {"TAVO_VELMAR_RUNTIME_SECRETS", R + "/secrets"},
        {"TAVO_VELMAR_GENERATED_CONFIG_PATH", C + "/generated-config.json"},
        {"TAVO_VELMAR_INSTALL_CONTEXT_PATH", C + "/install-context.json"},
        {"TAVO_VELMAR_INSTALL_PLAN_PATH", S + "/install-plan.json"},
        {"TAVO_VELMAR_SECRET_BUNDLE_PATH", S + "/install-secrets.json"},
        {"TAVO_VELMAR_SECRET_BUNDLE_KEY_PATH", S + "/install-secrets.key"},
        {"TAVO_VELMAR_CONFIG_PREVIEW_PATH", S + "/velmar-config-preview.json"},
        {"TAVO_VELMAR_INSTALL_RECEIPT_PATH", C + "/install-receipt.json"},
        {"TAVO_VELMAR_INSTALL_VERIFICATION_PATH", C + "/install-verification.json"},
        {"TAVO_VELMAR_PROVIDER_VALIDATION_PATH", C + "/provider-validation.json"},
        {"TAVO_VELMAR_GATEWAY_VALIDATION_PATH", C + "/gateway-validation.json"},
    };
    EXPECT_EQ(p.runtime_environment(), expected);
    EXPECT_EQ(p.runtime_environment().size(), 19u);

    // A child sees them on top of the daemon's environment, PATH passed unchanged.
    fs::path hook = tmp / "env-hook";
    // The hook writes its whole environment, one NAME=value per line, to env-out.
    write_file(hook, "#!/bin/sh\nenv > '" + (tmp / "env-out").string() + "'\n", 0755);
    setenv_path("TAVO_VELMAR_INSTALL_HOOK_PATH", hook);
    ::setenv("ZQ_TEST_INHERITED", "kept", 1);
    // Built after the variables are set, so this Provisioner's install step runs the env-dumping
    // hook.
    Provisioner direct = provisioner();
    // Prepare is not run in this test, so the config directory that the install receipt goes into
    // is made by hand.
    fs::create_directories(config_dir());
    ASSERT_TRUE(direct.install_velmar_core(1));
    std::map<std::string, std::string> seen;
    std::istringstream env(read_file(tmp / "env-out"));
    for (std::string line; std::getline(env, line);) {
        // The split is at the first '=', since values may hold more of them; lines without one,
        // such as the continuation of a multi-line value, are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [name, value] : expected) EXPECT_EQ(seen[name], value) << name;
    // The child's PATH equals the test process's own.
    EXPECT_EQ(seen["PATH"], std::getenv("PATH"));
    EXPECT_EQ(seen["ZQ_TEST_INHERITED"], "kept");
    ::unsetenv("ZQ_TEST_INHERITED");
}

// prepare_velmar_runtime makes the runtime root and its four subdirectories 0750, writes
// generated-config.json and install-context.json at 0640, and stamps both with the fingerprint it
// is given, 42 here.
TEST_F(RuntimeStepTest, PrepareCreatesDirectoriesAndWritesTheGeneratedPrerequisites) {
    // A logs directory that already exists at 0755 must be tightened to 0750 as well, not only the
    // directories the step makes.
    fs::create_directories(runtime_root() / "logs");
    ::chmod((runtime_root() / "logs").c_str(), 0755);
    Provisioner p = provisioner();
    auto input = draft();
    ASSERT_TRUE(p.prepare_velmar_runtime(input, 42));
    // The empty name checks the runtime root itself.
    for (const char* dir : {"", "config", "data", "logs", "secrets"}) {
        EXPECT_EQ(mode_of(runtime_root() / dir), 0750u) << dir;
    }
    EXPECT_EQ(mode_of(config_dir() / "generated-config.json"), 0640u);
    EXPECT_EQ(mode_of(config_dir() / "install-context.json"), 0640u);
    auto preview = zq::json::read_document<VelmarConfigPreview>(read_file(config_dir() / "generated-config.json"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->draft_fingerprint, 42u);
    EXPECT_EQ(preview->runtime.at("device_name"), "kitchen-pi");
    // The raw text is searched rather than the parsed preview, so the secret would be caught in
    // any field.
    EXPECT_EQ(read_file(config_dir() / "generated-config.json").find("whsec-123"), std::string::npos);

    std::string context = read_file(config_dir() / "install-context.json");
    std::string S = (setup_root() / "phase3").string(), C = config_dir().string();
    // Offset of a fragment in the raw install-context text, or npos.
    auto at = [&](const std::string& needle) { return context.find(needle); };
    // Fragments in the order the keys must appear; generated_at_unix is matched only up to its
    // value, since the time differs on each run.
    std::vector<std::string> lines = {
        "\"version\": 1",
        "\"draft_fingerprint\": 42",
        "\"generated_at_unix\": ",
        "\"runtime_root_dir\": \"" + runtime_root().string() + "\"",
        "\"generated_config_path\": \"" + C + "/generated-config.json\"",
        "\"phase3_plan_path\": \"" + S + "/install-plan.json\"",
        "\"phase3_secret_bundle_path\": \"" + S + "/install-secrets.json\"",
        "\"phase3_secret_key_path\": \"" + S + "/install-secrets.key\"",
        "\"phase3_config_preview_path\": \"" + S + "/velmar-config-preview.json\"",
        "\"install_receipt_path\": \"" + C + "/install-receipt.json\"",
        "\"install_verification_path\": \"" + C + "/install-verification.json\"",
        "\"provider_validation_path\": \"" + C + "/provider-validation.json\"",
        "\"gateway_validation_path\": \"" + C + "/gateway-validation.json\"",
    };
    std::size_t last = 0;
    // Each fragment must be found at or after the previous one's offset, which pins the key order
    // while ignoring what lies between the keys.
    for (const auto& line : lines) {
        std::size_t pos = at(line);
        ASSERT_NE(pos, std::string::npos) << line;
        EXPECT_GE(pos, last) << line;
        last = pos;
    }
}

// A configured install command is used instead of the hook. It is trimmed, so "  echo from-command
// " is recorded as "echo from-command", and its output is recorded without the trailing newline.
TEST_F(RuntimeStepTest, InstallCommandWinsOverTheHook) {
    // Steps 0 to 4 run here; p is built afterwards so that it sees the command variable.
    Provisioner base = prepared();
    ::setenv("TAVO_VELMAR_INSTALL_COMMAND", "  echo from-command  ", 1);
    Provisioner p = provisioner();
    // nullopt means the step went through with no blocking message.
    ASSERT_EQ(p.install_velmar_core(7).value(), std::nullopt);
    auto receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(config_dir() / "install-receipt.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->phase, "install");
    EXPECT_EQ(receipt->command_source, "configured installer command");
    EXPECT_EQ(receipt->command, "echo from-command");
    EXPECT_EQ(receipt->stdout_excerpt, "from-command");
    EXPECT_EQ(receipt->status, "exit code 0");
    EXPECT_TRUE(receipt->success);
    EXPECT_EQ(receipt->draft_fingerprint, 7u);
    // rfind at position 0 is a prefix test: no recorded simulated call may start with
    // install-hook.
    for (const auto& call : calls()) EXPECT_EQ(call.rfind("install-hook", 0), std::string::npos) << call;
}

// With no command configured, the simulated install-hook is run directly as the command, and it
// leaves the runtime binary at .local/bin/velmar under the runtime root.
TEST_F(RuntimeStepTest, HookRunsDirectlyAndInstallsTheRuntime) {
    Provisioner p = prepared();
    ASSERT_EQ(p.install_velmar_core(7).value(), std::nullopt);
    auto receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(config_dir() / "install-receipt.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->command_source, "installer hook path");
    EXPECT_EQ(receipt->command, (sim_dir / "velmar" / "install-hook").string());
    EXPECT_TRUE(fs::is_regular_file(runtime_root() / ".local" / "bin" / "velmar"));
    // The hook is the last simulated program called.
    EXPECT_EQ(calls().back(), "install-hook");
}

// A non-zero exit fails the step but still writes a receipt with success false. The failure text
// reads "Velmar install command failed: <command> (exit code N): <stderr>", and the receipt keeps
// stdout and stderr apart.
TEST_F(RuntimeStepTest, InstallerExitingThreeLeavesAFailedReceipt) {
    Provisioner base = prepared();
    ::setenv("TAVO_VELMAR_INSTALL_COMMAND", "echo out; echo err >&2; exit 3", 1);
    Provisioner p = provisioner();
    auto result = p.install_velmar_core(7);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Velmar install command failed: echo out; echo err >&2; exit 3 (exit code 3): err");
    auto receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(config_dir() / "install-receipt.json"));
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->success);
    EXPECT_EQ(receipt->status, "exit code 3");
    EXPECT_EQ(receipt->stdout_excerpt, "out");
    EXPECT_EQ(receipt->stderr_excerpt, "err");
}

// A hook path that cannot be executed, whether a directory or a file without the execute bit,
// fails with EACCES (os error 13) before any command runs, so unlike a non-zero exit it writes no
// receipt.
TEST_F(RuntimeStepTest, HookThatCannotStartFailsWithoutAReceipt) {
    Provisioner base = prepared();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"directory", [](const fs::path& p) { fs::create_directories(p); }},
        {"not executable", [](const fs::path& p) { write_file(p, "#!/bin/sh\nexit 0\n", 0644); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own path under tmp/hooks, so the directory and the file cannot
        // collide.
        fs::path hook = tmp / "hooks" / c.name;
        c.make(hook);
        setenv_path("TAVO_VELMAR_INSTALL_HOOK_PATH", hook);
        Provisioner p = provisioner();
        auto result = p.install_velmar_core(7);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().display(), "I/O error: Permission denied (os error 13)") << c.name;
        EXPECT_FALSE(fs::exists(config_dir() / "install-receipt.json")) << c.name;
    }
}

// After a successful install, verify runs the runtime-scoped binary with --version and records
// that in install-verification.json. It then writes the CLI wrapper at mode 0755 and creates the
// .tavohub_data tree in the data directory.
TEST_F(RuntimeStepTest, VerifyWithTheRuntimeBinaryWritesTheWrapperAndDataDirectories) {
    Provisioner p = prepared();
    ASSERT_EQ(p.install_velmar_core(7).value(), std::nullopt);
    // The data subdirectories take the data directory's owner, not the daemon's.
    ASSERT_EQ(::chown(data_dir().c_str(), 1234, 5678), 0);
    ASSERT_EQ(p.verify_velmar_install(7).value(), std::nullopt);

    fs::path binary = runtime_root() / ".local" / "bin" / "velmar";
    auto receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(config_dir() / "install-verification.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->phase, "verify");
    EXPECT_EQ(receipt->command_source, "runtime-scoped Velmar binary");
    // The check is the binary's path followed by " --version".
    EXPECT_EQ(receipt->command, binary.string() + " --version");
    EXPECT_EQ(receipt->stdout_excerpt, "velmar 0.0.0-sim");

    EXPECT_EQ(read_file(wrapper_path()), cli_wrapper_script(runtime_root(), data_dir(), binary));
    EXPECT_EQ(mode_of(wrapper_path()), 0755u);
    // No temporary file stays beside the wrapper once it is in place.
    EXPECT_FALSE(fs::exists(wrapper_path().string() + ".tmp"));
    // Each directory is made 0750, and uid 1234 and gid 5678 come from the chown of the data
    // directory above.
    for (const char* dir : {".tavohub_data", ".tavohub_data/Projects", ".tavohub_data/Sessions"}) {
        struct stat st {};
        ASSERT_EQ(::stat((data_dir() / dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
        EXPECT_EQ(st.st_uid, 1234u) << dir;
        EXPECT_EQ(st.st_gid, 5678u) << dir;
    }
    // Without a CLI group the access targets are opened to 0755.
    EXPECT_EQ(mode_of(binary), 0755u);

    // The wrapper runs the runtime with the runtime's environment.
    std::string run = wrapper_path().string() + " --version > " + (tmp / "out").string();
    EXPECT_EQ(std::system(run.c_str()), 0);
    EXPECT_EQ(read_file(tmp / "out"), "velmar 0.0.0-sim\n");
}

// ZQ_SIM_INSTALL_CANDIDATE=none is set before the install, so it leaves no runtime-scoped binary.
// Verify then uses the configured health-check command when one is set, and otherwise a Velmar
// program found on PATH. Neither way writes the wrapper, and the health-check way still creates
// the data directories.
TEST_F(RuntimeStepTest, VerifyThroughAHealthCheckOrPathProgramWritesNoWrapperWithoutARuntimeBinary) {
    ::setenv("ZQ_SIM_INSTALL_CANDIDATE", "none", 1);
    Provisioner p = prepared();
    ASSERT_EQ(p.install_velmar_core(7).value(), std::nullopt);

    ::setenv("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND", "test -d \"$VELMAR_HOME\"", 1);
    // test -d succeeds only if VELMAR_HOME names an existing directory in the check's environment.
    Provisioner health = provisioner();
    ASSERT_EQ(health.verify_velmar_install(7).value(), std::nullopt);
    auto receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(config_dir() / "install-verification.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->command_source, "configured install healthcheck command");
    EXPECT_FALSE(fs::exists(wrapper_path()));
    EXPECT_TRUE(fs::is_directory(data_dir() / ".tavohub_data" / "Sessions"));

    ::unsetenv("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND");
    // path-a comes first in PATH, so its tavo-velmar is run, and path-b's failing velmar-agent
    // never is.
    write_file(tmp / "path-a" / "tavo-velmar", "#!/bin/sh\necho tavo-velmar 9\n", 0755);
    write_file(tmp / "path-b" / "velmar-agent", "#!/bin/sh\nexit 1\n", 0755);
    std::string saved = std::getenv("PATH");
    ::setenv("PATH", ((tmp / "path-a").string() + ":" + (tmp / "path-b").string() + ":" + saved).c_str(), 1);
    Provisioner on_path = provisioner();
    auto verified = on_path.verify_velmar_install(7);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(verified.value(), std::nullopt);
    receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(config_dir() / "install-verification.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->command_source, "detected Velmar binary");
    EXPECT_EQ(receipt->command, (tmp / "path-a" / "tavo-velmar").string() + " --version");
    EXPECT_EQ(receipt->stdout_excerpt, "tavo-velmar 9");
    EXPECT_FALSE(fs::exists(wrapper_path()));
}

// With no runtime binary, no health check and no PATH, verify does not fail; it returns a blocking
// message and writes no verification receipt.
TEST_F(RuntimeStepTest, VerifyIsBlockedWithNothingToRun) {
    ::setenv("ZQ_SIM_INSTALL_CANDIDATE", "none", 1);
    Provisioner p = prepared();
    std::string saved = std::getenv("PATH");
    ::unsetenv("PATH");
    // With PATH unset, no program can be found on it.
    auto result = p.verify_velmar_install(7);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result,
              "Velmar install completed, but no healthcheck command is configured. Set "
              "TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND or make a Velmar binary available on PATH for automatic "
              "--version verification.");
    EXPECT_FALSE(fs::exists(config_dir() / "install-verification.json"));
}

// A failing health check writes its receipt with success false, and neither the wrapper nor the
// .tavohub_data directories are made.
TEST_F(RuntimeStepTest, FailingHealthCheckLeavesItsReceiptAndWritesNoWrapper) {
    Provisioner p = prepared();
    ASSERT_EQ(p.install_velmar_core(7).value(), std::nullopt);
    ::setenv("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND", "echo unhealthy >&2; exit 4", 1);
    Provisioner check = provisioner();
    auto result = check.verify_velmar_install(7);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Velmar install verification command failed: echo unhealthy >&2; exit 4 (exit code 4): unhealthy");
    auto receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(config_dir() / "install-verification.json"));
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->success);
    EXPECT_FALSE(fs::exists(wrapper_path()));
    EXPECT_FALSE(fs::exists(data_dir() / ".tavohub_data"));
}

// An installer hook or a health check that exits and leaves a process holding its output
// is cut at the grace. The draft's secrets hold back only the end of the unfinished line,
// so the failure text and the receipt keep the lines the command had finished.
TEST_F(RuntimeStepTest, ACommandThatLeavesAProcessKeepsItsFinishedLines) {
    // The prepared setup is kept in base; each case builds its own Provisioner after configuring.
    Provisioner base = prepared();
    ProvisioningInput input = draft();
    const std::string secret = "whzgd-rb9Mp9Vc5wUx5Ij1vH";
    ASSERT_EQ(secret.size(), 24u);
    // The 24-character secret goes into the first gateway's secrets, and knowing_secrets_of below
    // hands the draft to the provisioner.
    input.gateways[0].secrets["signing_secret"] = secret;
    const fs::path holder = tmp / "holder.pid";
    // Starts sleep 600 in the background, which keeps the command's stdout and stderr open after
    // the command exits, and writes the sleeper's pid to holder.pid so the test can kill it.
    const std::string leaves = "sleep 600 & echo $! > '" + holder.string() + "'";
    const fs::path hook = tmp / "hooks" / "leaves";
    // The hook prints one stdout line and two stderr lines, leaves the sleeper behind, and exits
    // 7.
    write_file(hook,
               "#!/bin/sh\necho 'fetching velmar 2.4.1'\necho 'mirror unreachable' >&2\necho 'retry later' >&2\n" +
                   leaves + "\nexit 7\n",
               0755);
    const std::string check = "echo checking; echo 'runtime not ready' >&2; echo 'port 18789 closed' >&2; " + leaves +
                              "; exit 4";
    struct Case {
        const char* name;
        std::function<void()> configure;
        // Pointer to either step body; both are const and take the fingerprint.
        StepBodyResult (Provisioner::*step)(std::uint64_t) const;
        fs::path receipt;
        std::string failure, out, err;
    };
    const Case cases[] = {
        {"installer hook", [&] { setenv_path("TAVO_VELMAR_INSTALL_HOOK_PATH", hook); }, &Provisioner::install_velmar_core,
         config_dir() / "install-receipt.json",
         "Velmar install command failed: " + hook.string() + " (exit code 7): mirror unreachable\nretry later",
         "fetching velmar 2.4.1", "mirror unreachable\nretry later"},
        {"health check", [&] { ::setenv("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND", check.c_str(), 1); },
         &Provisioner::verify_velmar_install, config_dir() / "install-verification.json",
         "Velmar install verification command failed: " + check + " (exit code 4): runtime not ready\nport 18789 closed",
         "checking", "runtime not ready\nport 18789 closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a pid left by the previous case is never read as this case's.
        fs::remove(holder);
        c.configure();
        const Provisioner p = provisioner().knowing_secrets_of(input);
        auto result = (p.*c.step)(7);
        const std::string pid = read_file(holder);
        // The sleeper is killed before any assertion can return, so a failing case does not leave
        // it running for ten minutes.
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        ASSERT_FALSE(pid.empty()) << "the command left no process behind";
        ASSERT_FALSE(result);
        // The failure text carries the finished stderr lines joined by a newline.
        EXPECT_EQ(result.error().display(), c.failure);
        auto receipt = zq::json::read_document<VelmarInstallReceipt>(read_file(c.receipt));
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->stdout_excerpt, c.out);
        EXPECT_EQ(receipt->stderr_excerpt, c.err);
    }
}

// The health check "true" passes and its receipt is written. The step then fails with ENOENT,
// because the data directory that .tavohub_data belongs in has been removed, and the receipt
// stays.
TEST_F(RuntimeStepTest, MissingDataDirectoryFailsVerificationAfterTheReceipt) {
    Provisioner p = prepared();
    ::setenv("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND", "true", 1);
    Provisioner check = provisioner();
    fs::remove_all(data_dir());
    auto result = check.verify_velmar_install(7);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(config_dir() / "install-verification.json"));
}

}  // namespace
}  // namespace zq::provisioner
