#include "zq-provisioner/gateway_service.hpp"

#include "zq-provisioner/runtime.hpp"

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

}  // namespace zq::provisioner
