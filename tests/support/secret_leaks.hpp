#pragma once
// What the scrubbing tests look for: a secret, or any part of it long enough to matter,
// left in a text.

#include <cstddef>
#include <string>

namespace zq::testing {

// Whether any eight characters of `secret` in a row survive in `text`.
inline bool leaks_part_of(const std::string& text, const std::string& secret) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
        if (text.find(secret.substr(i, 8)) != std::string::npos) return true;
    return false;
}

}  // namespace zq::testing
