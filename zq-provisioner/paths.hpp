#pragma once
// The provisioner's file layout and its environment settings.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zq-common/environment.hpp"
#include "zq-common/path_rules.hpp"

namespace zq::provisioner {

namespace fs = std::filesystem;

// The layout under the phase-3 workspace and the runtime root beside it. Computed once
// from one path; nothing is normalised, made absolute or tested for existence.
struct ProvisionerPaths {
    fs::path setup_root;
    fs::path phase3_root;
    fs::path install_plan_path;
    fs::path secret_bundle_path;
    fs::path secret_bundle_key_path;
    fs::path checkpoints_path;
    fs::path config_preview_path;
    fs::path runtime_repair_state_path;
    fs::path runtime_root;
    fs::path runtime_config_dir;
    fs::path runtime_data_dir;
    fs::path runtime_logs_dir;
    fs::path runtime_secrets_dir;
    fs::path generated_config_path;
    fs::path install_context_path;
    fs::path install_receipt_path;
    fs::path install_verification_path;
    fs::path provider_validation_path;
    fs::path gateway_validation_path;

    explicit ProvisionerPaths(const fs::path& phase3_root);

    fs::path runtime_env_path() const;                    // R/data/.env
    fs::path runtime_local_bin_dir() const;               // R/.local/bin
    fs::path runtime_webhook_subscriptions_path() const;  // R/data/webhook_subscriptions.json
    fs::path runtime_install_dir() const;                 // R/velmar-agent
    fs::path recovery_backups_dir() const;                // S/recovery-backups

    // Where an installed runtime keeps its own Velmar binary, in lookup order.
    std::array<fs::path, 3> runtime_binary_candidates() const;
};

inline constexpr std::string_view default_gateway_service_name = "tavo-velmar-gateway.service";
inline constexpr std::string_view default_install_hook_path = "/usr/local/bin/tavo-velmar-agent-install";
inline constexpr std::string_view default_cli_bin_path = "/usr/local/bin/velmar";
inline constexpr std::string_view default_systemd_unit_dir = "/etc/systemd/system";
inline constexpr std::string_view default_systemctl_bin = "systemctl";
inline constexpr std::string_view default_discord_api_base_url = "https://discord.com/api/v10";

// The provisioner's settings, read from the environment when a Provisioner is built.
struct ProvisionerConfig {
    std::string gateway_service_name{default_gateway_service_name};
    std::optional<std::string> install_command;
    std::optional<std::string> install_healthcheck_command;
    fs::path install_hook_path{default_install_hook_path};
    fs::path cli_bin_path{default_cli_bin_path};
    fs::path gateway_service_unit_path{fs::path(default_systemd_unit_dir) / default_gateway_service_name};
    std::string systemctl_bin{default_systemctl_bin};
    std::string discord_api_base_url{default_discord_api_base_url};

    static ProvisionerConfig from_env();
};

// Where walks into the runtime start: the runtime root itself, whose own name is followed
// (it may be root's link to a bigger disk); nothing below it is.
fs::path runtime_anchor(const ProvisionerPaths& paths);

// The directory the runtime root stands for: the target of a link at its name, else the
// root itself (also when that link leads nowhere).
fs::path resolve_runtime_root(const fs::path& runtime_root);

// The path's lossy display text (invalid UTF-8 becomes U+FFFD).
std::string path_text(const fs::path& path);

}  // namespace zq::provisioner
