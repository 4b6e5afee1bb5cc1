#pragma once
// The engine's tree code: copies and removal of the managed runtime's tree, and the
// restore's swap of a whole tree. Plain POSIX *at calls: nothing here follows a symbolic
// link inside the tree, and no special file (socket, FIFO, device) is ever opened, so a
// FIFO cannot hang a copy. The walks hold a bounded number of descriptors however deep the
// tree goes.

#include <filesystem>
#include <functional>
#include <string_view>

#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

// Copies the directory `source` (followed if it is a link) to `target`, creating `target`
// and its missing parents. Directories and regular files keep their permission bits and
// contents, holes stay holes and the names of one file stay names of one copy, as `cp -a`
// keeps them; symbolic links are copied as links with the same link text; sockets, FIFOs
// and device files are skipped, never opened. An entry that is gone by the time the copy
// comes to it is no longer part of the tree and is skipped; one a live writer replaced,
// by rename or by one of another type (a directory by a link), is copied as it now is, and
// only one that keeps changing its type fails the copy. Names of one file are linked
// from a few kept descriptors; past them, a name is copied as a file of its own, and the
// space check counts it so. Owners, groups and times are not copied. A tree that would
// not fit, beside a reserve of min(64 MiB, 5 %), in the space others may use on the
// target's file system fails before anything is made, with a text naming both figures.
// Otherwise the first error ends the copy, its text naming the path it happened at, and
// what was copied so far stays.
Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes `path` and, when it is a directory, everything below it; links are removed, not
// followed. A missing path, or an entry gone meanwhile, counts as removed. An error's text is
// the system's alone.
Status remove_tree(const std::filesystem::path& path);

// Called with the name of each point a restore of the runtime tree passes ("copy",
// "copied", "synced", "marked", "swapped", "aside"), so tests can stop it there.
using RestoreProbe = std::function<void(std::string_view)>;

// Replaces the tree at `root` with a copy of `backup` so that a stop at any moment leaves
// either the old tree or the whole copy there: the copy is made beside the root, made
// durable with one file-system sync, marked complete, then swapped in with one rename;
// the old tree is removed last.
// The copy is checked against all the space root may use, with no reserve.
Status replace_tree(const std::filesystem::path& backup, const std::filesystem::path& root,
                    const RestoreProbe& probe = {});

// Removes the tree at `root` after moving it aside in one rename, so the root never holds
// half a tree. A missing root counts as removed.
Status remove_tree_aside(const std::filesystem::path& root, const RestoreProbe& probe = {});

// Deals with what an interrupted restore left beside `root`: a copy marked complete is
// swapped in; partial copies and trees moved aside are removed.
Status finish_interrupted_restore(const std::filesystem::path& root);

}  // namespace zq::provisioner
