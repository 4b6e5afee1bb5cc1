#pragma once
// The local API's JSON files: reading one as an optional record, writing one atomically,
// and the texts of their failures.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "zq-common/atomic_file.hpp"
#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"
#include "zq-local-api/http/http.hpp"

namespace zq::api {

class ApiStorageError {
public:
    ApiStorageError() : detail_(common::IoError{}) {}
    static ApiStorageError io(common::IoError e) { return ApiStorageError(std::move(e)); }
    static ApiStorageError json(json::Error e) { return ApiStorageError(std::move(e)); }

    bool is_io() const { return std::holds_alternative<common::IoError>(detail_); }
    bool is_json() const { return !is_io(); }
    const common::IoError& io_error() const { return std::get<common::IoError>(detail_); }
    const json::Error& json_error() const { return std::get<json::Error>(detail_); }

    // The inner error's own text.
    std::string to_string() const;
    // The diagnostic form for logs: Io(Os { code: 13, kind: PermissionDenied, message:
    // "Permission denied" }) or Json(Error("missing field `state`", line: 1, column: 2)).
    std::string debug_string() const;

private:
    explicit ApiStorageError(std::variant<common::IoError, json::Error> d) : detail_(std::move(d)) {}
    std::variant<common::IoError, json::Error> detail_;
};

// 500 with the inner error's own text.
ApiError to_api_error(const ApiStorageError& error);

// "failed to update {path}: {}" for I/O, "failed to serialize {path}: {}" for JSON.
std::string storage_error_for_path(const std::filesystem::path& path, const ApiStorageError& error);

// Reads a whole file as text; its metadata unreadable (absent or otherwise) is none.
Expected<std::optional<std::string>, ApiStorageError> load_text(const std::filesystem::path& path);

template <class T>
Expected<std::optional<T>, ApiStorageError> load_json(const std::filesystem::path& path) {
    auto text = load_text(path);
    if (!text) return unexpected(std::move(text).error());
    if (!*text) return std::optional<T>{};
    auto record = json::read_document<T>(**text);
    if (!record) return unexpected(ApiStorageError::json(std::move(record).error()));
    return std::optional<T>(std::move(*record));
}

// Pretty JSON through the "json.tmp" sibling and a rename; parents created.
Expected<void, ApiStorageError> save_text(const std::filesystem::path& path, std::string_view text, mode_t mode);

template <class T>
Expected<void, ApiStorageError> save_json(const std::filesystem::path& path, const T& record, mode_t mode = 0640) {
    return save_text(path, json::write_pretty(record), mode);
}

}  // namespace zq::api
