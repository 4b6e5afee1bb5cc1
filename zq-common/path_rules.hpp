#pragma once
// Path rules that std::filesystem words differently ("/", "" and trailing separators).

#include <filesystem>
#include <optional>

namespace zq::common {

// The parent directory by the platform's component rules (trailing separators and "."
// components do not count; a leading "." of a relative path does): none for the root
// directory and the empty path, the empty path for a bare name.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path);

}  // namespace zq::common
