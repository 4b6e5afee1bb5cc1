#include "zq-provisioner/detail/tree_copy.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zq-common/compiler.hpp"
#include "zq-common/spawn.hpp"
#include "zq-provisioner/detail/tree_walk.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/tree.hpp"

namespace zq::provisioner {
namespace {

using namespace tree;

constexpr std::size_t source_side = 0, target_side = 1;

// A failed call of a file's copy: its errno, and the side whose file it concerns.
struct CallFailed {
    int err;
    std::size_t side;
};
using CallStatus = zq::Expected<void, CallFailed>;

zq::Unexpected<CallFailed> failed_on(std::size_t side) { return unexpected(CallFailed{errno, side}); }

// Copies [from, to) of `in` to the same offsets of `out`. copy_file_range lets the kernel
// (or the file system) move the data; where it cannot, or reports the end early, a plain
// read/write loop does the rest. `ended` tells where the source ended when that came
// before `to`.
CallStatus copy_range(int in, int out, off_t from, off_t to, std::optional<off_t>& ended) {
    off_t in_at = from, out_at = from;
    while (in_at < to) {
        ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<size_t>(to - in_at), 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) break;
        // The target's room runs out on the write; the rest is the source's reading.
        return failed_on(errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? target_side : source_side);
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
            return failed_on(source_side);
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), in_at + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return failed_on(target_side);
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
CallStatus copy_data(int in, int out, const struct stat& st) {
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
            return failed_on(source_side);
        }
        if (data >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return failed_on(source_side);
        if (hole > size) hole = size;
        if (auto ok = copy_range(in, out, data, hole, ended); !ok) return ok;
        written = ended.value_or(hole);
        at = hole;
    }
    if (written != ended.value_or(size) && ::ftruncate(out, ended.value_or(size)) != 0) return failed_on(target_side);
    return {};
}

using InodeKey = std::pair<dev_t, ino_t>;

// Descriptors kept for the first copies of files with several names, at most.
constexpr std::size_t first_copies_max = 64;
std::optional<std::size_t> first_copies_budget_override;

// A sixteenth of the descriptor limit, up to the maximum: under a low limit the walk's own
// descriptors still find room.
std::size_t first_copies_budget() {
    if (first_copies_budget_override) return *first_copies_budget_override;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return first_copies_max;
    return std::min<std::size_t>(first_copies_max, limit.rlim_cur / 16);
}

// The files with several names whose first copy is kept for the names still to come, by
// the source's device and inode and nothing else, so what this holds grows with neither
// depth nor name length: at most `budget` of them, the one least recently met given up
// first. A file whose names have all been met leaves at once. The measure keeps the same
// account without descriptors, so that it counts as copies the names the copy will not
// be able to link.
template <class Held>
class FirstCopies {
public:
    struct Entry {
        InodeKey key;
        nlink_t names_left;  // names still to come
        std::uint64_t met;   // when last met
        Held held;
    };

    explicit FirstCopies(std::size_t budget) : budget_(budget) {}

    // The kept first copy of `key`, if any.
    Entry* find(const InodeKey& key) {
        for (Entry& e : entries_) {
            if (e.key == key) {
                e.met = ++clock_;
                return &e;
            }
        }
        return nullptr;
    }

    // One more name of `e` was given to its first copy.
    void linked(Entry* e) {
        if (--e->names_left > 0) return;
        if (e != &entries_.back()) *e = std::move(entries_.back());
        entries_.pop_back();
    }

    // The copy just made of `key`, for its `names_left` other names.
    void keep(const InodeKey& key, nlink_t names_left, Held held) {
        Entry made{key, names_left, ++clock_, std::move(held)};
        if (Entry* e = find(key)) {
            *e = std::move(made);
        } else if (entries_.size() < budget_) {
            entries_.push_back(std::move(made));
        } else if (!entries_.empty()) {
            *std::min_element(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return a.met < b.met; }) = std::move(made);
        }
    }

private:
    std::size_t budget_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
};

