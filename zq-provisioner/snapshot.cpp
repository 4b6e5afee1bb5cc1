#include "zq-provisioner/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "zq-provisioner/files.hpp"

namespace zq::provisioner {
namespace {

constexpr mode_t permission_bits = 07777;

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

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

std::error_code copy_link(int src_dir, int dst_dir, const char* name) {
    std::string link(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(src_dir, name, link.data(), link.size());
        if (n < 0) return last_error();
        if (static_cast<size_t>(n) < link.size()) {
            link.resize(static_cast<size_t>(n));
            break;
        }
        link.resize(link.size() * 2);
    }
    if (::symlinkat(link.c_str(), dst_dir, name) != 0) return last_error();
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
    Fd dst(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in the file's place must not stall the install; it is refused below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail_errno(errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail_errno(EINVAL);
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
    return std::optional<std::string>{std::move(bytes)};
}

}  // namespace zq::provisioner
