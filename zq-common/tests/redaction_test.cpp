#include <gtest/gtest.h>

#include "zq-common/redaction.hpp"
#include "tests/support/secret_leaks.hpp"
#include "zq-common/text.hpp"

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

namespace {

using zq::common::SecretSet;
using zq::common::scrubbed_excerpt;

// Values that cannot turn up in a text by chance.
const std::string secret = "zq:sec/7f3a9c1e4b2d8a6f0e5c3b1a9d7f+2e4c";
const std::string percent_form = "zq%3Asec%2F7f3a9c1e4b2d8a6f0e5c3b1a9d7f%2B2e4c";
const std::string path_form = "zq:sec%2F7f3a9c1e4b2d8a6f0e5c3b1a9d7f%2B2e4c";
using zq::testing::leaks_part_of;

}  // namespace

TEST(SecretScrubbing, EveryFormIsReplacedBeforeTheCut) {
    SecretSet secrets;
    secrets.add("  " + secret + "  ").add_form("Bearer " + secret);
    struct Case {
        const char* name;
        std::string text;
        std::string form;
    };
    const std::string lead(225, 'a');  // the secret starts 15 characters before the cut
    const Case cases[] = {
        {"raw across the cut", lead + secret + " tail", secret},
        {"percent-encoded across the cut", lead + percent_form + " tail", percent_form},
        {"as sent, across the cut", lead + "Bearer " + secret, secret},
        {"multibyte lead", std::string(230, 'x') + "\xc3\xa9" + secret, secret},
        {"twice", secret + " and " + secret + std::string(300, 'b'), secret},
    };
    for (const Case& c : cases) {
        std::string excerpt = scrubbed_excerpt(c.text, secrets);
        EXPECT_FALSE(leaks_part_of(excerpt, c.form)) << c.name << ": " << excerpt;
        EXPECT_NE(excerpt.find("[redact"), std::string::npos) << c.name;  // the marker may be cut itself
        EXPECT_LE(zq::text::count_chars(excerpt), 243u) << c.name;
    }
    EXPECT_EQ(scrubbed_excerpt("Incorrect API key provided: Bearer " + secret + ".", secrets),
              "Incorrect API key provided: [redacted].");
}

TEST(SecretScrubbing, CutsLikeTheExcerptRule) {
    const SecretSet none;
    EXPECT_EQ(scrubbed_excerpt("  \n", none), "");
    EXPECT_EQ(scrubbed_excerpt(std::string(240, 'x'), none), std::string(240, 'x'));
    EXPECT_EQ(scrubbed_excerpt(std::string(241, 'x'), none), std::string(240, 'x') + "...");
    EXPECT_EQ(scrubbed_excerpt(" abcdef ", none, 3), "abc...");
    // Blank secrets scrub nothing; a marker that holds the secret does not loop.
    SecretSet blank;
    blank.add("   ").add("");
    EXPECT_TRUE(blank.empty());
    EXPECT_EQ(blank.scrub("a b"), "a b");
    SecretSet self;
    self.add("redacted");
    EXPECT_EQ(self.scrub("x redacted y", "<redacted>"), "x <redacted> y");
    EXPECT_EQ(SecretSet().add(secret).scrub(secret + secret, "<redacted>"), "<redacted><redacted>");
}

TEST(SecretScrubbing, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(zq::common::percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(zq::common::percent_encode(std::string("a b:/\xc3\xa9\x00", 8)), "a%20b%3A%2F%C3%A9%00");
    EXPECT_EQ(zq::common::percent_encode_path_segment("12:a b/c::"), "12:a%20b%2Fc::");
}

TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0alice\0s3cret", 13), "AGFsaWNlAHMzY3JldA=="},
        {"\xff\xfe\xfb", "//77"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(zq::common::base64_encode(bytes), text) << text;
}

TEST(KnownSecrets, EveryFormAStagedSecretIsSentInHidesTheWholeText) {
    SecretSet staged;
    staged.add_credential("  " + secret + "  ").add_plain_login(" alice ", " s3cret-zq ");
    const std::string percent_raw = "%20%20" + percent_form + "%20%20";
    struct Case {
        const char* form;
        std::string text;
    };
    const Case cases[] = {
        {"raw", "a line with  " + secret + "  in it"},
        {"trimmed", "x" + secret + "y"},
        {"percent-encoded", "GET /v1?c=" + percent_form},
        {"percent-encoded raw", "GET /v1?c=" + percent_raw},
        {"percent-encoded as a path segment, ':' kept", "GET /bot" + path_form + "/getMe"},
        {"Base64 of the trimmed value", "C: " + zq::common::base64_encode(secret)},
        {"Base64 of the raw value", "C: " + zq::common::base64_encode("  " + secret + "  ")},
        {"Bot", "Authorization: Bot " + secret},
        {"Bearer", "Authorization: Bearer " + secret},
        // "\0alice\0s3cret-zq" and the raw variants, written out.
        {"AUTH PLAIN trimmed", "C: AUTH PLAIN AGFsaWNlAHMzY3JldC16cQ=="},
        {"AUTH PLAIN raw user", "C: AUTH PLAIN ACBhbGljZSAAczNjcmV0LXpx"},
        {"AUTH PLAIN raw both", "C: AUTH PLAIN ACBhbGljZSAAIHMzY3JldC16cSA="},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(staged.found_in(c.text)) << c.form;
        EXPECT_EQ(zq::common::redact_known_secrets(c.text, staged), "<redacted>") << c.form;
    }
    // The login alone is the secret-free part: the user name and other text stay.
    for (std::string_view kept : {"", "alice logged in", "AUTH PLAIN", "zq:sec/7f3a9c1e4b2d8a6f0e5c3b1a9d7f"}) {
        EXPECT_FALSE(staged.found_in(kept)) << kept;
        EXPECT_EQ(zq::common::redact_known_secrets(kept, staged), kept);
    }
}

TEST(KnownSecrets, NothingStagedKeepsEveryText) {
    SecretSet none;
    none.add_credential("   ").add_plain_login("alice", " ");
    EXPECT_TRUE(none.empty());
    for (std::string_view text : {"", "Bot ", "Bearer ", "AUTH PLAIN AGFsaWNlAA==", "any line"})
        EXPECT_EQ(zq::common::redact_known_secrets(text, none), text);
}

TEST(KnownSecrets, WhatACutLeftOfAFormAtTheEnd) {
    SecretSet staged;
    staged.add("abcdef").add_form("Bearer abcdef");
    struct Case {
        std::string text;
        std::size_t unfinished;
    };
    const Case cases[] = {
        {"", 0},
        {"log line", 0},
        {"x abcde", 5},            // the raw form's head
        {"x a", 1},
        {"x abcdef", 0},           // whole: the scrub sees it
        {"x Bearer abc", 10},      // the longer form's head wins
        {"x abcdefabc", 3},
        {"abcdeX", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(staged.unfinished_form_at_end(c.text), c.unfinished) << c.text;
    EXPECT_EQ(SecretSet().unfinished_form_at_end("abc"), 0u);
}
