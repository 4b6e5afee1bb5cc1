#pragma once
// The copy of a tree with the space rule of its caller.

#include <filesystem>

#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

// What a copy checks before it makes anything: a capture what others may use, less a
// reserve; a restore all that root may use, with no reserve.
enum class SpaceRule { capture, restore };

// `copy_directory_tree` with the given rule; the public one is the capture's.
Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                           SpaceRule rule);

}  // namespace zq::provisioner
