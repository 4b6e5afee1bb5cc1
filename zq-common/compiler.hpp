#pragma once
// False warnings of GCC 12, each silenced only where it is reported, so the check stays
// on everywhere else.
//
// GCC bug 105651: -Wrestrict on std::string copies that cannot overlap once they are
// inlined, mostly `"x" + std::string(...)`. Bracket the statement it flags.
// GCC bug 109224: -Wmismatched-new-delete on Asio's coroutine frames, whose class
// operator new is paired with a sized operator delete. Bracket the coroutine it flags.

#if defined(__GNUC__) && !defined(__clang__)
#define ZQ_GCC_BUG_105651_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define ZQ_GCC_BUG_105651_END _Pragma("GCC diagnostic pop")
#define ZQ_GCC_BUG_109224_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define ZQ_GCC_BUG_109224_END _Pragma("GCC diagnostic pop")
#else
#define ZQ_GCC_BUG_105651_BEGIN
#define ZQ_GCC_BUG_105651_END
#define ZQ_GCC_BUG_109224_BEGIN
#define ZQ_GCC_BUG_109224_END
#endif
