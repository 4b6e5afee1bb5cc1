#pragma once
// The directory walk under the engine's tree code (copy, measure, removal): a listing read
// whole, and a stack of the directories from the walk's root down to where it is, holding a
// bounded number of descriptors however deep the tree goes. Plain POSIX *at calls; nothing
// here follows a symbolic link below the walk's root.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-common/unique_fd.hpp"
#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

// Tests only: called with the path below the walk's root ("a/b") of each directory a copy,
// a measure or a removal enters, so a test can change the tree at that moment. Returns the
// previous probe; the daemon never sets one.
using WalkProbe = std::function<void(const std::string& below_root)>;
WalkProbe set_walk_probe_for_testing(WalkProbe probe);

// Tests only: called for each entry a walk ("copy", "measure" or "removal") deals with,
// with the path below its root, at two moments: "listed", before its type is taken, and
// "looked", after that and before it is opened, read or removed.
using EntryProbe =
    std::function<void(std::string_view walk, std::string_view moment, const std::string& below_root)>;
EntryProbe set_entry_probe_for_testing(EntryProbe probe);

// Tests only: how many times walks have opened again a directory they had been in (an
// ancestor on the way back up), since the process started.
std::uint64_t walk_ancestor_opens_for_testing();

namespace tree {

namespace fs = std::filesystem;
using common::UniqueFd;

// Only the low nine bits: copies are made as root, so a setuid, setgid or sticky bit from
// the tree would come back on a root-owned file.
constexpr mode_t permission_bits = 0777;

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An I/O error whose text names the path it happened at.
ProvisionerError io_error_at(int err, const fs::path& path);

struct Listed {
    std::string name;
    mode_t type;  // S_IFMT bits the listing gave; 0 when it gave none
};

// The whole listing of the directory `dir_fd`, read once, through a duplicate the listing
// closes again. The types are the listing's own, a hint that may be stale by the time an
// entry is dealt with.
Status list_directory(int dir_fd, std::vector<Listed>& out);

// The text of the symbolic link `name` in `dir_fd`.
Result<std::string> read_link_text(int dir_fd, const char* name);

// What `name` in `dir_fd` is now, by its own metadata (a link is not followed); none when
// it has gone. Other failures are the call's errno.
zq::Expected<std::optional<struct stat>, int> look_at(int dir_fd, const char* name);

// An entry opened by `open_looked`, and what it is as opened.
struct Opened {
    UniqueFd fd;  // invalid when the entry is no longer of its looked-at type
    struct stat st {};
};

// Opens `name` in `dir_fd`, which `looked` showed as a regular file or a directory, and
// checks that what was opened is still of that type. A regular file is opened
// non-blocking and without becoming a controlling terminal, so whatever took its place
// meanwhile neither blocks nor acts; a directory without following a link. One of the
// same type put in its place by a rename is the entry now, and is what is opened. No
// descriptor when the entry has gone, or something of another type took its place: it is
// no longer the entry the walk listed. Other failures are the call's errno.
zq::Expected<Opened, int> open_looked(int dir_fd, const char* name, const struct stat& looked);

struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId&) const = default;
};

// The directories from a walk's root down to where it is, one frame each, for one tree or
// two walked in step (a copy's source and target: sides 0 and 1). However deep the walk
// goes, only the root and the deepest `window` frames keep their descriptors. The walk
// climbs back as fts(3) does: a closed frame is opened again as ".." of the frame just
// left (never a link), and must be the directory, by device and inode, that the walk
// entered on its way down; anything else ends the walk. Each level is opened at most once
// on the way down and once on the way up.
class DirectoryStack {
public:
    static constexpr std::size_t sides_max = 2;
    static constexpr std::size_t default_window = 16;

    struct Frame {
        std::string name;  // in the parent frame; empty for the root
        std::array<DirId, sides_max> id{};
        std::array<UniqueFd, sides_max> fd;
        std::vector<Listed> entries;  // listed when the frame was pushed
        std::size_t next = 0;         // the next entry to deal with
        mode_t mode = 0;              // the first side's permission bits
        bool open() const { return fd[0].ok(); }
    };

    // `roots` are the paths of the sides' roots, for the texts of errors. With
    // `paths_in_errors` an I/O error's text names where it happened; without, it is the
    // system's text alone, for callers that put their own path in front.
    DirectoryStack(std::array<fs::path, sides_max> roots, std::size_t sides, bool paths_in_errors,
                   std::size_t window = default_window)
        : roots_(std::move(roots)), sides_(sides), paths_in_errors_(paths_in_errors), window_(window) {}

    // The root frame, from descriptors the caller opened; they stay open until the walk ends.
    Status push_root(UniqueFd first, UniqueFd second = UniqueFd());

    // `name` of the top frame, whose directories the caller has just opened from the top
    // frame's descriptors without following a link.
    Status push(std::string name, UniqueFd first, UniqueFd second = UniqueFd());

    bool empty() const { return frames_.empty(); }
    int root_fd(std::size_t side) const { return frames_.front().fd[side].get(); }

    // The top frame; its descriptors are always open.
    Frame& top() { return frames_.back(); }

    // Leaves the top frame for its parent, opening the parent again when it was closed.
    Status pop();

    // The names of the frames below the root, and `last`, joined by "/".
    std::string relative_path(std::string_view last) const;

    // Where `name` of the top frame stands on `side`, for the texts of errors.
    fs::path path_of(std::size_t side, std::string_view name) const;

private:
    Status push_frame(std::string name, UniqueFd first, UniqueFd second);
    void trim();
    // Where frame `k` stands on `side`.
    fs::path path_below(std::size_t side, std::size_t k) const;
    zq::Unexpected<ProvisionerError> io_failure(int err, const fs::path& at) const;

    std::array<fs::path, sides_max> roots_;
    std::size_t sides_;
    bool paths_in_errors_;
    std::size_t window_;
    std::vector<Frame> frames_;
    std::size_t lowest_ = 1;  // frames from here to the top are open, and the root
};

// Tells the entry probe, if a test set one, of `name` in the stack's top frame.
void entry_probe(std::string_view walk, std::string_view moment, const DirectoryStack& stack, std::string_view name);

}  // namespace tree
}  // namespace zq::provisioner
