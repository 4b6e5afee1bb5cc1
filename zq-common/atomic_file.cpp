#include "zq-common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zq-common/text.hpp"

namespace zq::common {

namespace fs = std::filesystem;

IoError IoError::from_errno(int err) {
    return {err, text::os_error_text(err)};
}

namespace {

IoError last_error() {
    return IoError::from_errno(errno);
}

bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: an existing directory anywhere on the way is fine.
IoResult make_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err != ENOENT) {
        if (is_dir(dir)) return {};
        return unexpected(IoError::from_errno(err));
    }
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return unexpected(IoError::from_errno(err));
    if (auto r = make_dirs(parent); !r) return r;
    if (::mkdir(dir.c_str(), 0777) == 0 || is_dir(dir)) return {};
    return unexpected(last_error());
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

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

IoResult create_parent_dirs(const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty() || parent == target) return {};
    return make_dirs(parent);
}

IoResult write_file_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
    Fd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode));
    if (fd.get() < 0) return unexpected(last_error());
    // Before the first byte: a file that existed under this name keeps its old mode
    // through open, and the umask narrows a new one.
    if (::fchmod(fd.get(), mode) != 0) return unexpected(last_error());
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) return unexpected(last_error());
    return {};
}

IoResult write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    if (auto r = create_parent_dirs(target); !r) return r;
    const fs::path temp = json_temp_path(target);
    if (auto r = write_file_with_mode(temp, bytes, mode); !r) return r;
    if (::rename(temp.c_str(), target.c_str()) != 0) return unexpected(last_error());
    return {};
}

Expected<std::string, IoError> read_file_utf8(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
