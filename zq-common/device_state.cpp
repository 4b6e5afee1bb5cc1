/*
 * Keeps the device's bootstrap record in a JSON file and builds the text of its errors. load_state
 * separates a path whose metadata cannot be read, which counts as no state, from read and parse
 * failures, which become io or json errors. save_state writes pretty JSON atomically with the
 * private mode, and set_private_permissions applies that mode again to an existing path.
 */
#include "zq-common/device_state.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "zq-common/environment.hpp"

namespace zq::common {

void BootstrapState::touch() { updated_at_unix = unix_now(); }

// Each case reads only the detail its factory stored: io and json read their error objects, and
// the other kinds read their text.
std::string DeviceError::to_string() const {
    switch (kind_) {
        case Kind::io: return "I/O error: " + io_error().text;
        case Kind::json: return "JSON error: " + json_error().to_string();
        case Kind::validation: return "validation failed: " + text();
        case Kind::unsupported_hardware: return "unsupported hardware: " + text();
        case Kind::bluetooth_controller_not_found: return "Bluetooth controller not found: " + text();
        case Kind::bluetooth: return "Bluetooth error: " + text();
    }
    return {};
}

std::filesystem::path default_state_path() {
    return "/var/lib/tavo-velmar/bootstrap-state.json";
}

Expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path) {
    if (!metadata_readable(path)) return std::optional<BootstrapState>{};
    auto text = read_file_utf8(path);
    if (!text) return unexpected(DeviceError::from_io(std::move(text).error()));
    auto state = json::read_document<BootstrapState>(*text);
    if (!state) return unexpected(DeviceError::from_json(std::move(state).error()));
    return std::optional<BootstrapState>(std::move(*state));
}

Expected<void, DeviceError> save_state(const std::filesystem::path& path, const BootstrapState& state) {
    if (auto r = write_file_atomic(path, json::write_pretty(state), private_file_mode); !r)
        return unexpected(DeviceError::from_io(std::move(r).error()));
    return {};
}

IoResult set_private_permissions(const std::filesystem::path& path) {
    // chmod sets the mode exactly, without the process umask. errno is read straight after the
    // failing call.
    if (::chmod(path.c_str(), private_file_mode) != 0) return unexpected(IoError::from_errno(errno));
    return {};
}

}  // namespace zq::common
