#pragma once
// The device status: the bootstrap state with the effective setup-complete flag, the host
// name, whether a draft is staged, the install progress and whether writes need a token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "zq-common/device_state.hpp"
#include "zq-common/json.hpp"
#include "zq-local-api/state/install_progress.hpp"

namespace zq::api {

struct DeviceStatusResponse {
    std::optional<common::BootstrapState> bootstrap_state;
    std::optional<std::string> local_hostname;
    bool staged_draft_present = false;
    InstallProgress install_progress;
    bool setup_token_required = false;

    static constexpr std::string_view json_name = "DeviceStatusResponse";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("bootstrap_state", &DeviceStatusResponse::bootstrap_state),
                          json::optional("local_hostname", &DeviceStatusResponse::local_hostname),
                          json::required("staged_draft_present", &DeviceStatusResponse::staged_draft_present),
                          json::required("install_progress", &DeviceStatusResponse::install_progress),
                          json::required("setup_token_required", &DeviceStatusResponse::setup_token_required)};
    }
};

const std::filesystem::path& default_hostname_path();

// The trimmed content of the host-name file; none when unreadable or blank.
std::optional<std::string> current_local_hostname(const std::filesystem::path& hostname_path = default_hostname_path());

// A stored "setup complete" holds only while no job is active and no draft newer than the
// bootstrap state waits for an install.
bool effective_setup_complete(const common::BootstrapState& state, const InstallProgress& progress,
                              std::optional<std::uint64_t> draft_updated_at_unix);

// The answer from what was gathered; the bootstrap state's flag becomes the effective one
// and its device host name stands in when the host-name file gives none.
DeviceStatusResponse assemble_device_status(std::optional<common::BootstrapState> state, InstallProgress progress,
                                            std::optional<std::uint64_t> draft_updated_at_unix,
                                            std::optional<std::string> hostname, bool staged_draft_present,
                                            bool setup_token_required);

}  // namespace zq::api
