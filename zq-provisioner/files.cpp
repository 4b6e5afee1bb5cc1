/*
 * Implements the file writers over the common atomic-file helpers. from_io turns every IoError
 * into a ProvisionerError, and create_directory_all builds missing parents by a recursive mkdir
 * that accepts a directory already there. A target strictly below a no-follow root goes to
 * replace_file_below, which reaches its parent through open_directory_below; remove_file_below
 * reaches its parent through open_no_follow. Temporary names come from with_extension, so a
 * temporary file sits beside its target and the rename stays in one directory.
 */
#include "zq-provisioner/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zq-common/text.hpp"
#include "zq-provisioner/detail/nofollow.hpp"
#include "zq-provisioner/paths.hpp"

namespace zq::provisioner {

namespace {

// An IoError without an OS code carries only a text, such as the one from
// write_text_file_atomically's prepare hook.
ProvisionerError from_io(const zq::common::IoError& e) {
    return e.os_code ? ProvisionerError::io(e.os_code) : ProvisionerError::invalid_input(e.text);
}

// stat follows links, so a link to a directory counts as a directory.
bool is_directory_path(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A bare file name has no parent component, and nothing is made for it.
Status create_parent_directories(const fs::path& target, std::vector<fs::path>* made) {
    auto parent = common::parent_directory(target);
    if (!parent || parent->empty()) return {};
    return create_directory_all(*parent, made);
}

Status replace_file(const fs::path& target, std::string_view bytes, zq::common::AtomicReplace how) {
    // The callers have already made the parents and recorded them in how.created_dirs, so the
    // helper is told not to create any.
    how.create_parents = false;
    if (auto r = zq::common::replace_file_atomic(target, bytes, how); !r) return fail(from_io(r.error()));
    return {};
}

}  // namespace

// mkdir comes first, and the walk climbs only on ENOENT. For /a/b/c with only /a present, c fails
// with ENOENT, the recursion makes /a/b and records it, then c is made and recorded after it. This
// keeps `made` shallowest first.
Status create_directory_all(const fs::path& dir, std::vector<fs::path>* made) {
    if (dir.empty()) return {};
    auto created = [&]() -> Status {
        if (made) made->push_back(dir);
        return {};
    };
    if (::mkdir(dir.c_str(), 0777) == 0) return created();
    int err = errno;
    // A path whose parent is empty or absent keeps its ENOENT.
    if (err == ENOENT) {
        if (auto parent = common::parent_directory(dir); parent && !parent->empty()) {
            if (auto st = create_directory_all(*parent, made); !st) return st;
            if (::mkdir(dir.c_str(), 0777) == 0) return created();
            err = errno;
        }
    }
    // Also covers a directory made by someone else in between.
    if (is_directory_path(dir)) return {};
    // err is the last mkdir's errno, e.g. EEXIST for a file in the way.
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

Status ensure_directory_with_mode(const fs::path& dir, mode_t dir_mode, std::vector<fs::path>* made) {
    // mkdir's own errors for whatever stands in the way.
    if (auto st = create_directory_all(dir, made); !st) return st;
    // The bits are set whether the directory is new or was already there, and chmod applies no
    // umask.
    return set_permission_bits(dir, dir_mode);
}

Status write_file_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
    if (auto r = zq::common::write_file_with_mode(path, bytes, mode); !r) return fail(from_io(r.error()));
    return {};
}

// Only the last extension is replaced, and a leading dot starts no extension: with "tmp",
// "a.b.conf" gives "a.b.tmp" and ".env" gives ".env.tmp".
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
    // "wrapper" gives "wrapper.tmp", "unit.service" gives "unit.service.tmp".
    if (dot == std::string::npos || dot == 0) return with_extension(target, "tmp");
    // The extension is kept, in its lossy form, and ".tmp" follows it.
    return with_extension(target, zq::text::lossy_utf8(std::string_view(name).substr(dot + 1)) + ".tmp");
}

Status replace_file_in_private_dir(const fs::path& target, std::string_view bytes, std::string_view temp_extension,
                                   mode_t mode, const fs::path& no_follow_root) {
    // With an empty root, and for the root itself, the target is written by its path.
    if (!no_follow_root.empty() && strictly_below(no_follow_root, target)) {
        return replace_file_below(no_follow_root, target, bytes, temp_extension, mode);
    }
    zq::common::AtomicReplace how;
    if (auto parent = common::parent_directory(target); parent && !parent->empty()) {
        // The parent's mode becomes 0750 even when it already existed.
        if (auto st = ensure_directory_with_mode(*parent, 0750, &how.created_dirs); !st) return st;
    }
    how.temp = with_extension(target, temp_extension);
    how.mode = mode;
    return replace_file(target, bytes, std::move(how));
}

Status replace_file_below(const fs::path& anchor, const fs::path& target, std::string_view bytes,
                          std::string_view temp_extension, mode_t mode) {
    auto parent = common::parent_directory(target);
    // A parent outside the anchor is refused before any directory is opened or made.
    if (!parent || !within(anchor, *parent)) return fail(ProvisionerError::invalid_input("path is not below its anchor"));
    auto dir = open_directory_below(anchor, *parent, 0750, std::nullopt, /*sync_created=*/true);
    if (!dir) return fail(std::move(dir).error());
    zq::common::AtomicReplace how;
    // The temporary file is named relative to the walked descriptor, not by its path.
    how.temp = with_extension(target, temp_extension).filename();
    how.mode = mode;
    if (auto r = zq::common::replace_file_atomic_at(dir->get(), target.filename().native(), bytes, how); !r) {
        return fail(from_io(r.error()));
    }
    return {};
}

Status remove_file_below(const fs::path& anchor, const fs::path& target) {
    auto parent = common::parent_directory(target);
    if (!parent || !within(anchor, *parent)) return fail(ProvisionerError::invalid_input("path is not below its anchor"));
    // Nothing is created here: a missing parent means there is nothing to remove.
    auto dir = open_no_follow(anchor, *parent);
    if (!dir) return fail(std::move(dir).error());
    switch (dir->kind) {
        case NoFollowEntry::Kind::directory: break;
        case NoFollowEntry::Kind::missing: return {};
        case NoFollowEntry::Kind::link: return fail_message(symbolic_link_refused(dir->at));
        // A regular or other file where the parent directory should be fails as ENOTDIR.
        default: return fail_errno(ENOTDIR);
    }
    if (auto r = zq::common::remove_file_at(dir->fd.get(), target.filename().native()); !r) {
        return fail(from_io(r.error()));
    }
    return {};
}

Status save_json_value(const fs::path& target, const zq::json::Value& value, const fs::path& no_follow_root) {
    // "json.tmp" replaces the extension, so "state.json" is written through "state.json.tmp".
    return replace_file_in_private_dir(target, zq::json::dump_pretty(value), "json.tmp", 0640, no_follow_root);
}

Status write_text_file_atomically(const fs::path& target, std::string_view text, PermissionFn permissions) {
    zq::common::AtomicReplace how;
    if (auto st = create_parent_directories(target, &how.created_dirs); !st) return st;
    const fs::path temp = text_temporary_path(target);
    how.temp = temp;
    // Private until `permissions` gives the final mode, before the first byte.
    how.mode = 0600;
    // Stays a success unless the hook ran and `permissions` failed.
    Status applied;
    // The hook works by path on the temporary file. A failure leaves as a text-only IoError, which
    // from_io makes an invalid-input error.
    how.prepare = [&](int) -> zq::common::IoResult {
        applied = permissions(temp);
        if (applied) return {};
        return zq::unexpected(zq::common::IoError{0, applied.error().display()});
    };
    Status written = replace_file(target, text, std::move(how));
    // The permission error comes first, because the write's failure then carries only its display
    // text.
    if (!applied) return applied;
    return written;
}

Result<std::string> read_text_file(const fs::path& path) {
    auto text = zq::common::read_file_utf8(path);
    if (!text) return fail(from_io(text.error()));
    return std::move(text).value();
}

}  // namespace zq::provisioner
