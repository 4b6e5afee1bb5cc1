#pragma once
// The managed Velmar runtime on disk: its environment, the PATH search, the shell quoting
// of the command-line wrapper and the wrapper's text. The step bodies that prepare,
// install and verify the runtime are members of Provisioner (runtime.cpp).

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zq-provisioner/paths.hpp"

namespace zq::provisioner {

// The program names a verification looks for on PATH, in order.
inline constexpr std::array<std::string_view, 3> velmar_program_names = {"velmar-agent", "velmar", "tavo-velmar"};

// `text` as one single-quoted shell word: each ' becomes '"'"'.
std::string shell_single_quote(std::string_view text);

// The first regular file (links followed) among the directories of the daemon's PATH (outer
// loop) joined with `names` (inner loop); none when PATH is unset or nothing matches. An
// empty PATH entry is the working directory. The execute bit is not tested.
std::optional<std::filesystem::path> find_program_on_path(std::span<const std::string_view> names);
// The same search over an explicit PATH value.
std::optional<std::filesystem::path> find_program_in(std::string_view path_value,
                                                     std::span<const std::string_view> names);

// The command-line wrapper: sets the runtime's HOME, VELMAR_HOME, VELMAR_INSTALL_DIR and
// PATH, then execs `binary` with its own arguments.
std::string cli_wrapper_script(const std::filesystem::path& runtime_root, const std::filesystem::path& data_dir,
                               const std::filesystem::path& binary);

}  // namespace zq::provisioner
