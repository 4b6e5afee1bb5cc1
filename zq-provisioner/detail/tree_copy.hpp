#pragma once
// The copy of a tree with the space rule of its caller.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

// What a copy checks before it makes anything: a capture what others may use, less a
// reserve; a restore all that root may use, with no reserve.
enum class SpaceRule { capture, restore };

// `copy_directory_tree` with the given rule; the public one is the capture's.
Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                           SpaceRule rule);

// Tests only: how many first copies of files with several names a copy keeps open to link
// their other names to (none: the limit's share). Returns the previous setting.
std::optional<std::size_t> set_first_copies_budget_for_testing(std::optional<std::size_t> budget);

}  // namespace zq::provisioner
