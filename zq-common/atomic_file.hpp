#pragma once
// Whole-file reads and the atomic replacement of a file through a temporary sibling.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "zq-common/expected.hpp"

namespace zq::common {

// An I/O failure. `text` is what users see: the OS's text with its errno
// ("No such file or directory (os error 2)"), or a fixed text for faults the OS did not
// report (`os_code` is then 0).
struct IoError {
    int os_code = 0;
    std::string text;

    static IoError from_errno(int err);
    const std::string& to_string() const { return text; }
};

using IoResult = Expected<void, IoError>;

// The temporary sibling of `target`: its extension replaced by "json.tmp", or
// ".json.tmp" appended when the name has none ("x.json" -> "x.json.tmp",
// "noext" -> "noext.json.tmp", ".hidden" -> ".hidden.json.tmp"). A path without a file
// name ("", "/", "dir/", "..") is returned unchanged, so writing it fails.
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Creates the parent directory of `target` and its missing ancestors (0777 before the
// umask). A path without a parent ("x.json", "/") needs nothing.
IoResult create_parent_dirs(const std::filesystem::path& target);

// Creates or truncates `path` with `mode` set before the first byte is written, so a
// secret is never readable by others, not even briefly.
IoResult write_file_with_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces `target` atomically with `bytes`: parents are created, the temporary file from
// `json_temp_path` gets `mode` before its first byte is written, then it is renamed over
// the target. A failure after the temporary file was created leaves it behind; the target
// is then unchanged.
IoResult write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// The whole file as text; a read failure or invalid UTF-8 is an error.
Expected<std::string, IoError> read_file_utf8(const std::filesystem::path& path);

// Whether the path's metadata can be read (following links). Callers treat a file that
// fails this, for whatever reason, as absent.
bool metadata_readable(const std::filesystem::path& path);

}  // namespace zq::common
