#pragma once
#include <string_view>

namespace zq::security {

// True exactly when both hold the same bytes. The loop always covers the longer input and
// no branch depends on byte values, so the time depends only on the two lengths.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace zq::security
