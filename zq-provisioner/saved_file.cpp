/*
 * Reads and writes back a file as either its bytes or, when a symbolic link stands at the path,
 * the link's own text, never following that link. Reading looks at the path with lstat and refuses
 * directories, FIFOs, sockets and devices with a message built by not_a_file, without opening
 * them. A regular file is opened without following links, its type is checked again on the
 * descriptor, and then it is read to its end. Writing takes one of two routes: bytes go through
 * the shared atomic replace with a temporary beside the path, and a link is made under a fresh
 * hidden name and renamed over the path.
 */
#include "zq-provisioner/saved_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zq-common/atomic_file.hpp"
#include "zq-common/compiler.hpp"
#include "zq-provisioner/detail/tree_walk.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/paths.hpp"

namespace zq::provisioner {

using common::UniqueFd;
using tree::read_link_text;

namespace {

// Picks the phrase for the error text from the S_IFMT bits, tested in this order; any type not
// listed gets the generic phrase.
const char* type_name(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

ProvisionerError not_a_file(const fs::path& path, mode_t mode) {
    ZQ_GCC_BUG_105651_BEGIN
    return ProvisionerError::message("'" + path_text(path) + "' is " + type_name(mode) +
                                     ", not a regular file or a symbolic link.");
    ZQ_GCC_BUG_105651_END
}

}  // namespace

Result<std::optional<SavedFile>> read_saved_file(const fs::path& path) {
    struct stat st;
    // lstat, so a link at the path is described rather than its target; a missing path is no error
    // but an empty optional.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<SavedFile>{};
        return fail_errno(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        // AT_FDCWD: a relative path is resolved from the current directory, as in the lstat above.
        auto text = read_link_text(AT_FDCWD, path.c_str());
        if (!text) return fail(text.error());
        return std::optional<SavedFile>{SavedFile{true, std::move(*text)}};
    }
    if (!S_ISREG(st.st_mode)) return fail(not_a_file(path, st.st_mode));
    // O_NOFOLLOW, O_NONBLOCK and O_NOCTTY: whatever replaced the file since the look is
    // refused below, never followed, waited on or taken as a terminal.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) {
        // The file can vanish between the lstat and the open; that also counts as missing rather
        // than as an error.
        if (errno == ENOENT) return std::optional<SavedFile>{};
        return fail_errno(errno);
    }
    // The type is checked again on the descriptor, because the open may have met something other
    // than the regular file that lstat saw.
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (!S_ISREG(st.st_mode)) return fail(not_a_file(path, st.st_mode));
    std::string bytes;
    // The size only reserves room; reading goes on to end of file, so a file that grew or shrank
    // since the fstat is read as it now is, and EINTR just retries.
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 14];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return std::optional<SavedFile>{SavedFile{false, std::move(bytes)}};
}

Status put_saved_file(const fs::path& path, const SavedFile& saved, mode_t mode) {
    if (!saved.is_link) {
        // The text writer's way: through "{name}.tmp" beside it, made exclusively with its
        // mode before the first byte, synced, then renamed.
        zq::common::AtomicReplace how;
        how.temp = text_temporary_path(path);
        how.mode = mode;
        if (auto r = zq::common::replace_file_atomic(path, saved.content, how); !r) {
            const auto& e = r.error();
            // A failure carrying an operating system code becomes an I/O error with that code; one
            // without becomes invalid input with the writer's text.
            return fail(e.os_code ? ProvisionerError::io(e.os_code) : ProvisionerError::invalid_input(e.text));
        }
        return {};
    }
    // A fresh link beside the path, renamed over it: the path is never missing on the way.
    if (auto made = create_directory_all(common::parent_directory(path).value_or(fs::path())); !made) return made;
    fs::path tmp = path;
    // Temporary names are ".{name}.link-{pid}-{attempt}" in the same directory; a taken name moves
    // on to the next attempt, and after 66 tries (attempts 0 to 65) the EEXIST is returned.
    for (unsigned attempt = 0;; ++attempt) {
        tmp.replace_filename("." + path.filename().native() + ".link-" + std::to_string(::getpid()) + "-" +
                             std::to_string(attempt));
        if (::symlink(saved.content.c_str(), tmp.c_str()) == 0) break;
        if (errno != EEXIST || attempt > 64) return fail_errno(errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink, which may overwrite it, so the rename's error is the one
        // returned; the unlink leaves no stray temporary link beside the path.
        int err = errno;
        ::unlink(tmp.c_str());
        return fail_errno(err);
    }
    return {};
}

}  // namespace zq::provisioner
