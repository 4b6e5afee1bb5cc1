#include "zq-provisioner/runtime.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace zq::provisioner {

std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += '\'';
    return out;
}

std::optional<fs::path> find_program_in(std::string_view path_value, std::span<const std::string_view> names) {
    for (std::size_t start = 0;;) {
        std::size_t end = path_value.find(':', start);
        fs::path dir(path_value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        for (std::string_view name : names) {
            fs::path candidate = dir / name;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

std::optional<fs::path> find_program_on_path(std::span<const std::string_view> names) {
    const char* value = std::getenv("PATH");
    if (!value) return std::nullopt;
    return find_program_in(value, names);
}

std::string cli_wrapper_script(const fs::path& runtime_root, const fs::path& data_dir, const fs::path& binary) {
    std::string out = "#!/usr/bin/env bash\nset -euo pipefail\n";
    out += "export HOME=" + shell_single_quote(path_text(runtime_root)) + "\n";
    out += "export VELMAR_HOME=" + shell_single_quote(path_text(data_dir)) + "\n";
    out += "export VELMAR_INSTALL_DIR=" + shell_single_quote(path_text(runtime_root / "velmar-agent")) + "\n";
    out += "export PATH=\"$HOME/.local/bin:$PATH\"\n";
    out += "exec " + shell_single_quote(path_text(binary)) + " \"$@\"\n";
    return out;
}

}  // namespace zq::provisioner
