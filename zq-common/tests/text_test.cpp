/*
 * Checks that parse_decimal accepts only whole strings of ASCII digits within 64 bits, with
 * leading zeros allowed and signs, spaces, separators, hex and exponents refused.
 */
#include <gtest/gtest.h>

#include <optional>

#include "zq-common/text.hpp"

using zq::text::parse_decimal;

TEST(ParseDecimal, OnlyWholeStringsOfDigitsWithinSixtyFourBits) {
    EXPECT_EQ(parse_decimal("0"), 0u);
    EXPECT_EQ(parse_decimal("007"), 7u);
    EXPECT_EQ(parse_decimal("18446744073709551615"), 18446744073709551615u);
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "1,2", "0x10", "1e3"}) {
        EXPECT_EQ(parse_decimal(bad), std::nullopt) << '"' << bad << '"';
    }
}
