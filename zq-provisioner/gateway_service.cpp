#include "zq-provisioner/detail/gateway_service.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/detail/runtime.hpp"

namespace zq::provisioner {

std::string managed_gateway_unit_text(const fs::path& cli_bin_path, const fs::path& runtime_root) {
    std::string out =
        "[Unit]\n"
        "Description=tavohub Velmar Managed Gateway\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "User=root\n"
        "Group=root\n";
    out += "ExecStart=" + path_text(cli_bin_path) + " gateway run --replace\n";
    out += "WorkingDirectory=" + path_text(runtime_root / "velmar-agent") + "\n";
    out +=
        "Environment=\"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"
        "Environment=\"VELMAR_MANAGED=1\"\n"
        "Restart=always\n"
        "RestartSec=5\n"
        "TimeoutStopSec=210\n"
        "KillMode=mixed\n"
        "KillSignal=SIGTERM\n"
        "NoNewPrivileges=true\n"
        "ProtectSystem=strict\n"
        "ProtectHome=true\n"
        "ProtectControlGroups=true\n"
        "ProtectKernelTunables=true\n"
        "ProtectKernelModules=true\n"
        "PrivateTmp=true\n"
        "RestrictSUIDSGID=true\n"
        "LockPersonality=true\n"
        "RestrictRealtime=true\n"
        "SystemCallArchitectures=native\n";
    out += "ReadWritePaths=" + path_text(runtime_root) + "\n";
    out +=
        "StandardOutput=journal\n"
        "StandardError=journal\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    return out;
}


namespace {

constexpr int activity_probes = 10;
constexpr std::chrono::milliseconds activity_probe_interval{500};

bool reports(const CommandResult& result, std::string_view state) {
    return result.success && zq::text::trim(result.stdout_excerpt) == state;
}

// The unit's main process from "MainPID=1234"; none for "MainPID=0" or any other answer.
// A number is no secret, so the answer is read unscrubbed: a short staged secret cannot
// garble it.
Result<std::optional<std::uint64_t>> main_pid(const Provisioner& p, const std::string& unit) {
    auto result = execute_command(p.systemctl_command({"show", "--property=MainPID", unit}), {});
    if (!result) return fail(result.error());
    constexpr std::string_view key = "MainPID=";
    std::string_view answer = zq::text::trim(result->stdout_excerpt);
    if (!result->success || answer.substr(0, key.size()) != key) return std::optional<std::uint64_t>{};
    auto pid = zq::text::parse_decimal(answer.substr(key.size()));
    if (pid == std::uint64_t{0}) pid.reset();
    return pid;
}

}  // namespace

Result<bool> Provisioner::managed_gateway_service_is_active() const {
    auto result = execute_command(systemctl_command({"is-active", config.gateway_service_name}), {});
    if (!result) return fail(result.error());
    return reports(*result, "active");
}

Result<bool> managed_gateway_service_runs_or_restarts(const Provisioner& p) {
    auto result = execute_command(p.systemctl_command({"is-active", p.config.gateway_service_name}), {});
    if (!result) return fail(result.error());
    // Every state but "active" exits non-zero, so the answer alone decides.
    std::string_view state = zq::text::trim(result->stdout_excerpt);
    return state == "active" || state == "activating" || state == "deactivating" || state == "reloading";
}

Result<bool> Provisioner::managed_gateway_service_is_enabled() const {
    auto result = execute_command(systemctl_command({"is-enabled", config.gateway_service_name}), {});
    if (!result) return fail(result.error());
    return reports(*result, "enabled");
}

// systemd reports a simple service "active" as soon as it has forked, before the exec, so a
// gateway that fails at once reads active on the first probe. The wait passes only when a
// probe one interval after an "active" answer finds it active still, with the same main
// process (an exit and a restart in between change it).
Status Provisioner::wait_for_managed_gateway_active() const {
    const std::string& unit = config.gateway_service_name;
    std::optional<std::uint64_t> active_pid;  // the main process at the previous probe, if it was active
    for (int probe = 0; probe < activity_probes; ++probe) {
        auto active = managed_gateway_service_is_active();
        if (!active) return fail(active.error());
        std::optional<std::uint64_t> pid;
        if (*active) {
            auto main = main_pid(*this, unit);
            if (!main) return fail(main.error());
            pid = *main;
            if (pid && pid == active_pid) return {};
        }
        active_pid = pid;
        sleep_for(activity_probe_interval);
    }
    auto status = execute_command(systemctl_command({"status", "--no-pager", "--full", unit}), {});
    if (!status) return fail(status.error());
    // The status dump may quote the unit's environment or command line.
    return fail_message("Managed Velmar gateway service '" + unit + "' did not report active after restart. stdout: " +
                        zq::common::redact_secret_like_text(status->stdout_excerpt) +
                        " stderr: " + zq::common::redact_secret_like_text(status->stderr_excerpt));
}

Status Provisioner::activate_managed_gateway() const {
    const std::string& unit = config.gateway_service_name;
    std::string text = managed_gateway_unit_text(config.cli_bin_path, paths.runtime_root);
    if (auto s = write_text_file_atomically(config.gateway_service_unit_path, text, set_service_unit_permissions); !s) {
        return s;
    }
    if (auto s = run_systemctl_command({"daemon-reload"}, "systemctl daemon-reload for managed Velmar gateway"); !s) {
        return s;
    }
    if (auto s = run_best_effort_systemctl_command({"reset-failed", unit}); !s) return s;
    if (auto s = run_systemctl_command({"enable", unit}, "systemctl enable for managed Velmar gateway"); !s) return s;
    if (auto s = run_systemctl_command({"restart", unit}, "systemctl restart for managed Velmar gateway"); !s) return s;
    if (auto s = wait_for_managed_gateway_active(); !s) return s;
    // The gateway may rewrite runtime files or their modes while it starts.
    if (auto binary = resolve_runtime_velmar_binary()) return ensure_runtime_cli_access_stable(*binary);
    return {};
}

}  // namespace zq::provisioner
