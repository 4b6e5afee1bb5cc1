/*
 * Builds the ProvisionerError values and their display text. An invalid-input error is of the io
 * kind with errno 0, so is_io holds for it and is_not_found never does.
 */
#include "zq-provisioner/error.hpp"

#include "zq-common/text.hpp"

namespace zq::provisioner {

ProvisionerError ProvisionerError::io(int err) {
    return {Kind::io, zq::text::os_error_text(err), err};
}

// Only the code's value is kept and read as an errno; its category is dropped.
ProvisionerError ProvisionerError::io(const std::error_code& ec) {
    return io(ec.value());
}

ProvisionerError ProvisionerError::invalid_input(std::string text) {
    return {Kind::io, std::move(text), 0};
}

ProvisionerError ProvisionerError::json_error(std::string text) {
    return {Kind::json, std::move(text), 0};
}

ProvisionerError ProvisionerError::message(std::string text) {
    return {Kind::message, std::move(text), 0};
}

std::string ProvisionerError::display() const {
    switch (kind) {
        case Kind::io: return "I/O error: " + detail;
        case Kind::json: return "JSON error: " + detail;
        case Kind::message: break;
    }
    return detail;
}

}  // namespace zq::provisioner
