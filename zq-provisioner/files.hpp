#pragma once
// The provisioner's file writers: whole files through a temporary file and a rename, so
// readers see the old file or the new one, never a part.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/atomic_file.hpp"
#include "zq-common/json.hpp"
#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

namespace fs = std::filesystem;

// Sets a path's mode; a failure is an I/O error.
using PermissionFn = Status (*)(const fs::path&);

Status set_permission_bits(const fs::path& path, mode_t mode);  // chmod, links followed
Status set_executable_permissions(const fs::path& path);    // 0755
Status set_service_unit_permissions(const fs::path& path);  // 0644

// Creates the directory with its missing parents (0777 less the umask). An existing
// directory anywhere on the way is fine; any other failure is mkdir's own error, so an
// existing file in the directory's place is "File exists". When `made` is given, the
// directories created are appended to it, shallowest first.
Status create_directory_all(const fs::path& dir, std::vector<fs::path>* made = nullptr);

// Creates the directory with missing parents (0777 less the umask), then sets its
// permission bits to `dir_mode`. For root's own directories (the workspace, the backups):
// links on the way and at the name are followed. Something other than a directory in its
// place is "File exists". When `made` is given, the directories created are appended to it,
// shallowest first.
Status ensure_directory_with_mode(const fs::path& dir, mode_t dir_mode = 0750, std::vector<fs::path>* made = nullptr);

// Creates or truncates the regular file `path` in place with `mode` set before the first
// byte is written; a link or any other kind of file there is refused.
Status write_file_with_mode(const fs::path& path, std::string_view bytes, mode_t mode);

// Replaces `target` through its temporary sibling (the extension replaced by
// `temp_extension`) created exclusively with `mode`, synced, then renamed; the parent
// directory is created and set to 0750 first. Used by every record the provisioner keeps.
// A target strictly below `no_follow_root` (where walks into the runtime start) is written
// as `replace_file_below` writes it; any other by its path.
Status replace_file_in_private_dir(const fs::path& target, std::string_view bytes, std::string_view temp_extension,
                                   mode_t mode, const fs::path& no_follow_root = {});

// The same for a target below `anchor`, where the gateway may write: the directories from
// the anchor to the target's are reached (and made) one at a time without following a
// link, and the temporary file, the rename and the syncs act on the descriptor that walk
// ends with, so no directory below the anchor is ever opened by its path.
Status replace_file_below(const fs::path& anchor, const fs::path& target, std::string_view bytes,
                          std::string_view temp_extension, mode_t mode);

// Removes the file (or link) `target` below `anchor`, reached as `replace_file_below`
// reaches it, and syncs its directory. Nothing there, or no directory to hold it, counts as
// removed; a link on the way is refused and left as it is.
Status remove_file_below(const fs::path& anchor, const fs::path& target);

// The name with its extension replaced by `extension`, or `extension` added when there is
// none ("checkpoints.json" -> "checkpoints.json.tmp" for "json.tmp").
fs::path with_extension(const fs::path& path, std::string_view extension);

// The text writer's temporary file: "{stem}.{extension}.tmp", or "{name}.tmp" without one.
fs::path text_temporary_path(const fs::path& target);

// Pretty JSON through "{stem}.json.tmp" at 0640, parent directory set to 0750; below
// `no_follow_root` as `replace_file_in_private_dir` says.
Status save_json_value(const fs::path& target, const zq::json::Value& value, const fs::path& no_follow_root = {});

template <class T>
Status save_json(const fs::path& target, const T& record, const fs::path& no_follow_root = {}) {
    return save_json_value(target, zq::json::to_value(record), no_follow_root);
}

// Text through "{name}.tmp", `permissions` applied to the temporary file before the
// rename; parent directories are created but their modes are left as they are.
Status write_text_file_atomically(const fs::path& target, std::string_view text, PermissionFn permissions);

// A whole file as text; text that is not UTF-8 is an I/O error.
Result<std::string> read_text_file(const fs::path& path);

using zq::common::metadata_readable;
// Whether the path is a regular file (following links).
bool is_regular_file_path(const fs::path& path);

}  // namespace zq::provisioner
