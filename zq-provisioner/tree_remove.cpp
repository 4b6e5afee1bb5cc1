#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "zq-provisioner/detail/tree_walk.hpp"
#include "zq-provisioner/tree.hpp"

namespace zq::provisioner {
namespace {

using namespace tree;

// Empties the open directory `root`: each directory's listing is taken whole before its
// entries go (unlinking while reading may make readdir skip some), then each directory is
// removed from its parent once it is empty. An entry gone by the time the walk comes to it
// is no longer there to remove. Errors carry the system's text alone: the callers put the
// path of the removal in front.
Status remove_contents(const fs::path& path, UniqueFd root) {
    DirectoryStack stack({path, {}}, 1, false);
    if (auto ok = stack.push_root(std::move(root)); !ok) return ok;
    while (!stack.empty()) {
        DirectoryStack::Frame& f = stack.top();
        if (f.next == f.entries.size()) {
            std::string name = f.name;
            if (auto ok = stack.pop(); !ok) return ok;
            if (stack.empty()) break;
            if (::unlinkat(stack.top().fd[0].get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                return fail_errno(errno);
            }
            continue;
        }
        const Listed& e = f.entries[f.next++];
        const int dir = f.fd[0].get();
        entry_probe("removal", "listed", stack, e.name);
        mode_t type = e.type;
        if (type == 0) {
            auto looked = look_at(dir, e.name.c_str());
            if (!looked) return fail_errno(looked.error());
            if (!*looked) continue;
            type = (*looked)->st_mode & S_IFMT;
        }
        entry_probe("removal", "looked", stack, e.name);
        if (type == S_IFDIR) {
            UniqueFd sub(::openat(dir, e.name.c_str(), dir_flags));
            if (!sub.ok()) {
                if (errno == ENOENT) continue;
                return fail_errno(errno);
            }
            if (auto ok = stack.push(e.name, std::move(sub)); !ok) return ok;
            continue;
        }
        if (::unlinkat(dir, e.name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno(errno);
    }
    return {};
}

}  // namespace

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

}  // namespace zq::provisioner
