/*
 * Opens and creates paths below an anchor directory one name at a time with fstatat and openat. A
 * symbolic link anywhere below the anchor is reported or refused instead of followed, while the
 * anchor's own path is opened normally. components_below splits the target into the names to walk.
 * open_no_follow gives back a descriptor for the target, or the kind and place of the first entry
 * that stopped the walk. open_directory_below creates what is missing, can fsync new entries, and
 * sets owner and mode on the last directory. within and strictly_below only compare path text.
 */
#include "zq-provisioner/detail/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zq-provisioner/files.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-common/compiler.hpp"

namespace zq::provisioner {

namespace {

using Kind = NoFollowEntry::Kind;

// The components of `target` after `anchor` ("." and empty ones dropped), empty for the
// anchor itself; none when `target` does not lie below `anchor` or steps up with "..".
std::optional<std::vector<std::string>> components_below(const fs::path& anchor, const fs::path& target) {
    // Anchor components must match the target's in order, with empty and "." ones skipped on both
    // sides. For example, anchor "/r/./x" and target "/r/x/a/b/" give {"a", "b"}.
    auto a = anchor.begin();
    auto t = target.begin();
    for (; a != anchor.end(); ++a) {
        if (a->empty() || *a == ".") continue;
        while (t != target.end() && (t->empty() || *t == ".")) ++t;
        if (t == target.end() || *t != *a) return std::nullopt;
        ++t;
    }
    std::vector<std::string> out;
    for (; t != target.end(); ++t) {
        if (t->empty() || *t == ".") continue;
        // A ".." after the anchor refuses the whole path, even where it would land back below the
        // anchor, as in "a/../b".
        if (*t == "..") return std::nullopt;
        out.push_back(t->native());
    }
    return out;
}

UniqueFd open_anchor(const fs::path& anchor) {
    // An empty anchor means the current directory. O_DIRECTORY makes a non-directory fail with
    // ENOTDIR.
    return UniqueFd(::open(anchor.empty() ? "." : anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Kind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return Kind::directory;
    if (S_ISREG(mode)) return Kind::regular;
    if (S_ISLNK(mode)) return Kind::link;
    return Kind::other;
}

// O_NOFOLLOW turns a link at the opened name into ELOOP. O_NONBLOCK keeps a FIFO or device from
// blocking the open.
constexpr int entry_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

// Uses the same prefix match as components_below, but only text is compared. root itself counts as
// within.
bool within(const fs::path& root, const fs::path& path) {
    auto a = root.begin();
    auto t = path.begin();
    auto skip = [](const fs::path& c) { return c.empty() || c == "."; };
    for (; a != root.end(); ++a) {
        if (skip(*a)) continue;
        while (t != path.end() && skip(*t)) ++t;
        if (t == path.end() || *t != *a) return false;
        ++t;
    }
    for (; t != path.end(); ++t) {
        if (*t == "..") return false;
    }
    return true;
}

// False for root itself. For example, root "/r" gives false for "/r/" and true for "/r/a".
bool strictly_below(const fs::path& root, const fs::path& path) {
    auto names = components_below(root, path);
    return names && !names->empty();
}

std::string symbolic_link_refused(const fs::path& path) {
    ZQ_GCC_BUG_105651_BEGIN
    return "'" + path_text(path) + "' is a symbolic link; links below the managed runtime are not followed, so it "
           "was left untouched.";
    ZQ_GCC_BUG_105651_END
}

// Fails only for a target outside the anchor or an unexpected errno. A missing entry is not an
// error: the result then has no descriptor, and `at` names the first missing path.
Result<NoFollowEntry> open_no_follow(const fs::path& anchor, const fs::path& target) {
    auto names = components_below(anchor, target);
    if (!names) return fail(ProvisionerError::invalid_input("path is not below its anchor"));
    NoFollowEntry entry;
    UniqueFd dir = open_anchor(anchor);
    if (!dir.ok()) {
        if (errno != ENOENT && errno != ENOTDIR) return fail_errno(errno);
        // A file where the anchor should be: that file itself, or nothing below it.
        if (errno == ENOTDIR && names->empty()) entry.kind = Kind::other;
        return entry;
    }
    // For an empty name list the target is the anchor, and the anchor's descriptor is returned.
    if (names->empty()) entry.kind = Kind::directory;
    fs::path walked = anchor;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const char* name = (*names)[i].c_str();
        bool last = i + 1 == names->size();
        walked /= (*names)[i];
        // Left pointing at the deepest path examined, so an early return names the entry that
        // stopped the walk. It is cleared only on full success.
        entry.at = walked;
        struct stat st;
        if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return entry;
            return fail_errno(errno);
        }
        Kind kind = kind_of(st.st_mode);
        // A regular file with names still below it is reported as other. For example, "a/f/b" with
        // f a regular file gives kind other at "a/f".
        if (kind == Kind::link || kind == Kind::other || (!last && kind != Kind::directory)) {
            entry.kind = kind == Kind::regular ? Kind::other : kind;
            return entry;
        }
        // The open checks again: a link swapped in since fstatat gives ELOOP, and a swapped-in
        // non-directory gives ENOTDIR.
        UniqueFd next(::openat(dir.get(), name, entry_flags | (kind == Kind::directory ? O_DIRECTORY : 0)));
        if (!next.ok()) {
            // Replaced between the look and the open.
            if (errno == ELOOP) entry.kind = Kind::link;
            else if (errno == ENOTDIR) entry.kind = Kind::other;
            else if (errno != ENOENT) return fail_errno(errno);
            return entry;
        }
        if (::fstat(next.get(), &st) != 0) return fail_errno(errno);
        // A kind that differs from what fstatat saw means the entry changed between the look and
        // the open.
        if (kind_of(st.st_mode) != kind) {
            entry.kind = Kind::other;
            return entry;
        }
        // Moving closes the parent, so at most two descriptors are open at a time.
        dir = std::move(next);
        if (last) entry.kind = kind;
    }
    entry.fd = std::move(dir);
    entry.at.clear();
    return entry;
}

Result<UniqueFd> open_directory_below(const fs::path& anchor, const fs::path& dir, mode_t dir_mode,
                                      std::optional<std::pair<uid_t, gid_t>> owner, bool sync_created) {
    auto names = components_below(anchor, dir);
    if (!names) return fail(ProvisionerError::invalid_input("path is not below its anchor"));
    std::vector<fs::path> made;
    // The anchor's own path is created with ordinary, link-following calls. Only the part below it
    // is walked without following links.
    if (auto ok = create_directory_all(anchor, &made); !ok) return fail(std::move(ok).error());
    if (sync_created) {
        // Deepest first: each new directory's entry lives in its parent.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            // A path with no parent opens ".". EINVAL from fsync is ignored here and below.
            UniqueFd parent = open_anchor(common::parent_directory(*it).value_or(fs::path()));
            if (!parent.ok() || (::fsync(parent.get()) != 0 && errno != EINVAL)) return fail_errno(errno);
        }
    }
    UniqueFd cur = open_anchor(anchor);
    if (!cur.ok()) return fail_errno(errno);
    fs::path walked = anchor;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const char* name = (*names)[i].c_str();
        bool last = i + 1 == names->size();
        walked /= (*names)[i];
        // EEXIST is accepted, so existing directories are reused. The 0777 is reduced by the
        // umask, and only the last directory's mode is set afterwards.
        bool created = ::mkdirat(cur.get(), name, 0777) == 0;
        if (!created && errno != EEXIST) return fail_errno(errno);
        struct stat st;
        if (::fstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
        if (S_ISLNK(st.st_mode)) return fail_message(symbolic_link_refused(walked));
        // What mkdir of the whole path would have said.
        if (!S_ISDIR(st.st_mode)) return fail_errno(last ? EEXIST : ENOTDIR);
        if (created && sync_created && ::fsync(cur.get()) != 0 && errno != EINVAL) return fail_errno(errno);
        UniqueFd next(::openat(cur.get(), name, entry_flags | O_DIRECTORY));
        if (!next.ok()) {
            if (errno == ELOOP) return fail_message(symbolic_link_refused(walked));
            return fail_errno(errno);
        }
        cur = std::move(next);
    }
    // Owner and mode are applied to the final directory only.
    if (owner && ::fchown(cur.get(), owner->first, owner->second) != 0) return fail_errno(errno);
    if (::fchmod(cur.get(), dir_mode) != 0) return fail_errno(errno);
    return cur;
}

// Creates and checks exactly as open_directory_below does, then closes the descriptor.
Status ensure_directory_below(const fs::path& anchor, const fs::path& dir, mode_t dir_mode,
                              std::optional<std::pair<uid_t, gid_t>> owner) {
    auto opened = open_directory_below(anchor, dir, dir_mode, owner);
    if (!opened) return fail(std::move(opened).error());
    return {};
}

}  // namespace zq::provisioner
