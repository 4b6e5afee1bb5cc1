/*
 * Compares two byte strings with no early exit, so a mismatch does not end the loop early.
 */
#include "zq-security/constant_time.hpp"

#include <algorithm>
#include <cstddef>

namespace zq::security {

bool constant_time_eq(std::string_view a, std::string_view b) {
    // The length XOR makes `acc` nonzero whenever the lengths differ, even for a zero-padded
    // prefix: "abc" against "abc\0" gives 3 ^ 4 = 7.
    std::size_t acc = a.size() ^ b.size();
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Indexes past the end read as zero.
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        acc |= static_cast<std::size_t>(x ^ y);
    }
    return acc == 0;
}

}  // namespace zq::security
