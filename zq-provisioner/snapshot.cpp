#include "zq-provisioner/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "zq-provisioner/files.hpp"
#include "zq-provisioner/nofollow.hpp"

namespace zq::provisioner {
namespace {

// Only the low nine bits: copies are made as root, so a setuid, setgid or sticky bit from
// the tree would come back on a root-owned file.
constexpr mode_t permission_bits = 0777;

std::error_code last_error() { return {errno, std::system_category()}; }

using Fd = UniqueFd;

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
std::error_code entry_type(int dir_fd, const dirent& e, mode_t& type) {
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
    if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    type = st.st_mode & S_IFMT;
    return {};
}

std::error_code copy_bytes(int in, int out, off_t size) {
    off_t copied = 0;
    // copy_file_range lets the kernel (or the file system) move the data; some file
    // systems report 0 early, so the rest goes through a plain read/write loop.
    while (copied < size) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - copied), 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) break;
        return last_error();
    }
    if (copied >= size) return {};
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += w;
        }
    }
}

std::error_code copy_file(int src_dir, int dst_dir, const char* name) {
    // O_NONBLOCK: should the entry have turned into a FIFO since it was listed, the open
    // does not wait for a writer; the type test below then skips it.
    Fd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) return last_error();
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return {};
    Fd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return last_error();
    if (auto ec = copy_bytes(in.get(), out.get(), st.st_size)) return ec;
    if (::fchmod(out.get(), st.st_mode & permission_bits) != 0) return last_error();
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

std::error_code copy_link(int src_dir, int dst_dir, const char* name) {
    auto link = read_link_text(src_dir, name);
    if (!link) return {link.error().os_errno, std::system_category()};
    if (::symlinkat(link->c_str(), dst_dir, name) != 0) return last_error();
    return {};
}

std::error_code copy_contents(int src_dir_fd, int dst_dir);

// Copies the already opened source directory into the target directory `dst`, then gives
// it the source's bits (last, so that a read-only source directory can still be filled).
std::error_code copy_dir(int src_fd, int dst) {
    struct stat st;
    if (::fstat(src_fd, &st) != 0) return last_error();
    if (auto ec = copy_contents(src_fd, dst)) return ec;
    if (::fchmod(dst, st.st_mode & permission_bits) != 0) return last_error();
    return {};
}

std::error_code copy_subdir(int src_dir, int dst_dir, const char* name) {
    Fd src(::openat(src_dir, name, dir_flags));
    if (!src.ok()) return last_error();
    if (::mkdirat(dst_dir, name, 0700) != 0 && errno != EEXIST) return last_error();
    Fd dst(::openat(dst_dir, name, dir_flags));
    if (!dst.ok()) return last_error();
    return copy_dir(src.get(), dst.get());
}

std::error_code copy_contents(int src_dir_fd, int dst_dir) {
    // The listing gets its own descriptor; the caller keeps `src_dir_fd`.
    Dir src(::dup(src_dir_fd));
    if (!src.ok()) return last_error();
    while (dirent* e = src.next()) {
        mode_t type = 0;
        if (auto ec = entry_type(src.fd(), *e, type)) return ec;
        std::error_code ec;
        switch (type) {
            case S_IFDIR: ec = copy_subdir(src.fd(), dst_dir, e->d_name); break;
            case S_IFLNK: ec = copy_link(src.fd(), dst_dir, e->d_name); break;
            case S_IFREG: ec = copy_file(src.fd(), dst_dir, e->d_name); break;
            default: break;  // sockets, FIFOs and devices are not part of a snapshot
        }
        if (ec) return ec;
    }
    if (errno != 0) return last_error();
    return {};
}

std::error_code remove_contents(int dir_fd) {
    Dir dir(::dup(dir_fd));
    if (!dir.ok()) return last_error();
    // Entries are collected first: unlinking while reading may make readdir skip some.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = dir.next()) {
        mode_t type = 0;
        if (auto ec = entry_type(dir.fd(), *e, type)) {
            if (ec == std::errc::no_such_file_or_directory) continue;
            return ec;
        }
        entries.emplace_back(e->d_name, type == S_IFDIR);
    }
    if (errno != 0) return last_error();
    for (const auto& [name, is_dir] : entries) {
        if (is_dir) {
            Fd sub(::openat(dir_fd, name.c_str(), dir_flags));
            if (!sub.ok()) return last_error();
            if (auto ec = remove_contents(sub.get())) return ec;
        }
        if (::unlinkat(dir_fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            return last_error();
        }
    }
    return {};
}

}  // namespace

Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
    Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src.ok()) return fail_errno(errno);
    if (auto made = create_directory_all(target); !made) return made;
    Fd dst(::open(target.c_str(), dir_flags));
    if (!dst.ok()) return fail_errno(errno);
    if (auto err = copy_dir(src.get(), dst.get())) return fail(ProvisionerError::io(err));
    return {};
}

Status remove_tree(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail_errno(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        Fd dir(::open(path.c_str(), dir_flags));
        if (!dir.ok()) return fail_errno(errno);
        if (auto ec = remove_contents(dir.get())) return fail(ProvisionerError::io(ec));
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
    return ProvisionerError::message("'" + path_text(path) + "' is " + type_name(mode) +
                                     ", not a regular file or a symbolic link.");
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
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
    if (auto made = create_directory_all(parent_directory(path).value_or(fs::path())); !made) return made;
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
    return {parent_directory(root).value_or(fs::path()), root.filename().native()};
}

Fd open_parent(const Siblings& s) {
    return Fd(::open(s.parent.empty() ? "." : s.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    Fd parent = open_parent(s);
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
    Fd parent = open_parent(s);
    if (!parent.ok()) return fail_errno(errno);
    struct stat st;
    {
        // One sync of the file system instead of one per file.
        Fd copy(::openat(parent.get(), s.restoring().c_str(), dir_flags));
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
    Fd parent = open_parent(s);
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
