#pragma once
// The managed Velmar gateway as a systemd unit: its unit text, and (as Provisioner members in
// gateway_service.cpp) the activation step and the active and enabled queries.

#include <filesystem>
#include <string>

#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

class Provisioner;

// The unit that runs "gateway run --replace" through the wrapper at `cli_bin_path`, root
// with write access only below `runtime_root`.
std::string managed_gateway_unit_text(const std::filesystem::path& cli_bin_path,
                                      const std::filesystem::path& runtime_root);

// Whether systemd runs the gateway or will start it again by itself: "is-active" answers
// "active", "activating" (a restart pending under Restart=always), "deactivating" or
// "reloading". An error when systemctl cannot be started.
Result<bool> managed_gateway_service_runs_or_restarts(const Provisioner& p);

}  // namespace zq::provisioner
