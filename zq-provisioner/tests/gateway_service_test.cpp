#include "zq-provisioner/gateway_service.hpp"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace zq::provisioner {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ManagedGatewayUnitText, ExactTemplateWithDefaultPaths) {
    std::string text = managed_gateway_unit_text("/usr/local/bin/velmar", "/var/lib/tavo-velmar/setup/runtime/velmar");
    EXPECT_EQ(text,
              "[Unit]\n"
              "Description=tavohub Velmar Managed Gateway\n"
              "After=network-online.target\n"
              "Wants=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "User=root\n"
              "Group=root\n"
              "ExecStart=/usr/local/bin/velmar gateway run --replace\n"
              "WorkingDirectory=/var/lib/tavo-velmar/setup/runtime/velmar/velmar-agent\n"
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
              "SystemCallArchitectures=native\n"
              "ReadWritePaths=/var/lib/tavo-velmar/setup/runtime/velmar\n"
              "StandardOutput=journal\n"
              "StandardError=journal\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines[9], "ExecStart=/usr/local/bin/velmar gateway run --replace");
}

TEST(ManagedGatewayUnitText, PathsAreInsertedUnquotedInDisplayForm) {
    auto lines = lines_of(managed_gateway_unit_text("/opt/my bin/velmar", std::string("/srv/r\xff", 7)));
    EXPECT_EQ(lines[9], "ExecStart=/opt/my bin/velmar gateway run --replace");
    EXPECT_EQ(lines[10], "WorkingDirectory=/srv/r\xEF\xBF\xBD/velmar-agent");
    EXPECT_EQ(lines[29], "ReadWritePaths=/srv/r\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zq::provisioner
