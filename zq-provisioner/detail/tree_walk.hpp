#pragma once
// The directory walk under the engine's tree code (copy, measure, removal): a listing read
// whole, and a stack of the directories from the walk's root down to where it is, holding a
// bounded number of descriptors however deep the tree goes. Plain POSIX *at calls; nothing
// here follows a symbolic link below the walk's root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/unique_fd.hpp"
#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

// Tests only: called with the path below the walk's root ("a/b") of each directory a copy,
// a measure or a removal enters, so a test can change the tree at that moment. Returns the
// previous probe; the daemon never sets one.
using WalkProbe = std::function<void(const std::string& below_root)>;
WalkProbe set_walk_probe_for_testing(WalkProbe probe);

// Tests only: called with the walk ("copy", "measure" or "removal") and the path below its
// root of each entry, after its type was taken and before it is opened, read or removed.
using EntryProbe = std::function<void(std::string_view walk, const std::string& below_root)>;
EntryProbe set_entry_probe_for_testing(EntryProbe probe);

// Tests only: how many times walks have opened a directory they had been in before (an
// ancestor on the way back up), since the start of the process.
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

class Dir {
public:
    // Takes over `fd`.
    explicit Dir(int fd);
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir();
    bool ok() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    // The next entry other than "." and "..", or null at the end (errno tells an error).
    dirent* next();

private:
    DIR* dir_;
};

struct Listed {
    std::string name;
    mode_t type;  // S_IFMT bits the listing gave; 0 when it gave none
};

// The whole listing of the directory `dir_fd`, read once, through a duplicate the listing
// closes again.
Status list_directory(int dir_fd, std::vector<Listed>& out);

// The text of the symbolic link `name` in `dir_fd`.
Result<std::string> read_link_text(int dir_fd, const char* name);

struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId&) const = default;
};

// The directories from a walk's root down to where it is, one frame each, for one tree or
// two walked in step (a copy's source and target). However deep the walk goes, only the
// root and the deepest `window` frames keep their descriptors; a frame whose descriptors
// were closed is reopened, when the walk comes back to it, from the nearest frame still
// open, one component at a time without following a link, each checked against the device
// and inode it had when it was first opened.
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

    DirectoryStack(fs::path root_path, std::size_t sides, std::size_t window = default_window)
        : root_path_(std::move(root_path)), sides_(sides), window_(window) {}

    // The root frame, from descriptors the caller opened; they stay open until the walk ends.
    Status push_root(UniqueFd first, UniqueFd second = UniqueFd());

    // `name` of the top frame, whose directories the caller has just opened from the top
    // frame's descriptors without following a link.
    Status push(std::string name, UniqueFd first, UniqueFd second = UniqueFd());

    bool empty() const { return frames_.empty(); }
    int root_fd(std::size_t side) const { return frames_.front().fd[side].get(); }

    // The top frame, its descriptors open.
    Result<Frame*> top();

    void pop();

    // The names of the frames below the root, and `last`, joined by "/".
    std::string relative_path(std::string_view last) const;

private:
    Status push_frame(std::string name, UniqueFd first, UniqueFd second);
    void trim();
    Status reopen(std::size_t i);
    std::string replaced_text(std::size_t k) const;

    fs::path root_path_;
    std::size_t sides_;
    std::size_t window_;
    std::vector<Frame> frames_;
    std::size_t open_ = 0;    // open frames below the root
    std::size_t lowest_ = 1;  // no frame below this index is open, the root aside
};

// Tells the entry probe, if a test set one, of `name` in the stack's top frame.
void entry_probe(std::string_view walk, const DirectoryStack& stack, std::string_view name);

}  // namespace tree
}  // namespace zq::provisioner
