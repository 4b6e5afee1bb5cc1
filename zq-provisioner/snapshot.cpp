#include "zq-provisioner/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zq-common/compiler.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/detail/nofollow.hpp"

namespace zq::provisioner {
namespace {

// Only the low nine bits: copies are made as root, so a setuid, setgid or sticky bit from
// the tree would come back on a root-owned file.
constexpr mode_t permission_bits = 0777;

// Told each directory a walk enters; tests use it to change the tree mid-walk.
WalkProbe walk_probe;

class Dir {
public:
    // Takes over `fd`.
    explicit Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (fd >= 0 && !dir_) {
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (dir_) ::closedir(dir_);
    }
    bool ok() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    // The next entry other than "." and "..", or null at the end (errno tells an error).
    dirent* next() {
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(dir_);
            if (!e) return nullptr;
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
        }
    }

private:
    DIR* dir_;
};

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entry's own type (links not followed), as S_IFMT bits.
Status entry_type(int dir_fd, const dirent& e, mode_t& type) {
    switch (e.d_type) {
        case DT_DIR: type = S_IFDIR; return {};
        case DT_REG: type = S_IFREG; return {};
        case DT_LNK: type = S_IFLNK; return {};
        case DT_FIFO: type = S_IFIFO; return {};
        case DT_SOCK: type = S_IFSOCK; return {};
        case DT_CHR: type = S_IFCHR; return {};
        case DT_BLK: type = S_IFBLK; return {};
        default: break;
    }
    struct stat st;
    if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
    type = st.st_mode & S_IFMT;
    return {};
}

struct Listed {
    std::string name;
    mode_t type;  // S_IFMT bits; 0 when the entry went away before its type was known
};

// The whole listing of the directory `dir_fd`, read once, through a duplicate the listing
// closes again.
Status list_directory(int dir_fd, std::vector<Listed>& out) {
    Dir dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!dir.ok()) return fail_errno(errno);
    while (dirent* e = dir.next()) {
        mode_t type = 0;
        if (auto ok = entry_type(dir.fd(), *e, type); !ok && !ok.error().is_not_found()) return ok;
        out.push_back({e->d_name, type});
    }
    if (errno != 0) return fail_errno(errno);
    return {};
}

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
    Status push_root(UniqueFd first, UniqueFd second = UniqueFd()) {
        return push_frame({}, std::move(first), std::move(second));
    }

    // `name` of the top frame, whose directories the caller has just opened from the top
    // frame's descriptors without following a link.
    Status push(std::string name, UniqueFd first, UniqueFd second = UniqueFd()) {
        if (auto ok = push_frame(std::move(name), std::move(first), std::move(second)); !ok) return ok;
        ++open_;
        lowest_ = std::min(lowest_, frames_.size() - 1);
        trim();
        if (walk_probe) {
            std::string below = relative_path("");
            below.pop_back();
            walk_probe(below);
        }
        return {};
    }

    bool empty() const { return frames_.empty(); }
    int root_fd(std::size_t side) const { return frames_.front().fd[side].get(); }

    // The top frame, its descriptors open.
    Result<Frame*> top() {
        if (auto ok = reopen(frames_.size() - 1); !ok) return fail(std::move(ok).error());
        return &frames_.back();
    }

    void pop() {
        if (frames_.size() > 1 && frames_.back().open()) --open_;
        frames_.pop_back();
    }

    // The names of the frames below the root, and `last`, joined by "/".
    std::string relative_path(std::string_view last) const {
        std::string out;
        for (std::size_t i = 1; i < frames_.size(); ++i) (out += frames_[i].name) += '/';
        return out += last;
    }

