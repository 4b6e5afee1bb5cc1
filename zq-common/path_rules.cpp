/*
 * Splits a path on '/' into its non-empty components and rejoins all but the last, keeping a
 * leading '/' when the path is rooted.
 */
#include "zq-common/path_rules.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zq::common {

std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path) {
    const std::string& s = path.native();
    const bool rooted = !s.empty() && s.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest(s);
    bool first = true;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // Empty parts from doubled or trailing slashes are skipped, and so is '.', except a
        // leading '.' of a relative path: "./x" gives ".", "/a" gives "/".
        if (!part.empty() && (part != "." || (first && !rooted))) parts.push_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) return std::nullopt;
    std::string parent = rooted ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) parent += '/';
        parent += parts[i];
    }
    return std::filesystem::path(parent);
}

}  // namespace zq::common
