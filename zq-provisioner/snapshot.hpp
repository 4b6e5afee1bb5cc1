#pragma once
// Copies, removal and byte reads of the managed runtime's files, for its snapshots.
// Plain POSIX *at calls: nothing here follows a symbolic link inside the tree, and no
// special file (socket, FIFO, device) is ever opened, so a FIFO cannot hang a copy.

#include <filesystem>
#include <optional>
#include <string>

#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

// Copies the directory `source` (followed if it is a link) to `target`, creating `target`
// and its missing parents. Directories and regular files keep their permission bits and
// contents; symbolic links are copied as links with the same link text; sockets, FIFOs and
// device files are skipped. Owners, groups and times are not copied. The first error ends
// the copy and what was copied so far stays.
Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes `path` and, when it is a directory, everything below it; links are removed, not
// followed. A missing path counts as removed.
Status remove_tree(const std::filesystem::path& path);

// The bytes of the file at `path`; none when it does not exist. Anything but a regular file
// is an I/O error (a FIFO is refused, never waited on).
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path);

}  // namespace zq::provisioner
