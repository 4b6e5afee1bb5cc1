#pragma once
// The error of every provisioner operation: an operating-system I/O error, a JSON
// reading or writing error, or a ready message.

#include <cerrno>
#include <string>
#include <system_error>

#include "zq-common/expected.hpp"

namespace zq::provisioner {

struct ProvisionerError {
    enum class Kind { io, json, message };

    Kind kind = Kind::message;
    // The system's message (io), the reader's or writer's message (json), or the text.
    std::string detail;
    // The errno of an io error; 0 for an io error made from a text (invalid input).
    int os_errno = 0;

    static ProvisionerError io(int err);
    static ProvisionerError io(const std::error_code& ec);
    // An I/O error of the invalid-input kind, e.g. "path contains NUL".
    static ProvisionerError invalid_input(std::string text);
    static ProvisionerError json_error(std::string text);
    static ProvisionerError message(std::string text);

    bool is_io() const { return kind == Kind::io; }
    bool is_not_found() const { return kind == Kind::io && os_errno == ENOENT; }

    // "I/O error: {}", "JSON error: {}", or the message itself.
    std::string display() const;
};

template <class T>
using Result = zq::Expected<T, ProvisionerError>;
using Status = Result<void>;

inline zq::Unexpected<ProvisionerError> fail(ProvisionerError e) { return {std::move(e)}; }
inline zq::Unexpected<ProvisionerError> fail_errno(int err) { return {ProvisionerError::io(err)}; }
inline zq::Unexpected<ProvisionerError> fail_message(std::string text) {
    return {ProvisionerError::message(std::move(text))};
}

}  // namespace zq::provisioner