// How often an entry is taken again after something of another type took its place.
constexpr int type_tries = 3;

// Whether an entry was dealt with as what its look showed, or was something else by then.
enum class Taken { done, other_type };

// Deals with `name` of the stack's top frame as what it is now, with `deal` given the
// look's metadata. Something of another type put in its place between the look and the
// open is no longer what was looked at: it is taken again, as what it now is, a few times;
// one that keeps changing ends the walk with its path. A name gone counts as dealt with.
template <class Deal>
Status take_entry(DirectoryStack& stack, std::string_view walk, const std::string& name, Deal&& deal) {
    for (int tries = 0; tries < type_tries; ++tries) {
        auto looked = look_at(stack.top().fd[0].get(), name.c_str());
        if (!looked) return fail(io_error_at(looked.error(), stack.path_of(0, name)));
        if (!*looked) return {};
        entry_probe(walk, "looked", stack, name);
        Result<Taken> taken = deal(**looked);
        if (!taken) return fail(std::move(taken).error());
        if (*taken == Taken::done) return {};
    }
    ZQ_GCC_BUG_105651_BEGIN
    return fail_message("'" + path_text(stack.path_of(0, name)) +
                        "' kept changing its type while its tree was walked; the walk stopped there.");
    ZQ_GCC_BUG_105651_END
}

// One copy of a tree: where it is, and the first copies of files with several names. Those
// count with the children's descriptors, so that the listener leaves room for them.
struct TreeCopy {
    DirectoryStack stack;
    FirstCopies<common::CountedFd> first_copies;
    bool empty_path_refused = false;  // linkat's AT_EMPTY_PATH (it needs CAP_DAC_READ_SEARCH)

    // An I/O error naming where `name` of the current directory stands on `side`.
    zq::Unexpected<ProvisionerError> error(int err, std::size_t side, std::string_view name) const {
        return fail(io_error_at(err, stack.path_of(side, name)));
    }
};

// Gives `name` in `dst_dir` to the file open as `first`. Without CAP_DAC_READ_SEARCH the
// descriptor's /proc name does it. False when neither can.
bool link_first_copy(TreeCopy& copy, int first, int dst_dir, const char* name) {
    if (!copy.empty_path_refused) {
        if (::linkat(first, "", dst_dir, name, AT_EMPTY_PATH) == 0) return true;
        copy.empty_path_refused = errno == ENOENT;
    }
    const std::string by_proc = "/proc/self/fd/" + std::to_string(first);
    return ::linkat(AT_FDCWD, by_proc.c_str(), dst_dir, name, AT_SYMLINK_FOLLOW) == 0;
}

Result<Taken> copy_link(TreeCopy& copy, int src_dir, int dst_dir, const std::string& name) {
    auto link = read_link_text(src_dir, name.c_str());
    if (!link) {
        // Gone, or no longer a link (EINVAL): not the entry that was looked at.
        const int err = link.error().os_errno;
        if (err == ENOENT || err == EINVAL) return Taken::other_type;
        return copy.error(err, source_side, name);
    }
    if (::symlinkat(link->c_str(), dst_dir, name.c_str()) != 0) return copy.error(errno, target_side, name);
    return Taken::done;
}

Result<Taken> copy_file(TreeCopy& copy, int src_dir, int dst_dir, const std::string& name, const struct stat& looked) {
    auto in = open_looked(src_dir, name.c_str(), looked);
    if (!in) return copy.error(in.error(), source_side, name);
    if (!in->fd.ok()) return Taken::other_type;
    const struct stat& st = in->st;
    const InodeKey key{st.st_dev, st.st_ino};
    if (st.st_nlink > 1) {
        // Another name of a file copied before: a link to that copy, as `cp -a` makes.
        if (auto* first = copy.first_copies.find(key);
            first && link_first_copy(copy, first->held.get(), dst_dir, name.c_str())) {
            copy.first_copies.linked(first);
            return Taken::done;
        }
    }
    UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return copy.error(errno, target_side, name);
    if (auto ok = copy_data(in->fd.get(), out.get(), st); !ok) return copy.error(ok.error().err, ok.error().side, name);
    if (::fchmod(out.get(), st.st_mode & permission_bits) != 0) return copy.error(errno, target_side, name);
    if (st.st_nlink > 1) copy.first_copies.keep(key, st.st_nlink - 1, common::CountedFd(std::move(out)));
    return Taken::done;
}

