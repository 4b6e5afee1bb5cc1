#include <gtest/gtest.h>

#include "zq-common/redaction.hpp"

using zq::common::redact_secret_like_text;

TEST(Redaction, SecretLikeTextIsHiddenWhole) {
    const char* redacted[] = {
        "passphrase", "password", "psk", "token", "secret", "key",
        "PASSPHRASE=hunter2", "Password: x", "WPA PSK set", "ToKeN", "SECRET", "KEY",
        "wpa_supplicant: my_password changed",
        "refreshed token for user",
        "a monkey on a keyboard",
        "apikey=abc",
        "xxpskxx",
        "line with secrets and more",
        "Keyboard layout changed",
        "caf\xc3\xa9 Token \xe2\x9c\x93",
    };
    for (const char* text : redacted) EXPECT_EQ(redact_secret_like_text(text), "<redacted>") << text;
}

TEST(Redaction, OtherTextIsReturnedExactly) {
    const char* kept[] = {
        "",
        "Started Tavo Velmar Local API.",
        "Connection ESTABLISHED on wlan0",
        "pass word",
        "ps k",
        "tok en",
        "ke y",
        "s\xc3\xa9" "cret",
        "\xc3\x89\xc3\x88",
        // Only A to Z are folded: non-ASCII look-alikes never match.
        "\xef\xbc\xab\xef\xbc\xa5\xef\xbc\xb9",  // fullwidth KEY
        "\xd0\x9a\xd0\x95Y",                      // Cyrillic KA and IE, then Y
        "K\xc3\x89Y",
    };
    for (const char* text : kept) EXPECT_EQ(redact_secret_like_text(text), text) << text;
}

TEST(Redaction, InvalidUtf8IsKeptByteForByte) {
    std::string bytes("ab\xff\xfe\x00Z", 6);
    EXPECT_EQ(redact_secret_like_text(bytes), bytes);
    EXPECT_EQ(redact_secret_like_text(std::string("\xffK\x00" "EY", 5)), std::string("\xffK\x00" "EY", 5));
    EXPECT_EQ(redact_secret_like_text(std::string("\xff\x00KeY", 5)), "<redacted>");
}
