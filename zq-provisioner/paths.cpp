#include "zq-provisioner/paths.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "zq-common/text.hpp"

namespace zq::provisioner {

std::optional<fs::path> parent_directory(const fs::path& path) {
    const std::string& s = path.native();
    bool rooted = !s.empty() && s.front() == '/';
    // Components without empty and "." parts; a leading "." of a relative path counts.
    std::vector<std::string_view> parts;
    std::string_view rest(s);
    bool first = true;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && (part != "." || (first && !rooted))) parts.push_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) return std::nullopt;
    std::string parent = rooted ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) parent += '/';
        parent += parts[i];
    }
    return fs::path(parent);
}

std::string path_text(const fs::path& path) {
    return zq::text::lossy_utf8(path.native());
}

ProvisionerPaths::ProvisionerPaths(const fs::path& s) {
    setup_root = parent_directory(s).value_or(s);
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

std::array<fs::path, 3> ProvisionerPaths::runtime_binary_candidates() const {
    return {runtime_local_bin_dir() / "velmar", runtime_install_dir() / "venv" / "bin" / "velmar",
            runtime_install_dir() / "velmar"};
}

std::optional<std::string> non_empty_env_var(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string_view value(raw);
    if (!zq::text::is_valid_utf8(value)) return std::nullopt;
    value = zq::text::trim(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::uint64_t now_unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

ProvisionerConfig ProvisionerConfig::from_env() {
    ProvisionerConfig c;
    std::string name = non_empty_env_var("TAVO_VELMAR_GATEWAY_SERVICE_NAME").value_or(std::string(default_gateway_service_name));
    name = std::string(zq::text::trim(name));
    if (!(name.size() >= 8 && name.ends_with(".service"))) name += ".service";
    c.gateway_service_name = name;
    c.install_command = non_empty_env_var("TAVO_VELMAR_INSTALL_COMMAND");
    c.install_healthcheck_command = non_empty_env_var("TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND");
    if (auto v = non_empty_env_var("TAVO_VELMAR_INSTALL_HOOK_PATH")) c.install_hook_path = *v;
    if (auto v = non_empty_env_var("TAVO_VELMAR_CLI_BIN_PATH")) c.cli_bin_path = *v;
    if (auto v = non_empty_env_var("TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH")) {
        c.gateway_service_unit_path = *v;
    } else {
        c.gateway_service_unit_path = fs::path(default_systemd_unit_dir) / c.gateway_service_name;
    }
    if (auto v = non_empty_env_var("TAVO_VELMAR_SYSTEMCTL_BIN")) c.systemctl_bin = *v;
    if (auto v = non_empty_env_var("TAVO_VELMAR_DISCORD_API_BASE_URL")) c.discord_api_base_url = *v;
    return c;
}

}  // namespace zq::provisioner
