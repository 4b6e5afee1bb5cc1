#pragma once
// The managed Velmar gateway as a systemd unit: its unit text, and (as Provisioner members in
// gateway_service.cpp) the activation step and the active and enabled queries.

#include <filesystem>
#include <string>

namespace zq::provisioner {

// The unit that runs "gateway run --replace" through the wrapper at `cli_bin_path`, root
// with write access only below `runtime_root`.
std::string managed_gateway_unit_text(const std::filesystem::path& cli_bin_path,
                                      const std::filesystem::path& runtime_root);

}  // namespace zq::provisioner
