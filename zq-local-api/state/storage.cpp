/*
 * Turns an ApiStorageError into text, and wraps the common file helpers so that their failures
 * come back as that error. to_string gives the inner error's own text, and debug_string builds a
 * structured log form from the helpers in the anonymous namespace. storage_error_for_path puts the
 * path in front of the text. load_text and save_text are the non-template halves that load_json
 * and save_json call.
 */
#include "zq-local-api/state/storage.hpp"

#include <cerrno>
#include <cstring>

namespace zq::api {
namespace {

// The names of the I/O error kinds that the logs show, by errno.
std::string_view kind_name(int code) {
    // Codes not listed fall through to Uncategorized. EACCES and EPERM share PermissionDenied, and
    // ENAMETOOLONG is named InvalidFilename.
    switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
    }
}

// Wraps the text in double quotes and escapes only a double quote, a backslash and a newline;
// other control bytes are copied unchanged. For example, the input a"b becomes "a\"b".
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string ApiStorageError::to_string() const {
    return is_io() ? io_error().to_string() : json_error().to_string();
}

std::string ApiStorageError::debug_string() const {
    if (is_io()) {
        const auto& e = io_error();
        // An os_code of 0 means no errno was recorded, so the stored text is shown and the kind is
        // fixed as InvalidData. Otherwise the message comes from strerror, not from the stored
        // text.
        if (e.os_code == 0) return "Io(Error { kind: InvalidData, message: " + debug_quoted(e.text) + " })";
        return "Io(Os { code: " + std::to_string(e.os_code) + ", kind: " + std::string(kind_name(e.os_code)) +
               ", message: " + debug_quoted(std::strerror(e.os_code)) + " })";
    }
    const auto& e = json_error();
    // The path prefix is added only when the path is non-empty: path state with message missing
    // field gives state: missing field.
    std::string message = e.path.empty() ? e.message : e.path + ": " + e.message;
    return "Json(Error(" + debug_quoted(message) + ", line: " + std::to_string(e.line) +
           ", column: " + std::to_string(e.column) + "))";
}

ApiError to_api_error(const ApiStorageError& error) { return ApiError::internal(error.to_string()); }

std::string storage_error_for_path(const std::filesystem::path& path, const ApiStorageError& error) {
    // An I/O error reads as failed to update and a JSON error as failed to serialize, followed by
    // the path and the inner text.
    return (error.is_io() ? "failed to update " : "failed to serialize ") + path.string() + ": " + error.to_string();
}

Expected<std::optional<std::string>, ApiStorageError> load_text(const std::filesystem::path& path) {
    // Metadata that cannot be read gives an empty optional rather than an error, whether or not
    // the file exists. Only a failed read after that point is reported as an error.
    if (!common::metadata_readable(path)) return std::optional<std::string>{};
    auto text = common::read_file_utf8(path);
    if (!text) return unexpected(ApiStorageError::io(std::move(text).error()));
    return std::optional<std::string>(std::move(*text));
}

Expected<void, ApiStorageError> save_text(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    if (auto r = common::write_file_atomic(path, text, mode); !r) return unexpected(ApiStorageError::io(r.error()));
    return {};
}

}  // namespace zq::api
