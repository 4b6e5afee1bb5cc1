#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zq-provisioner/detail/tree_copy.hpp"
#include "zq-provisioner/detail/tree_walk.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/tree.hpp"

namespace zq::provisioner {

using tree::dir_flags;
using tree::UniqueFd;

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
        std::vector<tree::Listed> listed;
        if (auto ok = tree::list_directory(parent.get(), listed); !ok) return ok;
        const std::string prefix = s.prefix();
        for (auto& entry : listed) {
            if (entry.name.starts_with(prefix)) names.push_back(std::move(entry.name));
        }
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
    // All that root may use and no reserve: a refused restore would leave the runtime as
    // the failed step left it.
    if (auto ok = copy_directory_tree(backup, staging, SpaceRule::restore); !ok) return ok;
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
