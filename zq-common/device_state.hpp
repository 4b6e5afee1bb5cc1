#pragma once
// The device's bootstrap state file, shared with the onboarding service: its records, and
// its loading and atomic saving.

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "zq-common/atomic_file.hpp"
#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"

namespace zq::common {

enum class ProvisioningStage { idle, receiving, connecting, connected, failed, retry_required };

constexpr std::array<std::string_view, 6> json_names(ProvisioningStage) {
    return {"idle", "receiving", "connecting", "connected", "failed", "retry-required"};
}

struct DeviceIdentity {
    std::string hostname;
    std::string hardware_model;
    std::optional<std::string> serial_number;
    std::optional<std::string> primary_mac;
    bool supported = false;

    bool operator==(const DeviceIdentity&) const = default;

    static constexpr std::string_view json_name = "DeviceIdentity";
    static constexpr auto json_fields() {
        return std::tuple{json::required("hostname", &DeviceIdentity::hostname),
                          json::required("hardware_model", &DeviceIdentity::hardware_model),
                          json::optional("serial_number", &DeviceIdentity::serial_number),
                          json::optional("primary_mac", &DeviceIdentity::primary_mac),
                          json::required("supported", &DeviceIdentity::supported)};
    }
};

struct WifiState {
    std::optional<std::string> ssid;
    bool hidden = false;
    std::optional<std::string> country;
    std::optional<std::string> ip_address;
    std::optional<std::string> last_error;

    bool operator==(const WifiState&) const = default;

    static constexpr std::string_view json_name = "WifiState";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("ssid", &WifiState::ssid), json::required("hidden", &WifiState::hidden),
                          json::optional("country", &WifiState::country),
                          json::optional("ip_address", &WifiState::ip_address),
                          json::optional("last_error", &WifiState::last_error)};
    }
};

struct BootstrapState {
    std::uint16_t version = 0;
    DeviceIdentity device;
    ProvisioningStage provisioning = ProvisioningStage::idle;
    WifiState wifi;
    bool setup_complete = false;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    // "updated_at_unix" becomes now, in whole seconds (0 for a clock before the epoch).
    void touch();

    bool operator==(const BootstrapState&) const = default;

    static constexpr std::string_view json_name = "BootstrapState";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &BootstrapState::version),
                          json::required("device", &BootstrapState::device),
                          json::required("provisioning", &BootstrapState::provisioning),
                          json::required("wifi", &BootstrapState::wifi),
                          json::required("setup_complete", &BootstrapState::setup_complete),
                          json::required("created_at_unix", &BootstrapState::created_at_unix),
                          json::required("updated_at_unix", &BootstrapState::updated_at_unix)};
    }
};

// The error of the device-state functions. Only `io` and `json` arise here; the other
// kinds belong to the onboarding side's vocabulary and carry a text.
class DeviceError {
public:
    enum class Kind { io, json, validation, unsupported_hardware, bluetooth_controller_not_found, bluetooth };

    static DeviceError from_io(IoError e) { return DeviceError(Kind::io, std::move(e)); }
    static DeviceError from_json(json::Error e) { return DeviceError(Kind::json, std::move(e)); }
    // One of the four text kinds.
    static DeviceError with_text(Kind kind, std::string text) {
        assert(kind != Kind::io && kind != Kind::json);
        return DeviceError(kind, std::move(text));
    }

    Kind kind() const { return kind_; }
    const IoError& io_error() const { return std::get<IoError>(detail_); }
    const json::Error& json_error() const { return std::get<json::Error>(detail_); }
    // The bare text of a text kind.
    const std::string& text() const { return std::get<std::string>(detail_); }

    // "I/O error: {}", "JSON error: {}", "validation failed: {}", "unsupported hardware: {}",
    // "Bluetooth controller not found: {}", "Bluetooth error: {}".
    std::string to_string() const;

private:
    template <class D>
    DeviceError(Kind kind, D detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::variant<std::string, IoError, json::Error> detail_;
};

// "/var/lib/tavo-velmar/bootstrap-state.json".
std::filesystem::path default_state_path();

// None when the path's metadata cannot be read, for any reason.
Expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path);

// Pretty JSON, replaced atomically, mode 0640.
Expected<void, DeviceError> save_state(const std::filesystem::path& path, const BootstrapState& state);

// The mode of shared state files: owner read and write, group read, nothing for others.
inline constexpr mode_t private_file_mode = 0640;

// Sets exactly `private_file_mode`.
IoResult set_private_permissions(const std::filesystem::path& path);

}  // namespace zq::common