private:
    Status push_frame(std::string name, UniqueFd first, UniqueFd second) {
        Frame f;
        f.name = std::move(name);
        f.fd[0] = std::move(first);
        f.fd[1] = std::move(second);
        for (std::size_t s = 0; s < sides_; ++s) {
            struct stat st;
            if (::fstat(f.fd[s].get(), &st) != 0) return fail_errno(errno);
            f.id[s] = {st.st_dev, st.st_ino};
            if (s == 0) f.mode = st.st_mode & permission_bits;
        }
        if (auto ok = list_directory(f.fd[0].get(), f.entries); !ok) return ok;
        frames_.push_back(std::move(f));
        return {};
    }

    // Closes the shallowest open frames below the root until the window holds.
    void trim() {
        while (open_ > window_) {
            while (!frames_[lowest_].open()) ++lowest_;
            for (auto& fd : frames_[lowest_].fd) fd.reset();
            --open_;
            ++lowest_;
        }
    }

    Status reopen(std::size_t i) {
        if (frames_[i].open()) return {};
        std::size_t from = i;
        while (!frames_[from].open()) --from;  // the root always is
        for (std::size_t k = from + 1; k <= i; ++k) {
            Frame& parent = frames_[k - 1];
            Frame& f = frames_[k];
            for (std::size_t s = 0; s < sides_; ++s) {
                UniqueFd fd(::openat(parent.fd[s].get(), f.name.c_str(), dir_flags));
                if (!fd.ok() && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) return fail_errno(errno);
                struct stat st {};
                if (fd.ok() && ::fstat(fd.get(), &st) != 0) return fail_errno(errno);
                if (!fd.ok() || DirId{st.st_dev, st.st_ino} != f.id[s]) return fail_message(replaced_text(k));
                f.fd[s] = std::move(fd);
            }
            ++open_;
            lowest_ = std::min(lowest_, k);
            trim();
        }
        return {};
    }

    std::string replaced_text(std::size_t k) const {
        fs::path at = root_path_;
        for (std::size_t i = 1; i <= k; ++i) at /= frames_[i].name;
        ZQ_GCC_BUG_105651_BEGIN
        return "'" + path_text(at) + "' was moved or replaced while its tree was walked; the walk stopped there.";
        ZQ_GCC_BUG_105651_END
    }

    fs::path root_path_;
    std::size_t sides_;
    std::size_t window_;
    std::vector<Frame> frames_;
    std::size_t open_ = 0;    // open frames below the root
    std::size_t lowest_ = 1;  // no frame below this index is open, the root aside
};

// --- the copy ------------------------------------------------------------------------------

// Copies [from, to) of `in` to the same offsets of `out`. copy_file_range lets the kernel
// (or the file system) move the data; where it cannot, or reports the end early, a plain
// read/write loop does the rest. `ended` tells where the source ended when that came
// before `to`.
Status copy_range(int in, int out, off_t from, off_t to, std::optional<off_t>& ended) {
    off_t in_at = from, out_at = from;
    while (in_at < to) {
        ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<size_t>(to - in_at), 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) break;
        return fail_errno(errno);
    }
    std::vector<char> buffer;
    while (in_at < to) {
        if (buffer.empty()) buffer.resize(1 << 16);
        ssize_t n = ::pread(in, buffer.data(), std::min<std::size_t>(buffer.size(), to - in_at), in_at);
        if (n == 0) {
            ended = in_at;
            return {};
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), in_at + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno);
            }
            done += w;
        }
        in_at += n;
    }
    return {};
}

// The file's data regions, found with SEEK_DATA and SEEK_HOLE, copied to the same offsets;
// the holes between them stay holes, and the size is set last, so a hole at the end stays
// one too. A file that takes at least its size on disk has no hole to look for; a file
// system without hole support shows one data region.
Status copy_data(int in, int out, const struct stat& st) {
    const off_t size = st.st_size;
    std::optional<off_t> ended;  // a source that shrank meanwhile
    if (static_cast<off_t>(st.st_blocks) * 512 >= size) {
        return copy_range(in, out, 0, size, ended);
    }
    off_t at = 0, written = 0;
    while (at < size && !ended) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole from here on
            return fail_errno(errno);
        }
        if (data >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return fail_errno(errno);
        if (hole > size) hole = size;
        if (auto ok = copy_range(in, out, data, hole, ended); !ok) return ok;
        written = ended.value_or(hole);
        at = hole;
    }
    if (written != ended.value_or(size) && ::ftruncate(out, ended.value_or(size)) != 0) return fail_errno(errno);
    return {};
}

Result<std::string> read_link_text(int dir_fd, const char* name) {
    std::string link(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name, link.data(), link.size());
        if (n < 0) return fail_errno(errno);
        if (static_cast<size_t>(n) < link.size()) {
            link.resize(static_cast<size_t>(n));
            return link;
        }
        link.resize(link.size() * 2);
    }
}

