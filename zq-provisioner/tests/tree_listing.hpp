#pragma once
// Test helpers: a temporary directory, small file makers and a recursive listing of a
// tree (paths, types, modes, contents and link targets) to compare trees exactly.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/test_files.hpp"

namespace zq::provisioner::testing {

namespace fs = std::filesystem;

using zq::testing::mode_of;
using zq::testing::read_file;
using zq::testing::TempDir;
using zq::testing::write_file;

// One line per entry below `root`, sorted by path: "path type mode detail", where detail
// is the content of a file and the link text of a link.
inline std::map<std::string, std::string> list_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    auto describe = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::ostringstream line;
        line << std::oct << (st.st_mode & 07777) << ' ';
        if (S_ISDIR(st.st_mode)) line << "dir";
        else if (S_ISLNK(st.st_mode)) line << "link -> " << fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode)) line << "file " << read_file(p);
        else line << "special";
        return line.str();
    };
    out["."] = describe(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        out[fs::relative(it->path(), root).string()] = describe(it->path());
    }
    return out;
}

}  // namespace zq::provisioner::testing
