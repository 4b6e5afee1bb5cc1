#pragma once
// Walking below a directory without following symbolic links. The gateway may write below
// the runtime root, so every directory or file the daemon changes there is reached one
// component at a time with O_NOFOLLOW, and changed through its own descriptor. The runtime
// root itself, its parents and the setup folder are root's own: their links are followed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "zq-common/unique_fd.hpp"
#include "zq-provisioner/error.hpp"
#include "zq-provisioner/paths.hpp"

namespace zq::provisioner {

namespace fs = std::filesystem;

using common::UniqueFd;

// What stands at a path reached without following links.
struct NoFollowEntry {
    enum class Kind { missing, directory, regular, link, other };
    Kind kind = Kind::missing;
    UniqueFd fd;  // open (read-only, non-blocking) for a directory or a regular file
    fs::path at;  // for a link or another kind of file on the way: where it stands
};

// Opens `target` at or below `anchor`: the anchor is opened following links, every
// component from there to `target` is not. A link, or something that is neither a directory
// nor a regular file, anywhere on the way is reported as such and never opened; a missing
// component is `missing`. `target` must be `anchor` or lie below it (else an invalid-input
// error).
Result<NoFollowEntry> open_no_follow(const fs::path& anchor, const fs::path& target);

// Whether `path` is `root` or lies below it, by the paths' components alone.
bool within(const fs::path& root, const fs::path& path);
// Whether `path` lies strictly below `root`.
bool strictly_below(const fs::path& root, const fs::path& path);

// The text of a step that met a link below the runtime root where it expected a directory
// or a file.
std::string symbolic_link_refused(const fs::path& path);

// Opens `dir` at or below `anchor`, creating every missing directory on the way (0777 less
// the umask) without following a link below `anchor`; `anchor` itself is created with its
// parents by path. Then sets the owner (when given) and the bits of `dir` through its
// descriptor, which is returned. A link on the way fails with `symbolic_link_refused` and is
// left untouched; anything else that is not a directory fails as mkdir would ("File
// exists", "Not a directory"). With `sync_created`, each directory made here is made
// durable in its parent before the walk goes on.
Result<UniqueFd> open_directory_below(const fs::path& anchor, const fs::path& dir, mode_t dir_mode,
                                      std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt,
                                      bool sync_created = false);

// `open_directory_below` for the directory alone.
Status ensure_directory_below(const fs::path& anchor, const fs::path& dir, mode_t dir_mode,
                              std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

}  // namespace zq::provisioner
