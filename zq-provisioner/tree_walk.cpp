#include "zq-provisioner/detail/tree_walk.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "zq-common/compiler.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/paths.hpp"

namespace zq::provisioner {
namespace {

// Told each directory a walk enters; tests use it to change the tree mid-walk.
WalkProbe walk_probe;
EntryProbe entry_probe_fn;
std::atomic<std::uint64_t> ancestor_opens{0};

}  // namespace

WalkProbe set_walk_probe_for_testing(WalkProbe probe) { return std::exchange(walk_probe, std::move(probe)); }

EntryProbe set_entry_probe_for_testing(EntryProbe probe) { return std::exchange(entry_probe_fn, std::move(probe)); }

std::uint64_t walk_ancestor_opens_for_testing() { return ancestor_opens.load(std::memory_order_relaxed); }

namespace tree {

ProvisionerError io_error_at(int err, const fs::path& path) {
    ZQ_GCC_BUG_105651_BEGIN
    return {ProvisionerError::Kind::io, "'" + path_text(path) + "': " + text::os_error_text(err), err};
    ZQ_GCC_BUG_105651_END
}

void entry_probe(std::string_view walk, std::string_view moment, const DirectoryStack& stack, std::string_view name) {
    if (entry_probe_fn) entry_probe_fn(walk, moment, stack.relative_path(name));
}

namespace {

class Dir {
public:
    // Takes over `fd`: the stream owns it once it is made, and until then `fd` does.
    explicit Dir(UniqueFd fd) {
        if (fd.ok()) dir_ = ::fdopendir(fd.get());
        if (dir_) fd.release();
        else error_ = errno;
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (dir_) ::closedir(dir_);
    }
    bool ok() const { return dir_ != nullptr; }
    // Why the stream could not be made; the descriptor's close may have changed errno since.
    int error() const { return error_; }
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
    DIR* dir_ = nullptr;
    int error_ = 0;
};

// The listing's type of the entry, as S_IFMT bits; 0 when the file system gives none.
mode_t listed_type(const dirent& e) {
    switch (e.d_type) {
        case DT_DIR: return S_IFDIR;
        case DT_REG: return S_IFREG;
        case DT_LNK: return S_IFLNK;
        case DT_FIFO: return S_IFIFO;
        case DT_SOCK: return S_IFSOCK;
        case DT_CHR: return S_IFCHR;
        case DT_BLK: return S_IFBLK;
        default: return 0;
    }
}

}  // namespace

Status list_directory(int dir_fd, std::vector<Listed>& out) {
    Dir dir(UniqueFd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)));
    if (!dir.ok()) return fail_errno(dir.error());
    while (dirent* e = dir.next()) out.push_back({e->d_name, listed_type(*e)});
    if (errno != 0) return fail_errno(errno);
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

zq::Expected<std::optional<struct stat>, int> look_at(int dir_fd, const char* name) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return unexpected(errno);
}

namespace {

bool same_type(const struct stat& a, const struct stat& b) { return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT); }

}  // namespace

zq::Expected<Opened, int> open_looked(int dir_fd, const char* name, const struct stat& looked) {
    const int flags = S_ISDIR(looked.st_mode) ? dir_flags : O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    Opened opened{UniqueFd(::openat(dir_fd, name, flags)), {}};
    if (!opened.fd.ok()) {
        const int err = errno;
        // Gone, or something else in its place (a link, a file for a directory, a device
        // without its driver): that is no longer the entry. Otherwise the open's own error.
        auto now = look_at(dir_fd, name);
        if (now && (!*now || !same_type(**now, looked))) return Opened{};
        return unexpected(err);
    }
    if (::fstat(opened.fd.get(), &opened.st) != 0) return unexpected(errno);
    // A writer's rename may have put a newer file in its place: that one is the entry now.
    if (!same_type(opened.st, looked)) return Opened{};
    return opened;
}

Status DirectoryStack::push_root(UniqueFd first, UniqueFd second) {
    return push_frame({}, std::move(first), std::move(second));
}

Status DirectoryStack::push(std::string name, UniqueFd first, UniqueFd second) {
    if (auto ok = push_frame(std::move(name), std::move(first), std::move(second)); !ok) return ok;
    trim();
    if (walk_probe) walk_probe(relative_path({}));
    return {};
}

Status DirectoryStack::pop() {
    Frame left = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) return {};
    const std::size_t k = frames_.size() - 1;
    Frame& parent = frames_[k];
    if (parent.open()) return {};
    // Back up through ".." of the frame just left, as fts(3) climbs: no path is walked
    // again, and the parent must be the very directory the walk came down through.
    for (std::size_t s = 0; s < sides_; ++s) {
        ancestor_opens.fetch_add(1, std::memory_order_relaxed);
        UniqueFd up(::openat(left.fd[s].get(), "..", dir_flags));
        struct stat st;
        if (!up.ok() || ::fstat(up.get(), &st) != 0) return io_failure(errno, path_below(s, k));
        if (DirId{st.st_dev, st.st_ino} != parent.id[s]) {
            ZQ_GCC_BUG_105651_BEGIN
            return fail_message("'" + path_text(path_below(s, k) / left.name) +
                                "' was moved or replaced while its tree was walked; the walk stopped there.");
            ZQ_GCC_BUG_105651_END
        }
        parent.fd[s] = std::move(up);
    }
    lowest_ = k;
    return {};
}

std::string DirectoryStack::relative_path(std::string_view last) const {
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
        if (!out.empty()) out += '/';
        out += frames_[i].name;
    }
    if (!last.empty()) {
        if (!out.empty()) out += '/';
        out += last;
    }
    return out;
}

fs::path DirectoryStack::path_of(std::size_t side, std::string_view name) const {
    fs::path at = path_below(side, frames_.size() - 1);
    if (!name.empty()) at /= name;
    return at;
}

fs::path DirectoryStack::path_below(std::size_t side, std::size_t k) const {
    fs::path at = roots_[side];
    for (std::size_t i = 1; i <= k; ++i) at /= frames_[i].name;
    return at;
}

zq::Unexpected<ProvisionerError> DirectoryStack::io_failure(int err, const fs::path& at) const {
    return fail(paths_in_errors_ ? io_error_at(err, at) : ProvisionerError::io(err));
}

Status DirectoryStack::push_frame(std::string name, UniqueFd first, UniqueFd second) {
    Frame f;
    f.name = std::move(name);
    f.fd[0] = std::move(first);
    f.fd[1] = std::move(second);
    frames_.push_back(std::move(f));
    Frame& pushed = frames_.back();
    for (std::size_t s = 0; s < sides_; ++s) {
        struct stat st;
        if (::fstat(pushed.fd[s].get(), &st) != 0) return io_failure(errno, path_of(s, {}));
        pushed.id[s] = {st.st_dev, st.st_ino};
        if (s == 0) pushed.mode = st.st_mode & permission_bits;
    }
    if (auto ok = list_directory(pushed.fd[0].get(), pushed.entries); !ok) {
        return io_failure(ok.error().os_errno, path_of(0, {}));
    }
    return {};
}

// Closes the shallowest open frames below the root until the window holds.
void DirectoryStack::trim() {
    while (frames_.size() - lowest_ > window_) {
        for (auto& fd : frames_[lowest_].fd) fd.reset();
        ++lowest_;
    }
}

}  // namespace tree
}  // namespace zq::provisioner
