#pragma once
// GCC 12 reports -Wrestrict on std::string copies that cannot overlap once they are
// inlined, mostly `"x" + std::string(...)` (GCC bug 105651). These bracket each statement
// it flags, so the check stays on everywhere else.

#if defined(__GNUC__) && !defined(__clang__)
#define ZQ_GCC_BUG_105651_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define ZQ_GCC_BUG_105651_END _Pragma("GCC diagnostic pop")
#else
#define ZQ_GCC_BUG_105651_BEGIN
#define ZQ_GCC_BUG_105651_END
#endif