Status copy_link(int src_dir, int dst_dir, const char* name) {
    auto link = read_link_text(src_dir, name);
    if (!link) return fail(std::move(link).error());
    if (::symlinkat(link->c_str(), dst_dir, name) != 0) return fail_errno(errno);
    return {};
}

using InodeKey = std::pair<dev_t, ino_t>;

// One copy of a tree: where it is, and the files with more than one name met so far, by
// the source's device and inode, with where their first copy went below the target root.
struct TreeCopy {
    DirectoryStack stack;
    std::map<InodeKey, std::string> first_copies;
};

// Gives `name` in `dst_dir` to the copy at `first` (a path below the target root, walked
// one directory at a time without following a link). False when that cannot be done.
bool link_first_copy(int target_root, const std::string& first, int dst_dir, const char* name) {
    UniqueFd held;
    int at = target_root;
    std::size_t begin = 0;
    for (std::size_t slash; (slash = first.find('/', begin)) != std::string::npos; begin = slash + 1) {
        UniqueFd next(::openat(at, first.substr(begin, slash - begin).c_str(), dir_flags));
        if (!next.ok()) return false;
        held = std::move(next);
        at = held.get();
    }
    return ::linkat(at, first.c_str() + begin, dst_dir, name, 0) == 0;
}

Status copy_file(TreeCopy& copy, int src_dir, int dst_dir, const std::string& name) {
    // O_NONBLOCK: should the entry have turned into a FIFO since it was listed, the open
    // does not wait for a writer; the type test below then skips it.
    UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) return fail_errno(errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return fail_errno(errno);
    if (!S_ISREG(st.st_mode)) return {};
    const InodeKey key{st.st_dev, st.st_ino};
    if (st.st_nlink > 1) {
        auto seen = copy.first_copies.find(key);
        // Another name of a file copied before: a link to that copy, as `cp -a` makes.
        if (seen != copy.first_copies.end() &&
            link_first_copy(copy.stack.root_fd(1), seen->second, dst_dir, name.c_str())) {
            return {};
        }
    }
    UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return fail_errno(errno);
    if (auto ok = copy_data(in.get(), out.get(), st); !ok) return ok;
    if (::fchmod(out.get(), st.st_mode & permission_bits) != 0) return fail_errno(errno);
    if (st.st_nlink > 1) copy.first_copies.emplace(key, copy.stack.relative_path(name));
    return {};
}