Result<Taken> copy_subdir(TreeCopy& copy, int src_dir, int dst_dir, const std::string& name,
                          const struct stat& looked) {
    auto src = open_looked(src_dir, name.c_str(), looked);
    if (!src) return copy.error(src.error(), source_side, name);
    if (!src->fd.ok()) return Taken::other_type;
    if (::mkdirat(dst_dir, name.c_str(), 0700) != 0 && errno != EEXIST) return copy.error(errno, target_side, name);
    UniqueFd dst(::openat(dst_dir, name.c_str(), dir_flags));
    if (!dst.ok()) return copy.error(errno, target_side, name);
    if (auto ok = copy.stack.push(name, std::move(src->fd), std::move(dst)); !ok) return fail(std::move(ok).error());
    return Taken::done;
}

// Copies the tree below the two open roots; each target directory gets its source's bits
// once its contents are in (last, so that a read-only source directory can still be filled).
// Each entry's type is taken when the walk comes to it, before anything opens it: only
// directories and regular files are opened, and an entry gone by then is skipped.
Status copy_tree(const fs::path& source, const fs::path& target, UniqueFd src_root, UniqueFd dst_root,
                 std::size_t budget) {
    TreeCopy copy{DirectoryStack({source, target}, 2, true), FirstCopies<common::CountedFd>(budget)};
    if (auto ok = copy.stack.push_root(std::move(src_root), std::move(dst_root)); !ok) return ok;
    while (!copy.stack.empty()) {
        DirectoryStack::Frame& f = copy.stack.top();
        if (f.next == f.entries.size()) {
            if (::fchmod(f.fd[target_side].get(), f.mode) != 0) return copy.error(errno, target_side, {});
            if (auto ok = copy.stack.pop(); !ok) return ok;
            continue;
        }
        // A copy: a subdirectory's push may move the frame's listing.
        const std::string name = f.entries[f.next++].name;
        const int src = f.fd[source_side].get(), dst = f.fd[target_side].get();
        entry_probe("copy", "listed", copy.stack, name);
        auto taken = take_entry(copy.stack, "copy", name, [&](const struct stat& st) -> Result<Taken> {
            switch (st.st_mode & S_IFMT) {
                case S_IFDIR: return copy_subdir(copy, src, dst, name, st);
                case S_IFLNK: return copy_link(copy, src, dst, name);
                case S_IFREG: return copy_file(copy, src, dst, name, st);
                default: return Taken::done;  // sockets, FIFOs and devices are not part of a snapshot
            }
        });
        if (!taken) return taken;
    }
    return {};
}

