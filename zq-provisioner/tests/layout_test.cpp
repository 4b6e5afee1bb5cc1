/*
 * Checks how ProvisionerPaths derives its whole file layout from a phase3 directory and how
 * ProvisionerConfig reads and normalizes settings from environment variables. It also checks
 * ProvisionerError's display texts and how Provisioner picks the runtime binary. Tests that depend
 * on the environment first create a CleanEnv, which unsets every listed variable for the test's
 * scope, then set only the variables under test, so values from the surrounding shell cannot
 * change the outcome.
 */
#include "zq-provisioner/provisioner.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zq::provisioner {
namespace {

using testing::ScopedEnv;

// The variables these tests expect ProvisionerConfig to read; CleanEnv unsets each of them.
const char* const config_variables[] = {
    "TAVO_VELMAR_GATEWAY_SERVICE_NAME", "TAVO_VELMAR_INSTALL_COMMAND",     "TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND",
    "TAVO_VELMAR_INSTALL_HOOK_PATH",    "TAVO_VELMAR_CLI_BIN_PATH",        "TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH",
    "TAVO_VELMAR_SYSTEMCTL_BIN",        "TAVO_VELMAR_DISCORD_API_BASE_URL"};

// Every provisioner variable unset for the test's scope.
struct CleanEnv {
    // Each ScopedEnv is held by unique_ptr, so it stays at a fixed address as the vector grows and
    // lives exactly as long as the CleanEnv.
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    CleanEnv() {
        for (const char* name : config_variables) vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
};

// Everything hangs off the parent of the phase3 directory: the phase3 files sit inside phase3. The
// runtime tree is runtime/velmar under that parent, with config, data, logs and secrets below it,
// and binary candidates come in the order checked later.
TEST(ProvisionerPaths, LayoutUnderTheSetupDirectory) {
    ProvisionerPaths p("/var/lib/tavo-velmar/setup/phase3");
    EXPECT_EQ(p.setup_root, "/var/lib/tavo-velmar/setup");
    EXPECT_EQ(p.phase3_root, "/var/lib/tavo-velmar/setup/phase3");
    EXPECT_EQ(p.install_plan_path, "/var/lib/tavo-velmar/setup/phase3/install-plan.json");
    EXPECT_EQ(p.secret_bundle_path, "/var/lib/tavo-velmar/setup/phase3/install-secrets.json");
    EXPECT_EQ(p.secret_bundle_key_path, "/var/lib/tavo-velmar/setup/phase3/install-secrets.key");
    EXPECT_EQ(p.checkpoints_path, "/var/lib/tavo-velmar/setup/phase3/checkpoints.json");
    EXPECT_EQ(p.config_preview_path, "/var/lib/tavo-velmar/setup/phase3/velmar-config-preview.json");
    EXPECT_EQ(p.runtime_repair_state_path, "/var/lib/tavo-velmar/setup/phase3/runtime-repair-state.json");
    EXPECT_EQ(p.runtime_root, "/var/lib/tavo-velmar/setup/runtime/velmar");
    EXPECT_EQ(p.runtime_config_dir, "/var/lib/tavo-velmar/setup/runtime/velmar/config");
    EXPECT_EQ(p.runtime_data_dir, "/var/lib/tavo-velmar/setup/runtime/velmar/data");
    EXPECT_EQ(p.runtime_logs_dir, "/var/lib/tavo-velmar/setup/runtime/velmar/logs");
    EXPECT_EQ(p.runtime_secrets_dir, "/var/lib/tavo-velmar/setup/runtime/velmar/secrets");
    EXPECT_EQ(p.generated_config_path, "/var/lib/tavo-velmar/setup/runtime/velmar/config/generated-config.json");
    EXPECT_EQ(p.install_context_path, "/var/lib/tavo-velmar/setup/runtime/velmar/config/install-context.json");
    EXPECT_EQ(p.install_receipt_path, "/var/lib/tavo-velmar/setup/runtime/velmar/config/install-receipt.json");
    EXPECT_EQ(p.install_verification_path,
              "/var/lib/tavo-velmar/setup/runtime/velmar/config/install-verification.json");
    EXPECT_EQ(p.provider_validation_path, "/var/lib/tavo-velmar/setup/runtime/velmar/config/provider-validation.json");
    EXPECT_EQ(p.gateway_validation_path, "/var/lib/tavo-velmar/setup/runtime/velmar/config/gateway-validation.json");
    EXPECT_EQ(p.runtime_env_path(), "/var/lib/tavo-velmar/setup/runtime/velmar/data/.env");
    EXPECT_EQ(p.runtime_local_bin_dir(), "/var/lib/tavo-velmar/setup/runtime/velmar/.local/bin");
    EXPECT_EQ(p.runtime_webhook_subscriptions_path(),
              "/var/lib/tavo-velmar/setup/runtime/velmar/data/webhook_subscriptions.json");
    auto c = p.runtime_binary_candidates();
    EXPECT_EQ(c[0], "/var/lib/tavo-velmar/setup/runtime/velmar/.local/bin/velmar");
    EXPECT_EQ(c[1], "/var/lib/tavo-velmar/setup/runtime/velmar/velmar-agent/venv/bin/velmar");
    EXPECT_EQ(c[2], "/var/lib/tavo-velmar/setup/runtime/velmar/velmar-agent/velmar");
}

// The setup root is the parent of the phase3 path once a trailing slash or "." is ignored. A path
// with no parent, such as "" or "phase3", gives an empty root and so a relative runtime_root,
// while "/" is its own parent.
TEST(ProvisionerPaths, SetupRootByTheParentRule) {
    struct Case {
        const char* phase3;
        const char* setup_root;
        const char* runtime_root;
    } cases[] = {
        {"/", "/", "/runtime/velmar"},
        {"", "", "runtime/velmar"},
        {"phase3", "", "runtime/velmar"},
        {"/srv/setup/phase3/", "/srv/setup", "/srv/setup/runtime/velmar"},
        {"/srv/setup/phase3/.", "/srv/setup", "/srv/setup/runtime/velmar"},
        {"/phase3", "/", "/runtime/velmar"},
        {"rel/phase3", "rel", "rel/runtime/velmar"},
    };
    for (const auto& c : cases) {
        ProvisionerPaths p(c.phase3);
        EXPECT_EQ(p.setup_root, c.setup_root) << c.phase3;
        EXPECT_EQ(p.runtime_root, c.runtime_root) << c.phase3;
    }
}

// from_setup_root appends phase3 to the given root, so the setup root comes back unchanged through
// the parent rule.
TEST(ProvisionerPaths, FromSetupRootUsesPhase3) {
    CleanEnv env;
    auto p = Provisioner::from_setup_root("/tmp/zq-nowhere/setup");
    EXPECT_EQ(p.paths.phase3_root, "/tmp/zq-nowhere/setup/phase3");
    EXPECT_EQ(p.paths.setup_root, "/tmp/zq-nowhere/setup");
}

// With every variable unset, each setting takes its default, and the two install commands stay
// empty optionals.
TEST(ProvisionerConfig, Defaults) {
    CleanEnv env;
    auto c = ProvisionerConfig::from_env();
    EXPECT_EQ(c.gateway_service_name, "tavo-velmar-gateway.service");
    EXPECT_EQ(c.install_command, std::nullopt);
    EXPECT_EQ(c.install_healthcheck_command, std::nullopt);
    EXPECT_EQ(c.install_hook_path, "/usr/local/bin/tavo-velmar-agent-install");
    EXPECT_EQ(c.cli_bin_path, "/usr/local/bin/velmar");
    EXPECT_EQ(c.gateway_service_unit_path, "/etc/systemd/system/tavo-velmar-gateway.service");
    EXPECT_EQ(c.systemctl_bin, "systemctl");
    EXPECT_EQ(c.discord_api_base_url, "https://discord.com/api/v10");
}

// The value is trimmed and gets ".service" appended unless it already ends with it, so "service"
// becomes "service.service" while ".service" stays as it is. A blank value falls back to the
// default, and the unit path is the systemd directory joined with the final name.
TEST(ProvisionerConfig, ServiceNameRule) {
    struct Case {
        const char* value;
        const char* name;
    } cases[] = {
        {"  velmar-gw  ", "velmar-gw.service"},
        {"velmar.service", "velmar.service"},
        {".service", ".service"},
        {"service", "service.service"},
        {"   ", "tavo-velmar-gateway.service"},
    };
    for (const auto& c : cases) {
        CleanEnv env;
        ScopedEnv name("TAVO_VELMAR_GATEWAY_SERVICE_NAME", c.value);
        auto config = ProvisionerConfig::from_env();
        EXPECT_EQ(config.gateway_service_name, c.name) << c.value;
        EXPECT_EQ(config.gateway_service_unit_path, fs::path("/etc/systemd/system") / c.name) << c.value;
    }
}

// Every value is trimmed, including tab, newline and the non-breaking space U+00A0 around the API
// base URL. A value blank after trimming counts as unset, and an explicit unit path wins over the
// one derived from the service name.
TEST(ProvisionerConfig, ValuesAreTrimmedAndBlankMeansUnset) {
    CleanEnv env;
    ScopedEnv install("TAVO_VELMAR_INSTALL_COMMAND", "   ");
    ScopedEnv health("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND", " velmar --version ");
    ScopedEnv hook("TAVO_VELMAR_INSTALL_HOOK_PATH", "\t/opt/hook\n");
    ScopedEnv cli("TAVO_VELMAR_CLI_BIN_PATH", " ");
    ScopedEnv unit("TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH", "/tmp/units/other-name.service");
    ScopedEnv name("TAVO_VELMAR_GATEWAY_SERVICE_NAME", "gw");
    ScopedEnv systemctl("TAVO_VELMAR_SYSTEMCTL_BIN", "/opt/fake-systemctl");
    ScopedEnv discord("TAVO_VELMAR_DISCORD_API_BASE_URL", "\u00a0http://127.0.0.1:9/api\u00a0");
    auto c = ProvisionerConfig::from_env();
    EXPECT_EQ(c.install_command, std::nullopt);
    EXPECT_EQ(c.install_healthcheck_command, "velmar --version");
    EXPECT_EQ(c.install_hook_path, "/opt/hook");
    EXPECT_EQ(c.cli_bin_path, "/usr/local/bin/velmar");
    EXPECT_EQ(c.gateway_service_name, "gw.service");
    EXPECT_EQ(c.gateway_service_unit_path, "/tmp/units/other-name.service");
    EXPECT_EQ(c.systemctl_bin, "/opt/fake-systemctl");
    EXPECT_EQ(c.discord_api_base_url, "http://127.0.0.1:9/api");
}

// A value that fails the UTF-8 check counts as unset both in non_empty_env and in the config, so
// the default systemctl is used.
TEST(ProvisionerConfig, NonUtf8CountsAsUnset) {
    CleanEnv env;
    ScopedEnv systemctl("TAVO_VELMAR_SYSTEMCTL_BIN", "/opt/\xff");
    EXPECT_EQ(common::non_empty_env("TAVO_VELMAR_SYSTEMCTL_BIN"), std::nullopt);
    EXPECT_EQ(ProvisionerConfig::from_env().systemctl_bin, "systemctl");
}

// Settings are read when each Provisioner is constructed: first keeps "/opt/first" after its
// ScopedEnv has ended, and second sees the later value.
TEST(ProvisionerConfig, ReadWhenTheProvisionerIsBuilt) {
    CleanEnv env;
    std::optional<Provisioner> first;
    {
        ScopedEnv systemctl("TAVO_VELMAR_SYSTEMCTL_BIN", "/opt/first");
        first.emplace(ProvisionerPaths("/tmp/zq-nowhere/phase3"));
    }
    ScopedEnv systemctl("TAVO_VELMAR_SYSTEMCTL_BIN", "/opt/second");
    Provisioner second(ProvisionerPaths("/tmp/zq-nowhere/phase3"));
    EXPECT_EQ(first->config.systemctl_bin, "/opt/first");
    EXPECT_EQ(second.config.systemctl_bin, "/opt/second");
}

// io() shows the system's error text followed by the errno number, invalid_input shares the I/O
// prefix, and message() shows its text bare; only the ENOENT io error counts as not found.
TEST(ProvisionerError, DisplayTexts) {
    EXPECT_EQ(ProvisionerError::io(ENOENT).display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(ProvisionerError::invalid_input("path contains NUL").display(), "I/O error: path contains NUL");
    EXPECT_EQ(ProvisionerError::json_error("missing field `version` at line 1 column 2").display(),
              "JSON error: missing field `version` at line 1 column 2");
    EXPECT_EQ(ProvisionerError::message("install blocked").display(), "install blocked");
    EXPECT_TRUE(ProvisionerError::io(ENOENT).is_not_found());
    EXPECT_FALSE(ProvisionerError::io(EACCES).is_not_found());
}

// A lower bound on the clock that only a badly wrong clock or a wrong unit would break.
TEST(Clock, NowIsAfterTheEpoch) {
    EXPECT_GT(common::unix_now(), 1'600'000'000u);
}

// Candidates are tried in order, and the first that is a regular file, following symlinks, wins. A
// directory at c[1] is skipped in favour of the file at c[2], while a link at c[0] pointing to
// that file wins because it comes first.
TEST(RuntimeBinary, FirstRegularCandidateWins) {
    testing::TempDir dir;
    Provisioner p(ProvisionerPaths(dir / "phase3"), ProvisionerConfig{});
    EXPECT_EQ(p.resolve_runtime_velmar_binary(), std::nullopt);
    auto c = p.paths.runtime_binary_candidates();
    testing::write_file(c[2], "x");
    EXPECT_EQ(p.resolve_runtime_velmar_binary(), c[2]);
    fs::create_directories(c[1]);  // a directory is not a binary
    EXPECT_EQ(p.resolve_runtime_velmar_binary(), c[2]);
    fs::create_directories(c[0].parent_path());
    fs::create_symlink(c[2], c[0]);  // a link to a regular file is
    EXPECT_EQ(p.resolve_runtime_velmar_binary(), c[0]);
}

}  // namespace
}  // namespace zq::provisioner