Status copy_subdir(TreeCopy& copy, int src_dir, int dst_dir, const std::string& name) {
    UniqueFd src(::openat(src_dir, name.c_str(), dir_flags));
    if (!src.ok()) return fail_errno(errno);
    if (::mkdirat(dst_dir, name.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
    UniqueFd dst(::openat(dst_dir, name.c_str(), dir_flags));
    if (!dst.ok()) return fail_errno(errno);
    return copy.stack.push(name, std::move(src), std::move(dst));
}

// Copies the tree below the two open roots; each target directory gets its source's bits
// once its contents are in (last, so that a read-only source directory can still be filled).
Status copy_tree(const fs::path& source, UniqueFd src_root, UniqueFd dst_root) {
    TreeCopy copy{DirectoryStack(source, 2), {}};
    if (auto ok = copy.stack.push_root(std::move(src_root), std::move(dst_root)); !ok) return ok;
    while (!copy.stack.empty()) {
        auto top = copy.stack.top();
        if (!top) return fail(std::move(top).error());
        DirectoryStack::Frame& f = **top;
        if (f.next == f.entries.size()) {
            if (::fchmod(f.fd[1].get(), f.mode) != 0) return fail_errno(errno);
            copy.stack.pop();
            continue;
        }
        const Listed& e = f.entries[f.next++];
        int src = f.fd[0].get(), dst = f.fd[1].get();
        Status done;
        switch (e.type) {
            case S_IFDIR: done = copy_subdir(copy, src, dst, e.name); break;
            case S_IFLNK: done = copy_link(src, dst, e.name.c_str()); break;
            case S_IFREG: done = copy_file(copy, src, dst, e.name); break;
            default: break;  // sockets, FIFOs and devices are not part of a snapshot
        }
        if (!done) return done;
    }
    return {};
}

// What the tree below the open root takes on disk: every directory, file and link once (a
// file with several names counts once), as its allocated blocks, so a sparse file counts
// what it really holds. Special files are not copied and do not count.
Result<std::uint64_t> allocated_bytes(const fs::path& source, int root) {
    DirectoryStack stack(source, 1);
    std::set<InodeKey> counted;
    std::uint64_t total = 0;
    auto count = [&](const struct stat& st) {
        if (st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !counted.insert({st.st_dev, st.st_ino}).second) return;
        total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    UniqueFd own(::openat(root, ".", dir_flags));
    if (!own.ok()) return fail_errno(errno);
    struct stat st;
    if (::fstat(own.get(), &st) != 0) return fail_errno(errno);
    count(st);
    if (auto ok = stack.push_root(std::move(own)); !ok) return fail(std::move(ok).error());
    while (!stack.empty()) {
        auto top = stack.top();
        if (!top) return fail(std::move(top).error());
        DirectoryStack::Frame& f = **top;
        if (f.next == f.entries.size()) {
            stack.pop();
            continue;
        }
        const Listed& e = f.entries[f.next++];
        if (e.type != S_IFDIR && e.type != S_IFREG && e.type != S_IFLNK) continue;
        if (::fstatat(f.fd[0].get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail_errno(errno);
        }
        count(st);
        if (!S_ISDIR(st.st_mode)) continue;
        UniqueFd sub(::openat(f.fd[0].get(), e.name.c_str(), dir_flags));
        if (!sub.ok()) return fail_errno(errno);
        if (auto ok = stack.push(e.name, std::move(sub)); !ok) return fail(std::move(ok).error());
    }
    return total;
}

// What a copy may not eat into on the target's file system: the blocks reserved for root
// aside, room for the daemon's own records and logs.
constexpr std::uint64_t space_reserve_max = 64u << 20;

// The nearest directory of `path` or above it that exists, for the file system it is on.
fs::path existing_ancestor(fs::path path) {
    struct stat st;
    while (::stat(path.c_str(), &st) != 0) {
        auto parent = common::parent_directory(path);
        if (!parent) return path;
        path = parent->empty() ? fs::path(".") : *parent;
    }
    return path;
}

Status check_space_for(const fs::path& source, int src, const fs::path& target) {
    auto needed = allocated_bytes(source, src);
    if (!needed) return fail(std::move(needed).error());
    const fs::path on = existing_ancestor(target);
    struct statvfs vfs;
    if (::statvfs(on.c_str(), &vfs) != 0) return fail_errno(errno);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    const std::uint64_t reserve = std::min(space_reserve_max, size / 20);
    if (*needed + reserve <= free_bytes) return {};
    return fail_message("Not enough space to copy '" + path_text(source) + "': the tree takes " +
                        std::to_string(*needed) + " bytes and the file system of '" + path_text(on) + "' has " +
                        std::to_string(free_bytes) + " bytes free, of which " + std::to_string(reserve) +
                        " are kept in reserve.");
}

// --- the removal ---------------------------------------------------------------------------

// Empties the open directory `root`: each directory's listing is taken whole before its
// entries go (unlinking while reading may make readdir skip some), then each directory is
// removed from its parent once it is empty.
Status remove_contents(const fs::path& path, UniqueFd root) {
    DirectoryStack stack(path, 1);
    if (auto ok = stack.push_root(std::move(root)); !ok) return ok;
    while (!stack.empty()) {
        auto top = stack.top();
        if (!top) return fail(std::move(top).error());
        DirectoryStack::Frame& f = **top;
        if (f.next == f.entries.size()) {
            std::string name = f.name;
            stack.pop();
            if (stack.empty()) break;
            auto parent = stack.top();
            if (!parent) return fail(std::move(parent).error());
            if (::unlinkat((*parent)->fd[0].get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                return fail_errno(errno);
            }
            continue;
        }
        const Listed& e = f.entries[f.next++];
        if (e.type == 0) continue;  // gone already
        if (e.type == S_IFDIR) {
            UniqueFd sub(::openat(f.fd[0].get(), e.name.c_str(), dir_flags));
            if (!sub.ok()) {
                if (errno == ENOENT) continue;
                return fail_errno(errno);
            }
            if (auto ok = stack.push(e.name, std::move(sub)); !ok) return ok;
            continue;
        }
        if (::unlinkat(f.fd[0].get(), e.name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno(errno);
    }
    return {};
}

}  // namespace

WalkProbe set_walk_probe_for_testing(WalkProbe probe) { return std::exchange(walk_probe, std::move(probe)); }

Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src.ok()) return fail_errno(errno);
    // Before anything is made: a copy that cannot fit leaves nothing behind.
    if (auto ok = check_space_for(source, src.get(), target); !ok) return ok;
    if (auto made = create_directory_all(target); !made) return made;
    UniqueFd dst(::open(target.c_str(), dir_flags));
    if (!dst.ok()) return fail_errno(errno);
    return copy_tree(source, std::move(src), std::move(dst));
}

Status remove_tree(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail_errno(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd dir(::open(path.c_str(), dir_flags));
        if (!dir.ok()) return fail_errno(errno);
        if (auto ok = remove_contents(path, std::move(dir)); !ok) return ok;
    }
    if (::remove(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    return {};
}

namespace {

const char* type_name(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

ProvisionerError not_a_file(const fs::path& path, mode_t mode) {
    ZQ_GCC_BUG_105651_BEGIN
    return ProvisionerError::message("'" + path_text(path) + "' is " + type_name(mode) +
                                     ", not a regular file or a symbolic link.");
    ZQ_GCC_BUG_105651_END
}

}  // namespace

Result<std::optional<SavedFile>> read_saved_file(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<SavedFile>{};
        return fail_errno(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        auto text = read_link_text(AT_FDCWD, path.c_str());
        if (!text) return fail(text.error());
        return std::optional<SavedFile>{SavedFile{true, std::move(*text)}};
    }
    if (!S_ISREG(st.st_mode)) return fail(not_a_file(path, st.st_mode));
    // O_NOFOLLOW and O_NONBLOCK: whatever replaced the file since the look is refused below,
    // never followed or waited on.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT) return std::optional<SavedFile>{};
        return fail_errno(errno);
    }
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (!S_ISREG(st.st_mode)) return fail(not_a_file(path, st.st_mode));
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 14];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return std::optional<SavedFile>{SavedFile{false, std::move(bytes)}};
}

Status put_saved_file(const fs::path& path, const SavedFile& saved, mode_t mode) {
    if (!saved.is_link) {
        // The text writer's way: through "{name}.tmp" beside it, made exclusively with its
        // mode before the first byte, synced, then renamed.
        zq::common::AtomicReplace how;
        how.temp = text_temporary_path(path);
        how.mode = mode;
        if (auto r = zq::common::replace_file_atomic(path, saved.content, how); !r) {
            const auto& e = r.error();
            return fail(e.os_code ? ProvisionerError::io(e.os_code) : ProvisionerError::invalid_input(e.text));
        }
        return {};
    }
    // A fresh link beside the path, renamed over it: the path is never missing on the way.
    if (auto made = create_directory_all(common::parent_directory(path).value_or(fs::path())); !made) return made;
    fs::path tmp = path;
    for (unsigned attempt = 0;; ++attempt) {
        tmp.replace_filename("." + path.filename().native() + ".link-" + std::to_string(::getpid()) + "-" +
                             std::to_string(attempt));
        if (::symlink(saved.content.c_str(), tmp.c_str()) == 0) break;
        if (errno != EEXIST || attempt > 64) return fail_errno(errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail_errno(err);
    }
    return {};
}

namespace {

// The work of a restore lives beside the runtime root, on the same file system, where the
// gateway cannot write: ".{name}.restoring" while the backup is copied, then
// ".{name}.restored-{inode}" once that copy is durable. After the swap the old tree holds
// that name, and its inode no longer matches. ".{name}.removing" is a tree moved aside to
// be removed.
struct Siblings {
    fs::path parent;
    std::string name;
    std::string prefix() const { return "." + name + "."; }
    std::string restoring() const { return prefix() + "restoring"; }
    std::string removing() const { return prefix() + "removing"; }
    std::string restored(ino_t ino) const { return prefix() + "restored-" + std::to_string(ino); }
};

Siblings siblings_of(const fs::path& root) {
    return {common::parent_directory(root).value_or(fs::path()), root.filename().native()};
}

UniqueFd open_parent(const Siblings& s) {
    return UniqueFd(::open(s.parent.empty() ? "." : s.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Status sync_dir(int fd) {
    if (::fsync(fd) != 0) return fail_errno(errno);
    return {};
}

bool exists_at(int dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Puts `from` at `root`'s name in one step: swapped with the live tree, or renamed in when
// there is none. Afterwards `from` names the old tree, or nothing.
Status swap_in(int dir, const std::string& from, const std::string& root) {
    if (::renameat2(dir, from.c_str(), dir, root.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno == ENOENT && !exists_at(dir, root)) {
        if (::renameat2(dir, from.c_str(), dir, root.c_str(), RENAME_NOREPLACE) == 0) return {};
    }
    return fail_errno(errno);
}

Status remove_at(const Siblings& s, const std::string& name) { return remove_tree(s.parent / name); }

}  // namespace

Status finish_interrupted_restore(const fs::path& root) {
    Siblings s = siblings_of(root);
    UniqueFd parent = open_parent(s);
    if (!parent.ok()) {
        if (errno == ENOENT) return {};
        return fail_errno(errno);
    }
    std::vector<std::string> names;
    {
        Dir listing(::dup(parent.get()));
        if (!listing.ok()) return fail_errno(errno);
        std::string prefix = s.prefix();
        while (dirent* e = listing.next()) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
        }
        if (errno != 0) return fail_errno(errno);
    }
    std::string restored_prefix = s.prefix() + "restored-";
    // A durable copy first, so that whatever stands aside is never the only tree.
    for (const auto& name : names) {
        if (name.compare(0, restored_prefix.size(), restored_prefix) != 0) continue;
        struct stat st;
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
        if (S_ISDIR(st.st_mode) && name == s.restored(st.st_ino)) {
            if (auto ok = swap_in(parent.get(), name, s.name); !ok) return ok;
            if (auto ok = sync_dir(parent.get()); !ok) return ok;
        }
    }
    for (const auto& name : names) {
        if (auto ok = remove_at(s, name); !ok) return ok;
    }
    return {};
}

Status replace_tree(const fs::path& backup, const fs::path& root, const RestoreProbe& probe) {
    auto at = [&probe](std::string_view point) {
        if (probe) probe(point);
    };
    if (auto ok = finish_interrupted_restore(root); !ok) return ok;
    Siblings s = siblings_of(root);
    fs::path staging = s.parent / s.restoring();
    at("copy");
    if (auto ok = copy_directory_tree(backup, staging); !ok) return ok;
    at("copied");
    UniqueFd parent = open_parent(s);
    if (!parent.ok()) return fail_errno(errno);
    struct stat st;
    {
        // One sync of the file system instead of one per file.
        UniqueFd copy(::openat(parent.get(), s.restoring().c_str(), dir_flags));
        if (!copy.ok()) return fail_errno(errno);
        if (::syncfs(copy.get()) != 0) return fail_errno(errno);
        if (::fstat(copy.get(), &st) != 0) return fail_errno(errno);
    }
    at("synced");
    // The rename marks the copy complete; the directory sync makes the mark durable.
    std::string ready = s.restored(st.st_ino);
    if (::renameat2(parent.get(), s.restoring().c_str(), parent.get(), ready.c_str(), RENAME_NOREPLACE) != 0) {
        return fail_errno(errno);
    }
    if (auto ok = sync_dir(parent.get()); !ok) return ok;
    at("marked");
    if (auto ok = swap_in(parent.get(), ready, s.name); !ok) return ok;
    if (auto ok = sync_dir(parent.get()); !ok) return ok;
    at("swapped");
    return remove_at(s, ready);
}

Status remove_tree_aside(const fs::path& root, const RestoreProbe& probe) {
    if (auto ok = finish_interrupted_restore(root); !ok) return ok;
    Siblings s = siblings_of(root);
    UniqueFd parent = open_parent(s);
    if (!parent.ok()) return fail_errno(errno);
    if (::renameat2(parent.get(), s.name.c_str(), parent.get(), s.removing().c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) return {};
        return fail_errno(errno);
    }
    if (auto ok = sync_dir(parent.get()); !ok) return ok;
    if (probe) probe("aside");
    return remove_at(s, s.removing());
}

}  // namespace zq::provisioner
