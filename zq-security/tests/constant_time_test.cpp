/*
 * Checks that `constant_time_eq` agrees with plain equality for empty inputs, embedded and
 * trailing zero bytes, high-bit bytes and a 4096-byte pair.
 */
#include <gtest/gtest.h>

#include <string>

#include "zq-security/constant_time.hpp"

using zq::security::constant_time_eq;
using namespace std::string_view_literals;

TEST(ConstantTimeEq, TrueExactlyForTheSameLengthAndBytes) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The sv literals keep embedded zeros, so "abc\0"sv has length 4, where a plain char pointer
    // would stop at the zero.
    const Case cases[] = {
        {""sv, ""sv, true},
        {"abc"sv, "abc"sv, true},
        {"abc"sv, "abd"sv, false},
        {"xbc"sv, "abc"sv, false},
        {"abc"sv, "abc\0"sv, false},  // a zero byte past the end still counts: lengths differ
        {"abc\0"sv, "abc"sv, false},
        {""sv, "\0"sv, false},
        {"\0"sv, ""sv, false},
        {"\0\0"sv, "\0\0"sv, true},
        {"abc"sv, "ab"sv, false},
        {""sv, "token"sv, false},
        {"\xff\x80"sv, "\xff\x80"sv, true},
        {"\xff\x80"sv, "\x7f\x80"sv, false},
    };
    for (const auto& c : cases) {
        // The streamed text names the pair that failed.
        EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
    std::string long_a(4096, 'k');
    std::string long_b = long_a;
    EXPECT_TRUE(constant_time_eq(long_a, long_b));
    // Changing only the final byte checks that the loop reaches the last index of a long input.
    long_b.back() = 'j';
    EXPECT_FALSE(constant_time_eq(long_a, long_b));
}
