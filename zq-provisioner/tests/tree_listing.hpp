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

namespace zq::provisioner::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zq-prov-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rest) const { return path_ / rest; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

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
