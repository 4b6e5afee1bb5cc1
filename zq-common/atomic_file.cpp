#include "zq-common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "zq-common/text.hpp"
#include "zq-common/unique_fd.hpp"

namespace zq::common {

namespace fs = std::filesystem;

IoError IoError::from_errno(int err) {
    return {err, text::os_error_text(err)};
}

namespace {

IoError last_error() {
    return IoError::from_errno(errno);
}

int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_openat(int dirfd, const char* name, int flags, mode_t mode) { return ::openat(dirfd, name, flags, mode); }

constexpr FileCalls system_calls{sys_open, sys_openat, ::unlinkat, ::fchmod, ::fchown,
                                 ::write,  ::fsync,    ::renameat, ::close};

std::atomic<const FileCalls*> active_calls{&system_calls};

const FileCalls& calls() { return *active_calls.load(std::memory_order_acquire); }

bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: an existing directory anywhere on the way is fine. What it creates is
// appended to `made`, shallowest first.
IoResult make_dirs(const fs::path& dir, std::vector<fs::path>* made) {
    if (dir.empty()) return {};
    auto created = [&]() -> IoResult {
        if (made) made->push_back(dir);
        return {};
    };
    if (::mkdir(dir.c_str(), 0777) == 0) return created();
    int err = errno;
    if (err != ENOENT) {
        if (is_dir(dir)) return {};
        return unexpected(IoError::from_errno(err));
    }
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return unexpected(IoError::from_errno(err));
    if (auto r = make_dirs(parent, made); !r) return r;
    if (::mkdir(dir.c_str(), 0777) == 0) return created();
    if (is_dir(dir)) return {};
    return unexpected(last_error());
}

// Closed through the file-call table, like every other call of these writers.
UniqueFd seam_fd(int fd) { return UniqueFd(fd, calls().close); }

// A path split at its last "/": the directory to open ("." for a bare name) and the name.
struct DirAndName {
    std::string dir;
    std::string name;
};

DirAndName split_last(const fs::path& path) {
    const std::string& s = path.native();
    std::size_t slash = s.rfind('/');
    if (slash == std::string::npos) return {".", s};
    return {slash == 0 ? "/" : s.substr(0, slash), s.substr(slash + 1)};
}

bool usable_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// A name within one directory, as the `_at` forms take it.
bool bare_name(std::string_view name) { return usable_name(name) && name.find('/') == std::string_view::npos; }

IoResult write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = calls().write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// A file system that cannot sync a directory says EINVAL; the rename is then as durable
// as that file system makes it.
IoResult sync_dir_fd(int fd) {
    if (calls().fsync(fd) == 0 || errno == EINVAL) return {};
    return unexpected(last_error());
}

IoResult sync_dir(const std::string& dir) {
    UniqueFd fd = seam_fd(calls().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd.get() < 0) return unexpected(last_error());
    return sync_dir_fd(fd.get());
}

}  // namespace

const FileCalls& system_file_calls() { return system_calls; }

const FileCalls* set_file_calls_for_testing(const FileCalls* table) {
    return active_calls.exchange(table ? table : &system_calls, std::memory_order_acq_rel);
}

fs::path json_temp_path(const fs::path& target) {
    const std::string& s = target.native();
    std::size_t slash = s.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(s) : std::string_view(s).substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return target;
    std::size_t dot = name.rfind('.');
    std::string out = s;
    if (dot == std::string_view::npos || dot == 0) {
        out += ".json.tmp";
    } else {
        out.resize(s.size() - name.size() + dot + 1);
        out += "json.tmp";
    }
    return out;
}

IoResult create_parent_dirs(const fs::path& target, std::vector<fs::path>* made) {
    fs::path parent = target.parent_path();
    if (parent.empty() || parent == target) return {};
    return make_dirs(parent, made);
}

IoResult write_file_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
    // No link is followed and nothing blocks at open; only a regular file is truncated.
    UniqueFd fd = seam_fd(calls().open(path.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd.get() < 0) return unexpected(last_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return unexpected(IoError{0, "not a regular file: " + path.string()});
    if (::ftruncate(fd.get(), 0) != 0) return unexpected(last_error());
    // Before the first byte: a file that existed under this name keeps its old mode
    // through open, and the umask narrows a new one.
    if (calls().fchmod(fd.get(), mode) != 0) return unexpected(last_error());
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    if (calls().close(fd.release()) != 0) return unexpected(last_error());
    return {};
}

namespace {

// The replacement itself, in the directory `dir`: see `replace_file_atomic`.
IoResult replace_in(int dir, const std::string& name, const std::string& temp, std::string_view bytes,
                    const AtomicReplace& how) {
    const FileCalls& sys = calls();
    // Whatever sits at the temporary name (a link, a FIFO, a device, an old file) goes; a
    // directory stays and fails the write.
    if (sys.unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) return unexpected(last_error());

    UniqueFd fd =
        seam_fd(sys.openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode & 07777));
    if (fd.get() < 0) return unexpected(last_error());
    auto fail = [&](IoError e) -> IoResult {
        if (fd.get() >= 0) sys.close(fd.release());
        if (how.remove_temp_on_failure) sys.unlinkat(dir, temp.c_str(), 0);
        return unexpected(std::move(e));
    };
    // The owner first: fchown may clear set-id bits, and the umask narrowed the mode.
    if (how.owner && sys.fchown(fd.get(), how.owner->uid, how.owner->gid) != 0) return fail(last_error());
    if (sys.fchmod(fd.get(), how.mode & 07777) != 0) return fail(last_error());
    if (how.prepare) {
        if (auto r = how.prepare(fd.get()); !r) return fail(std::move(r).error());
    }
    if (auto r = write_all(fd.get(), bytes); !r) return fail(std::move(r).error());
    // The data reaches the disk before the name points at it, or a power cut could leave
    // an empty file under the target's name.
    if (sys.fsync(fd.get()) != 0) return fail(last_error());
    if (sys.close(fd.release()) != 0) return fail(last_error());
    if (sys.renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(last_error());
    return sync_dir_fd(dir);
}

}  // namespace

IoResult replace_file_atomic(const fs::path& target, std::string_view bytes, const AtomicReplace& how) {
    const FileCalls& sys = calls();
    std::vector<fs::path> made = how.created_dirs;
    if (how.create_parents) {
        if (auto r = create_parent_dirs(target, &made); !r) return r;
    }
    const DirAndName to = split_last(target);
    const DirAndName temp = split_last(how.temp);
    if (!usable_name(to.name) || !usable_name(temp.name))
        return unexpected(IoError::from_errno(target.empty() ? ENOENT : EISDIR));
    if (temp.dir != to.dir) return unexpected(IoError{0, "temporary file outside the target's directory"});

    // The directory is opened once: the temporary file, the rename and the sync all act
    // in the same directory, whatever happens to its path meanwhile.
    UniqueFd dir = seam_fd(sys.open(to.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir.get() < 0) return unexpected(last_error());
    if (auto r = replace_in(dir.get(), to.name, temp.name, bytes, how); !r) return r;
    // Each created directory's entry lives in its parent: deepest first, up to the first
    // directory that already existed.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (auto r = sync_dir(split_last(*it).dir); !r) return r;
    }
    return {};
}

IoResult replace_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, const AtomicReplace& how) {
    const std::string& temp = how.temp.native();
    if (!bare_name(name) || !bare_name(temp)) return unexpected(IoError{0, "not a bare file name in its directory"});
    return replace_in(dir_fd, name, temp, bytes, how);
}

IoResult remove_file_at(int dir_fd, const std::string& name) {
    if (!bare_name(name)) return unexpected(IoError{0, "not a bare file name in its directory"});
    if (calls().unlinkat(dir_fd, name.c_str(), 0) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(last_error());
    }
    return sync_dir_fd(dir_fd);
}

IoResult write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    AtomicReplace how;
    how.temp = json_temp_path(target);
    how.mode = mode;
    return replace_file_atomic(target, bytes, how);
}

IoResult write_file_in_place(const fs::path& target, std::string_view bytes, const std::vector<fs::path>& created_dirs) {
    const FileCalls& sys = calls();
    UniqueFd fd = seam_fd(sys.open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return unexpected(last_error());
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    if (sys.fsync(fd.get()) != 0) return unexpected(last_error());
    if (sys.close(fd.release()) != 0) return unexpected(last_error());
    if (auto r = sync_dir(split_last(target).dir); !r) return r;
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) {
        if (auto r = sync_dir(split_last(*it).dir); !r) return r;
    }
    return {};
}

Expected<std::string, IoError> read_file_utf8(const fs::path& path) {
    UniqueFd fd = seam_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return unexpected(last_error());
    std::string out;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(out)) return unexpected(IoError{0, "stream did not contain valid UTF-8"});
    return out;
}

bool metadata_readable(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zq::common
