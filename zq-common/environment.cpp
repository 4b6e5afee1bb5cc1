/*
 * Reads environment variables as checked UTF-8 text, and reads the system clock as whole Unix
 * seconds.
 */
#include "zq-common/environment.hpp"

#include <chrono>
#include <cstdlib>

#include "zq-common/text.hpp"

namespace zq::common {

std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Builds on utf8_env, so invalid UTF-8 also gives none. For example "  eth0 " gives "eth0", and "
// " gives none.
std::optional<std::string> non_empty_env(const char* name) {
    auto value = utf8_env(name);
    if (!value) return std::nullopt;
    std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // duration_cast truncates toward zero, so 1.9 seconds reads as 1. A negative count is clamped
    // to 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace zq::common
