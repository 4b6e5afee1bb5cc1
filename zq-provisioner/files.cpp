#include "zq-provisioner/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zq-common/text.hpp"
#include "zq-provisioner/nofollow.hpp"
#include "zq-provisioner/paths.hpp"

namespace zq::provisioner {

namespace {

ProvisionerError from_io(const zq::common::IoError& e) {
    return e.os_code ? ProvisionerError::io(e.os_code) : ProvisionerError::invalid_input(e.text);
}

bool is_directory_path(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status create_parent_directories(const fs::path& target) {
    auto parent = parent_directory(target);
    if (!parent || parent->empty()) return {};
    return create_directory_all(*parent);
}

}  // namespace

Status create_directory_all(const fs::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        if (auto parent = parent_directory(dir); parent && !parent->empty()) {
            if (auto st = create_directory_all(*parent); !st) return st;
            if (::mkdir(dir.c_str(), 0777) == 0) return {};
            err = errno;
        }
    }
    // Also covers a directory made by someone else in between.
    if (is_directory_path(dir)) return {};
    return fail_errno(err);
}

Status set_permission_bits(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return fail_errno(errno);
    return {};
}

Status set_executable_permissions(const fs::path& path) { return set_permission_bits(path, 0755); }
Status set_service_unit_permissions(const fs::path& path) { return set_permission_bits(path, 0644); }

bool is_regular_file_path(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status ensure_directory_with_mode(const fs::path& dir, mode_t dir_mode) {
    // mkdir's own errors for whatever stands in the way.
    if (auto made = create_directory_all(dir); !made) return made;
    auto parent = parent_directory(dir);
    if (!parent) return set_permission_bits(dir, dir_mode);  // "/" or "": nothing above to walk from
    // The directory's own name is never followed: a link there is refused, not chmodded.
    return ensure_directory_below(*parent, dir, dir_mode);
}

Status write_file_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
    if (auto r = zq::common::write_file_with_mode(path, bytes, mode); !r) return fail(from_io(r.error()));
    return {};
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
    std::string name = path.filename().native();
    std::size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    fs::path out = path;
    out.replace_filename(stem + "." + std::string(extension));
    return out;
}

fs::path text_temporary_path(const fs::path& target) {
    std::string name = target.filename().native();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return with_extension(target, "tmp");
    // The extension is kept, in its lossy form, and ".tmp" follows it.
    return with_extension(target, zq::text::lossy_utf8(std::string_view(name).substr(dot + 1)) + ".tmp");
}

Status save_json_value(const fs::path& target, const zq::json::Value& value) {
    if (auto parent = parent_directory(target); parent && !parent->empty()) {
        if (auto st = ensure_directory_with_mode(*parent); !st) return st;
    }
    std::string text = zq::json::dump_pretty(value);
    fs::path tmp = with_extension(target, "json.tmp");
    if (auto st = write_file_with_mode(tmp, text, 0640); !st) return st;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_errno(errno);
    return {};
}

Status write_text_file_atomically(const fs::path& target, std::string_view text, PermissionFn permissions) {
    if (auto st = create_parent_directories(target); !st) return st;
    fs::path tmp = text_temporary_path(target);
    // Private while it is written; `permissions` then gives the final mode.
    if (auto st = write_file_with_mode(tmp, text, 0600); !st) return st;
    if (auto st = permissions(tmp); !st) return st;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_errno(errno);
    return {};
}

Result<std::string> read_text_file(const fs::path& path) {
    auto text = zq::common::read_file_utf8(path);
    if (!text) return fail(from_io(text.error()));
    return std::move(text).value();
}

}  // namespace zq::provisioner
