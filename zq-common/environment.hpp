#pragma once
// What the process reads from its environment and its clock.

#include <cstdint>
#include <optional>
#include <string>

namespace zq::common {

// The variable's value as set; none when unset or not valid UTF-8.
std::optional<std::string> utf8_env(const char* name);
// The same trimmed of white space; none also when blank.
std::optional<std::string> non_empty_env(const char* name);

// Whole seconds since the Unix epoch; 0 when the clock reads a time before it.
std::uint64_t unix_now();

}  // namespace zq::common
