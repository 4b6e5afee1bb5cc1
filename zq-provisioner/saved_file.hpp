#pragma once
// The wrapper and unit files as a snapshot keeps them: bytes or a link's text, read and put
// back without following a link at their name and without opening a special file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

// A wrapper or unit file as it stood: its bytes, or the text of the symbolic link in its
// place (a masked unit is a link to /dev/null).
struct SavedFile {
    bool is_link = false;
    std::string content;
    bool operator==(const SavedFile&) const = default;
};

// What stands at `path`: none when nothing does; a link is read, not followed. Anything
// else (a directory, FIFO, socket or device) fails with a text naming the path and what is
// there; a FIFO is never opened.
Result<std::optional<SavedFile>> read_saved_file(const std::filesystem::path& path);

// Puts `saved` back at `path`: bytes as the text writer writes them (through "{name}.tmp",
// with `mode` from the first byte), a link as a new link renamed over the path.
Status put_saved_file(const std::filesystem::path& path, const SavedFile& saved, mode_t mode);

}  // namespace zq::provisioner
