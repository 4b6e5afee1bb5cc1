/*
 * Builds the provisioner's path layout from the phase-3 workspace path and reads its settings from
 * TAVO_VELMAR_* environment variables. Layout paths are pure joins. Only resolve_runtime_root
 * touches the filesystem, to follow a link standing at the runtime root's name.
 */
#include "zq-provisioner/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "zq-common/text.hpp"

namespace zq::provisioner {

std::string path_text(const fs::path& path) {
    return zq::text::lossy_utf8(path.native());
}

ProvisionerPaths::ProvisionerPaths(const fs::path& s) {
    // The runtime tree sits beside the workspace, under its parent, and a path with no parent
    // stands for itself. For example, "/s/phase3" gives setup_root "/s" and runtime_root
    // "/s/runtime/velmar".
    setup_root = common::parent_directory(s).value_or(s);
    phase3_root = s;
    install_plan_path = s / "install-plan.json";
    secret_bundle_path = s / "install-secrets.json";
    secret_bundle_key_path = s / "install-secrets.key";
    checkpoints_path = s / "checkpoints.json";
    config_preview_path = s / "velmar-config-preview.json";
    runtime_repair_state_path = s / "runtime-repair-state.json";
    runtime_root = setup_root / "runtime" / "velmar";
    runtime_config_dir = runtime_root / "config";
    runtime_data_dir = runtime_root / "data";
    runtime_logs_dir = runtime_root / "logs";
    runtime_secrets_dir = runtime_root / "secrets";
    generated_config_path = runtime_config_dir / "generated-config.json";
    install_context_path = runtime_config_dir / "install-context.json";
    install_receipt_path = runtime_config_dir / "install-receipt.json";
    install_verification_path = runtime_config_dir / "install-verification.json";
    provider_validation_path = runtime_config_dir / "provider-validation.json";
    gateway_validation_path = runtime_config_dir / "gateway-validation.json";
}

fs::path ProvisionerPaths::runtime_env_path() const { return runtime_root / "data" / ".env"; }
fs::path ProvisionerPaths::runtime_local_bin_dir() const { return runtime_root / ".local" / "bin"; }
fs::path ProvisionerPaths::runtime_webhook_subscriptions_path() const {
    return runtime_root / "data" / "webhook_subscriptions.json";
}
fs::path ProvisionerPaths::runtime_install_dir() const { return runtime_root / "velmar-agent"; }
fs::path ProvisionerPaths::recovery_backups_dir() const { return phase3_root / "recovery-backups"; }

// Only the first candidate is under .local/bin; the other two are under the install directory.
std::array<fs::path, 3> ProvisionerPaths::runtime_binary_candidates() const {
    return {runtime_local_bin_dir() / "velmar", runtime_install_dir() / "venv" / "bin" / "velmar",
            runtime_install_dir() / "velmar"};
}

ProvisionerConfig ProvisionerConfig::from_env() {
    ProvisionerConfig c;
    std::string name = common::non_empty_env("TAVO_VELMAR_GATEWAY_SERVICE_NAME")
                           .value_or(std::string(default_gateway_service_name));
    // Whitespace is trimmed, then ".service" is added unless the name already ends with it. For
    // example, " gw " becomes "gw.service", while "gw.service" stays as it is.
    name = std::string(zq::text::trim(name));
    if (!(name.size() >= 8 && name.ends_with(".service"))) name += ".service";
    c.gateway_service_name = name;
    c.install_command = common::non_empty_env("TAVO_VELMAR_INSTALL_COMMAND");
    c.install_healthcheck_command = common::non_empty_env("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND");
    if (auto v = common::non_empty_env("TAVO_VELMAR_INSTALL_HOOK_PATH")) c.install_hook_path = *v;
    if (auto v = common::non_empty_env("TAVO_VELMAR_CLI_BIN_PATH")) c.cli_bin_path = *v;
    if (auto v = common::non_empty_env("TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH")) {
        c.gateway_service_unit_path = *v;
    } else {
        // Without an explicit unit path, the unit file is named after the final service name, so a
        // renamed service also moves its unit file.
        c.gateway_service_unit_path = fs::path(default_systemd_unit_dir) / c.gateway_service_name;
    }
    if (auto v = common::non_empty_env("TAVO_VELMAR_SYSTEMCTL_BIN")) c.systemctl_bin = *v;
    if (auto v = common::non_empty_env("TAVO_VELMAR_DISCORD_API_BASE_URL")) c.discord_api_base_url = *v;
    return c;
}

fs::path runtime_anchor(const ProvisionerPaths& paths) { return paths.runtime_root; }

fs::path resolve_runtime_root(const fs::path& runtime_root) {
    struct stat st;
    // lstat tests only the root's own name, so a root that is not itself a link is returned
    // unchanged, even when a link lies above it.
    if (::lstat(runtime_root.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return runtime_root;
    // realpath resolves the whole chain. A dangling link, or any other failure, leaves the path
    // unchanged.
    char* real = ::realpath(runtime_root.c_str(), nullptr);
    if (!real) return runtime_root;
    fs::path out(real);
    std::free(real);
    return out;
}

}  // namespace zq::provisioner