// What the tree below the open root takes on disk: every directory, file and link once, as
// its allocated blocks, so a sparse file counts what it really holds; a name the copy will
// link to a first copy does not count again, one it will have to copy does. Special files
// are not copied and do not count; entries gone by the time the walk comes to them are no
// longer part of the tree.
Result<std::uint64_t> allocated_bytes(const fs::path& source, int root, std::size_t budget) {
    struct Counted {};
    DirectoryStack stack({source, {}}, 1, true);
    FirstCopies<Counted> first_copies(budget);
    std::uint64_t total = 0;
    auto count = [&](const struct stat& st) {
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            const InodeKey key{st.st_dev, st.st_ino};
            if (auto* first = first_copies.find(key)) return first_copies.linked(first);
            first_copies.keep(key, st.st_nlink - 1, {});
        }
        total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    UniqueFd own(::openat(root, ".", dir_flags));
    if (!own.ok()) return fail(io_error_at(errno, source));
    struct stat st;
    if (::fstat(own.get(), &st) != 0) return fail(io_error_at(errno, source));
    count(st);
    if (auto ok = stack.push_root(std::move(own)); !ok) return fail(std::move(ok).error());
    while (!stack.empty()) {
        DirectoryStack::Frame& f = stack.top();
        if (f.next == f.entries.size()) {
            if (auto ok = stack.pop(); !ok) return fail(std::move(ok).error());
            continue;
        }
        const std::string name = f.entries[f.next++].name;
        const int dir = f.fd[0].get();
        entry_probe("measure", "listed", stack, name);
        auto taken = take_entry(stack, "measure", name, [&](const struct stat& looked) -> Result<Taken> {
            const mode_t type = looked.st_mode & S_IFMT;
            if (type == S_IFREG || type == S_IFLNK) count(looked);
            if (type != S_IFDIR) return Taken::done;
            auto sub = open_looked(dir, name.c_str(), looked);
            if (!sub) return fail(io_error_at(sub.error(), stack.path_of(0, name)));
            if (!sub->fd.ok()) return Taken::other_type;
            count(sub->st);
            if (auto ok = stack.push(name, std::move(sub->fd)); !ok) return fail(std::move(ok).error());
            return Taken::done;
        });
        if (!taken) return fail(std::move(taken).error());
    }
    return total;
}

// What a capture may not eat into on the target's file system: the blocks reserved for
// root aside, room for the progress and checkpoint writes that follow.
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

// A capture counts what others may use (f_bavail) and keeps a reserve of min(64 MiB, 5 %),
// since it fails before its step changes anything. A restore counts all the space root may
// use (f_bfree) and keeps none: refusing it leaves the runtime as the failed step left it.
Status check_space_for(const fs::path& source, int src, const fs::path& target, SpaceRule rule, std::size_t budget) {
    auto needed = allocated_bytes(source, src, budget);
    if (!needed) return fail(std::move(needed).error());
    const fs::path on = existing_ancestor(target);
    struct statvfs vfs;
    if (::statvfs(on.c_str(), &vfs) != 0) return fail(io_error_at(errno, on));
    const bool capture = rule == SpaceRule::capture;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(capture ? vfs.f_bavail : vfs.f_bfree) * vfs.f_frsize;
    const std::uint64_t size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    const std::uint64_t reserve = capture ? std::min(space_reserve_max, size / 20) : 0;
    if (*needed + reserve <= free_bytes) return {};
    ZQ_GCC_BUG_105651_BEGIN
    std::string text = "Not enough space to copy '" + path_text(source) + "': the tree takes " +
                       std::to_string(*needed) + " bytes and the file system of '" + path_text(on) + "' has " +
                       std::to_string(free_bytes) + " bytes free";
    text += capture ? ", of which " + std::to_string(reserve) + " are kept in reserve." : ".";
    ZQ_GCC_BUG_105651_END
    return fail_message(std::move(text));
}

}  // namespace

Status copy_directory_tree(const fs::path& source, const fs::path& target, SpaceRule rule) {
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src.ok()) return fail(io_error_at(errno, source));
    // Before anything is made: a copy that cannot fit leaves nothing behind.
    const std::size_t budget = first_copies_budget();
    if (auto ok = check_space_for(source, src.get(), target, rule, budget); !ok) return ok;
    if (auto made = create_directory_all(target); !made) return made;
    UniqueFd dst(::open(target.c_str(), dir_flags));
    if (!dst.ok()) return fail(io_error_at(errno, target));
    return copy_tree(source, target, std::move(src), std::move(dst), budget);
}

Status copy_directory_tree(const fs::path& source, const fs::path& target) {
    return copy_directory_tree(source, target, SpaceRule::capture);
}

std::optional<std::size_t> set_first_copies_budget_for_testing(std::optional<std::size_t> budget) {
    return std::exchange(first_copies_budget_override, budget);
}

}  // namespace zq::provisioner
