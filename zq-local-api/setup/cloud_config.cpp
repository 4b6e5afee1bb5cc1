/*
 * Reads and rewrites the two cloud setting lines of the daemon's environment file. The text is
 * split into lines and each line is trimmed and matched against the two prefixes. Parsing keeps
 * the last match of each setting. Rewriting drops every matching line, keeps the other lines and
 * appends the given values. write_cloud_config lets one writer at a time read the current file and
 * replace it atomically through a fixed temporary name beside the target.
 */
#include "zq-local-api/setup/detail/cloud_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "zq-common/atomic_file.hpp"
#include "zq-common/text.hpp"

namespace zq::api {

namespace fs = std::filesystem;

namespace {

// Lines split at line feeds, a carriage return before the feed dropped; a final line feed
// does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // For example, "a\r\nb\n" gives "a" and "b", "a\n\nb" keeps the empty middle line, and an
    // empty text gives no lines.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool has_line_break(const std::optional<std::string>& value) {
    // A null value counts as having no line break.
    return value && value->find_first_of("\r\n") != std::string::npos;
}

std::string write_error(const common::IoError& e) {
    return "failed to write daemon env file: " + e.text;
}

// One writer at a time: the temporary name is fixed.
std::mutex env_file_mutex;

Expected<void, ApiError> replace_file(const fs::path& target, std::string_view bytes) {
    struct stat old {};
    // Any stat failure is treated as a new file, which gets mode 0600 and no owner change.
    const bool existed = ::stat(target.c_str(), &old) == 0;
    common::AtomicReplace how;
    how.temp = target;
    how.temp += ".tmp";
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits; for example, st_mode 0100644 gives 0644.
    how.mode = existed ? (old.st_mode & 07777) : 0600;
    if (existed) how.owner = common::FileOwner{old.st_uid, old.st_gid};
    how.create_parents = false;
    how.remove_temp_on_failure = true;
    if (auto r = common::replace_file_atomic(target, bytes, how); !r)
        return unexpected(ApiError::internal(write_error(r.error())));
    return {};
}

}  // namespace

CloudConfig parse_cloud_config(std::string_view text) {
    CloudConfig config;
    for (std::string_view line : split_lines(text)) {
        line = text::trim(line);
        // The value is whatever follows the prefix on the trimmed line, so trailing spaces are
        // gone and a later matching line overwrites an earlier one.
        if (line.starts_with(cloud_base_url_prefix))
            config.api_base_url = std::string(line.substr(cloud_base_url_prefix.size()));
        else if (line.starts_with(cloud_access_key_prefix))
            config.access_key = std::string(line.substr(cloud_access_key_prefix.size()));
    }
    return config;
}

CloudConfig read_cloud_config(const fs::path& env_path) {
    auto text = common::read_file_utf8(env_path);
    return text ? parse_cloud_config(*text) : CloudConfig{};
}

Expected<void, ApiError> check_cloud_config(const CloudConfig& config) {
    if (has_line_break(config.api_base_url))
        return unexpected(ApiError::bad_request("apiBaseUrl must not contain line breaks"));
    if (has_line_break(config.access_key))
        return unexpected(ApiError::bad_request("accessKey must not contain line breaks"));
    return {};
}

std::string rewrite_daemon_env(std::string_view text, const CloudConfig& config) {
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) {
        line = text::trim(line);
        // Setting lines are dropped even when the matching value is null, so a null value removes
        // that setting. Every other line is kept, but trimmed.
        if (line.starts_with(cloud_base_url_prefix) || line.starts_with(cloud_access_key_prefix)) continue;
        lines.emplace_back(line);
    }
    if (config.api_base_url) lines.push_back(std::string(cloud_base_url_prefix) + *config.api_base_url);
    if (config.access_key) lines.push_back(std::string(cloud_access_key_prefix) + *config.access_key);
    // Every line ends with a line feed, so an input with no lines and both values null gives an
    // empty text.
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

Expected<void, ApiError> write_cloud_config(const fs::path& env_path, const CloudConfig& config) {
    std::lock_guard lock(env_file_mutex);
    std::string current;
    if (auto text = common::read_file_utf8(env_path)) {
        current = std::move(*text);
    } else if (text.error().os_code != ENOENT) {
        // Rewriting from nothing would drop the daemon's own lines.
        return unexpected(ApiError::internal("failed to read daemon env file: " + text.error().text));
    }
    // The replacement runs while the mutex is still held, because every writer uses the same
    // temporary name.
    return replace_file(env_path, rewrite_daemon_env(current, config));
}

}  // namespace zq::api
