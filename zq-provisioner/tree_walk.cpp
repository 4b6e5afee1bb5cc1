#include "zq-provisioner/detail/tree_walk.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

void entry_probe(std::string_view walk, const DirectoryStack& stack, std::string_view name) {
    if (entry_probe_fn) entry_probe_fn(walk, stack.relative_path(name));
}

Dir::Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir_) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

Dir::~Dir() {
    if (dir_) ::closedir(dir_);
}

dirent* Dir::next() {
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir_);
        if (!e) return nullptr;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
    }
}

namespace {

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

}  // namespace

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

Status DirectoryStack::push_root(UniqueFd first, UniqueFd second) {
    return push_frame({}, std::move(first), std::move(second));
}

Status DirectoryStack::push(std::string name, UniqueFd first, UniqueFd second) {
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

Result<DirectoryStack::Frame*> DirectoryStack::top() {
    if (auto ok = reopen(frames_.size() - 1); !ok) return fail(std::move(ok).error());
    return &frames_.back();
}

void DirectoryStack::pop() {
    if (frames_.size() > 1 && frames_.back().open()) --open_;
    frames_.pop_back();
}

std::string DirectoryStack::relative_path(std::string_view last) const {
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) (out += frames_[i].name) += '/';
    return out += last;
}

Status DirectoryStack::push_frame(std::string name, UniqueFd first, UniqueFd second) {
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
void DirectoryStack::trim() {
    while (open_ > window_) {
        while (!frames_[lowest_].open()) ++lowest_;
        for (auto& fd : frames_[lowest_].fd) fd.reset();
        --open_;
        ++lowest_;
    }
}

Status DirectoryStack::reopen(std::size_t i) {
    if (frames_[i].open()) return {};
    std::size_t from = i;
    while (!frames_[from].open()) --from;  // the root always is
    for (std::size_t k = from + 1; k <= i; ++k) {
        Frame& parent = frames_[k - 1];
        Frame& f = frames_[k];
        for (std::size_t s = 0; s < sides_; ++s) {
            ancestor_opens.fetch_add(1, std::memory_order_relaxed);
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

std::string DirectoryStack::replaced_text(std::size_t k) const {
    fs::path at = root_path_;
    for (std::size_t i = 1; i <= k; ++i) at /= frames_[i].name;
    ZQ_GCC_BUG_105651_BEGIN
    return "'" + path_text(at) + "' was moved or replaced while its tree was walked; the walk stopped there.";
    ZQ_GCC_BUG_105651_END
}

}  // namespace tree
}  // namespace zq::provisioner
