#pragma once
// Whole-file reads and the atomic replacement of a file through a temporary sibling.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/expected.hpp"

namespace zq::common {

// An I/O failure. `text` is what users see: the OS's text with its errno
// ("No such file or directory (os error 2)"), or a fixed text for faults the OS did not
// report (`os_code` is then 0).
struct IoError {
    int os_code = 0;
    std::string text;

    static IoError from_errno(int err);
    const std::string& to_string() const { return text; }
};

using IoResult = Expected<void, IoError>;

// The temporary sibling of `target`: its extension replaced by "json.tmp", or
// ".json.tmp" appended when the name has none ("x.json" -> "x.json.tmp",
// "noext" -> "noext.json.tmp", ".hidden" -> ".hidden.json.tmp"). A path without a file
// name ("", "/", "dir/", "..") is returned unchanged, so writing it fails.
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Creates the parent directory of `target` and its missing ancestors (0777 before the
// umask). A path without a parent ("x.json", "/") needs nothing. When `made` is given, the
// directories this call created are appended to it, shallowest first.
IoResult create_parent_dirs(const std::filesystem::path& target, std::vector<std::filesystem::path>* made = nullptr);

// Creates or truncates `path` with `mode` set before the first byte is written, so a
// secret is never readable by others, not even briefly. Only a regular file is written:
// a link, FIFO or device at `path` is refused without being opened through.
IoResult write_file_with_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// How one file is replaced. The temporary file must sit in the target's directory.
struct AtomicReplace {
    std::filesystem::path temp;
    mode_t mode = 0640;                // set before the first byte is written
    std::optional<FileOwner> owner;    // given to the temporary file before the mode
    bool create_parents = true;        // 0777 before the umask, as `create_parent_dirs`
    bool remove_temp_on_failure = false;
    // Directories created beforehand for this write (as `create_parent_dirs` reports them);
    // they are synced with the ones this call creates.
    std::vector<std::filesystem::path> created_dirs;
    // Runs on the new, still empty temporary file before its first byte; a failure ends
    // the write with it.
    std::function<IoResult(int fd)> prepare;
};

// The one durable replacement of a file: a stale temporary file of any kind other than a
// directory is removed, the temporary file is created exclusively (never through a link,
// so nothing at its name can make the write block or land elsewhere) with its final mode,
// written, synced, renamed over the target, and the directory is synced; directories
// created on the way are synced up to the first one that already existed. Any failure,
// a failed sync included, is the write's failure; before the rename the target is
// untouched.
IoResult replace_file_atomic(const std::filesystem::path& target, std::string_view bytes, const AtomicReplace& how);

// The same replacement inside a directory the caller has already opened, for directories
// that must not be reopened by their path (below the managed runtime, where a component
// may turn into a link meanwhile): `name` and `how.temp` are bare names in `dir_fd`, and the
// temporary file, the rename and the directory sync all act on that descriptor.
// `create_parents` and `created_dirs` do not apply; the caller made the directory.
IoResult replace_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, const AtomicReplace& how);

// Removes `name` from the directory `dir_fd` (a link is removed itself, never followed) and
// syncs the directory. A missing name counts as removed.
IoResult remove_file_at(int dir_fd, const std::string& name);

// `replace_file_atomic` through the temporary file from `json_temp_path`, with parents
// created. A failure after the temporary file was created leaves it behind; the target is
// then unchanged.
IoResult write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Writes `bytes` over the file at `target` in place: it is created (0666 before the umask)
// or truncated, never exclusively and without a temporary file, so an existing file keeps
// its inode, mode and owner. Then the file and its directory are synced, and the parents
// of `created_dirs` (as `create_parent_dirs` reports them), deepest first. A failure after
// the open leaves the file as far as it got.
IoResult write_file_in_place(const std::filesystem::path& target, std::string_view bytes,
                             const std::vector<std::filesystem::path>& created_dirs = {});

// The file-system calls of the writer, so a test can watch their order and make one fail.
// The daemon always runs with `system_file_calls`.
struct FileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirfd, const char* name, int flags, mode_t mode);
    int (*unlinkat)(int dirfd, const char* name, int flags);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t uid, gid_t gid);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*renameat)(int olddirfd, const char* oldname, int newdirfd, const char* newname);
    int (*close)(int fd);
};

const FileCalls& system_file_calls();

// Tests only: the calls the writer uses from now on; returns the previous table.
const FileCalls* set_file_calls_for_testing(const FileCalls* calls);

// The whole file as text; a read failure or invalid UTF-8 is an error.
Expected<std::string, IoError> read_file_utf8(const std::filesystem::path& path);

// Whether the path's metadata can be read (following links). Callers treat a file that
// fails this, for whatever reason, as absent.
bool metadata_readable(const std::filesystem::path& path);

}  // namespace zq::common
