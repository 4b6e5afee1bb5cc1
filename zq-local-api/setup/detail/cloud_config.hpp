#pragma once
// The cloud connection settings of the runtime health daemon, kept as two lines of its
// environment file among the daemon's own lines.

#include <filesystem>
#include <string>
#include <string_view>

#include "zq-common/expected.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/records.hpp"

namespace zq::api {

inline constexpr std::string_view cloud_base_url_prefix = "TAVO_CLOUD_API_BASE_URL=";
inline constexpr std::string_view cloud_access_key_prefix = "TAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=";
inline constexpr std::string_view daemon_unit = "tavo-velmar-daemon.service";

// The two values of the file's text; a later line wins, an empty rest is an empty text.
CloudConfig parse_cloud_config(std::string_view text);
// The values of the file; any read failure (an absent file too) gives both null.
CloudConfig read_cloud_config(const std::filesystem::path& env_path);

// 400 when a value holds a line feed or a carriage return.
Expected<void, ApiError> check_cloud_config(const CloudConfig& config);
// The file's new text: its other lines trimmed, the old setting lines dropped, the given
// values appended.
std::string rewrite_daemon_env(std::string_view text, const CloudConfig& config);
// Reads, rewrites and atomically replaces the file, keeping its owner and mode (a new
// file gets 0600). Only an absent file counts as empty: any other read failure is a 500
// and nothing is written.
Expected<void, ApiError> write_cloud_config(const std::filesystem::path& env_path, const CloudConfig& config);

}  // namespace zq::api
