#include <gtest/gtest.h>

#include "zq-common/redaction.hpp"
#include "tests/support/secret_leaks.hpp"
#include "zq-common/text.hpp"

#include <atomic>
#include <thread>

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
    staged.add("  " + secret + "  ").add_plain_login(" alice ", " s3cret-zq ");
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
    none.add("   ").add_plain_login("alice", " ");
    EXPECT_TRUE(none.empty());
    for (std::string_view text : {"", "Bot ", "Bearer ", "AUTH PLAIN AGFsaWNlAA==", "any line"})
        EXPECT_EQ(zq::common::redact_known_secrets(text, none), text);
}

// The forms logging and encoding code gives a secret: each is found in its decoded view,
// wherever it lies in the text, and only the stretch it takes is scrubbed.
TEST(KnownSecrets, DecodedViewsFindEveryForm) {
    const std::string hook = "zq\xc3\xa4Hk\"7\\Rt&<2>w9/\xf0\x9f\x98\x80";  // ends in U+1F600
    SecretSet staged;
    staged.add(hook).add(secret);
    struct Case {
        const char* form;
        std::string text;
        std::string scrubbed;
    };
    const Case cases[] = {
        {"JSON, ASCII only", R"({"k": "zq\u00e4Hk\"7\\Rt&<2>w9\/\ud83d\ude00", "n": 1})", R"({"k": "[redacted]", "n": 1})"},
        {"JSON, upper-case hex", R"(k="zq\u00E4Hk\"7\\Rt\u0026\u003C2\u003Ew9/\uD83D\uDE00")", R"(k="[redacted]")"},
        {"JSON, Go's escapes", "k=\"zq\xc3\xa4Hk\\\"7\\\\Rt\\u0026\\u003c2\\u003ew9/\xf0\x9f\x98\x80\"",
         "k=\"[redacted]\""},
        {"percent, lower-case hex", "GET /x?c=zq%3asec%2f7f3a9c1e4b2d8a6f0e5c3b1a9d7f%2b2e4c&y=1", "GET /x?c=[redacted]&y=1"},
        {"percent, '/' and ':' kept", "GET /x/zq:sec/7f3a9c1e4b2d8a6f0e5c3b1a9d7f%2B2e4c/y", "GET /x/[redacted]/y"},
        {"percent, '+' kept", "GET /x/zq%3Asec%2F7f3a9c1e4b2d8a6f0e5c3b1a9d7f+2e4c/y", "GET /x/[redacted]/y"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(staged.found_in(c.text)) << c.form;
        EXPECT_EQ(staged.scrub(c.text), c.scrubbed) << c.form;
    }
    // A space as '+'.
    EXPECT_TRUE(SecretSet().add("zq Pw/4 7x9").found_in("pass=zq+Pw%2F4+7x9&x=1"));
}

// The backslash escapes programs print (Python's repr of text and of bytes, a shell's
// $'...') and a percent-encoding applied twice: each is read, with the Base64 inside, and
// only the stretch the value takes is scrubbed.
TEST(KnownSecrets, CStyleEscapesAndDoublePercentEncodingAreRead) {
    const std::string value = "Gr\xc3\xbc'n \"zq7\" Mx4/~";
    SecretSet staged;
    staged.add(value);
    struct Case {
        const char* form;
        std::string text;
        std::string scrubbed;
    };
    const Case cases[] = {
        {"Python's repr of the text", R"(cfg {'hook': 'Gr)" "\xc3\xbc" R"(\'n "zq7" Mx4/~'})",
         "cfg {'hook': '[redacted]'}"},
        {"Python's repr of the bytes", R"(cfg b'Gr\xc3\xbc\'n "zq7" Mx4/~' sent)", "cfg b'[redacted]' sent"},
        {"a shell's $'...'", R"(+ curl -d $'Gr\303\274\'n "zq7" Mx4/~' relay)", "+ curl -d $'[redacted]' relay"},
        {"hex and octal escapes of every byte",
         R"(k="\x47\x72\303\274\047\x6e\x20\x22zq7\042 Mx4\57\x7e")", "k=\"[redacted]\""},
        {"percent-encoded twice",
         "GET /login?next=%2Fhook%3Fv%3DGr%25C3%25BC%2527n%2520%2522zq7%2522%2520Mx4%252F~&n=1",
         "GET /login?next=%2Fhook%3Fv%3D[redacted]&n=1"},
        {"form-encoded, then percent-encoded",
         "GET /login?next=%2Fhook%3Fv%3DGr%25C3%25BC%2527n%2B%2522zq7%2522%2BMx4%252F~&n=1",
         "GET /login?next=%2Fhook%3Fv%3D[redacted]&n=1"},
        {"Base64, percent-encoded twice", "GET /x?next=%2Fy%3Fsig%3DR3LDvCduICJ6cTciIE14NC9%252B&n=1",
         "GET /x?next=%2Fy%3Fsig%3D[redacted]&n=1"},
        {"Base64 with an octal escape", R"(sig=$'R3LDvCduICJ6cTciIE14NC9\053' ok)", "sig=$'[redacted]' ok"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(staged.found_in(c.text)) << c.form;
        EXPECT_EQ(staged.scrub(c.text), c.scrubbed) << c.form;
    }
    // A space as '+' inside a query-escaped URL, and a path-escaped '+' kept inside it.
    EXPECT_TRUE(SecretSet().add("zq+Pw/4 7x9").found_in("next=%2Fa%3Fp%3Dzq%252BPw%252F4%2B7x9"));
    EXPECT_TRUE(SecretSet().add("zq+Pw/4 7x9").found_in("next=%2Fa%2Fzq%2BPw%252F4%25207x9"));
    // Part of the value, other escapes and lone or broken ones stay.
    for (std::string_view kept : {R"(b'Gr\xc3\xbc\'n "zq7"')", R"(\x47\x72\303\274\047\x6e Mx4)",
                                  R"(bad escapes \x \xg \8 \400 %25 %252 %25zz)", "%2547r%25C3%25BC"})
        EXPECT_FALSE(staged.found_in(kept)) << kept;
}

// What a cut text holds back: the longest form at its widest, 8 bytes a byte, and 16 more.
TEST(KnownSecrets, ACutTextHoldsBackTheLongestFormAtItsWidest) {
    EXPECT_EQ(SecretSet().cut_tail_bytes(), 0u);
    EXPECT_EQ(SecretSet().add("Qv8").add("zq-0123456789").cut_tail_bytes(), 13u * 8 + 16);
    // "\0alice\0s3cret-zq": 16 bytes.
    EXPECT_EQ(SecretSet().add_plain_login("alice", "s3cret-zq").cut_tail_bytes(), 16u * 8 + 16);
    EXPECT_EQ(SecretSet().add_form("Bearer zq-0123456789").cut_tail_bytes(), 20u * 8 + 16);
}

// Base64 of a value after 0 to 5 bytes of any text and before any other: padded or not,
// in either alphabet, the value is found; the text around it is not scrubbed.
TEST(KnownSecrets, Base64AtEveryAlignmentAndInBothAlphabets) {
    const std::string value = "zq?7f3~a9>c1e";  // '?', '~' and '>' give '/', '+' and '-' in Base64
    SecretSet staged;
    staged.add(value);
    for (std::size_t lead = 0; lead < 6; ++lead) {
        for (std::size_t tail = 0; tail < 3; ++tail) {
            const std::string standard =
                zq::common::base64_encode(std::string("alice:", lead) + value + std::string("\x01\x02", tail));
            std::string url_safe = standard;
            for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
            url_safe.erase(url_safe.find_last_not_of('=') + 1);
            // The standard form again inside a JSON string that escapes '/', and inside a
            // percent-encoded query.
            std::string json_escaped, percent_encoded;
            for (char c : standard) {
                json_escaped += c == '/' ? std::string("\\/") : std::string(1, c);
                percent_encoded += c == '/' ? "%2F" : c == '+' ? "%2B" : c == '=' ? "%3D" : std::string(1, c);
            }
            for (const std::string& encoded : {standard, url_safe, json_escaped, percent_encoded}) {
                const std::string text = "Authorization: Basic " + encoded + " ok";
                EXPECT_TRUE(staged.found_in(text)) << lead << " " << tail << " " << encoded;
                const std::string scrubbed = staged.scrub(text);
                EXPECT_EQ(scrubbed.rfind("Authorization: Basic ", 0), 0u) << scrubbed;
                EXPECT_TRUE(scrubbed.ends_with(" ok")) << scrubbed;
                EXPECT_NE(scrubbed.find("[redacted]"), std::string::npos) << scrubbed;
            }
        }
    }
    // Base64 of other text, and a percent-encoded text that is no secret, stay.
    for (std::string_view kept : {"AUTH PLAIN AGFsaWNlAHMzY3JldA==", "enE/N2YzfmE5PmMx", "q=zq%3F7f3%7Ea9%3Ec1",
                                  "bad escapes \\u12 \\ud83d \\x %zz %4"})
        EXPECT_FALSE(staged.found_in(kept)) << kept;
}

// A value under four characters counts only as a whole token, and never in Base64.
TEST(KnownSecrets, AShortValueCountsOnlyAsAWholeToken) {
    SecretSet staged;
    staged.add(" e ").add("Qv8").add_plain_login("mail1@zq.test", "p9");
    struct Case {
        std::string text;
        bool found;
    };
    const Case cases[] = {
        {"every line with the letter e", true},  // the word "e" itself
        {"every line with the letters", false},
        {"e-mail sent", true},
        {"caf\xc3\xa9 e\xc3\xa9", false},  // inside a word of non-ASCII letters
        {"pin=Qv8;", true},
        {"\"Qv8\"", true},
        {"pin \\u0051v8 set", true},  // JSON-escaped, still a token
        {"build aQv8 and Qv8b", false},
        {"UXY4", false},  // Base64 of "Qv8"
        {"ZQ==", false},  // of "e"
        // The whole AUTH PLAIN line of a staged login is still found.
        {"C: AUTH PLAIN AG1haWwxQHpxLnRlc3QAcDk=", true},
        {"C: AUTH PLAIN AG1haWwxQHpxLnRlc3QAcDk", true},
    };
    for (const Case& c : cases) EXPECT_EQ(staged.found_in(c.text), c.found) << c.text;
    EXPECT_EQ(staged.scrub("e and the e-mail of e"), "[redacted] and the [redacted]-mail of [redacted]");
    // From four characters on, inside words and in Base64 too.
    SecretSet four;
    four.add("Qv8x");
    for (std::string_view text : {"aQv8xb", "UXY4eA==", "YWxpY2U6UXY4eA", "YWI6UXY4eA=="})
        EXPECT_TRUE(four.found_in(text)) << text;
}

// One set, copied and extended, checked from several threads at once: each copy keeps its
// own forms, and the matcher is built once per set.
TEST(KnownSecrets, CopiesKeepTheirOwnForms) {
    SecretSet a;
    a.add("zq-first-7f3a9c");
    ASSERT_TRUE(a.found_in("x zq-first-7f3a9c"));
    SecretSet b = a;
    b.add("zq-second-2e4c1d");
    EXPECT_FALSE(a.found_in("zq-second-2e4c1d"));
    EXPECT_TRUE(b.found_in("zq-second-2e4c1d"));
    EXPECT_TRUE(b.found_in("zq-first-7f3a9c"));
    SecretSet c;
    c.add_all(b).add_all(c);
    EXPECT_TRUE(c.found_in("zq-second-2e4c1d"));
    a = c;
    EXPECT_TRUE(a.found_in("zq-second-2e4c1d"));

    SecretSet shared;
    for (int i = 0; i < 2000; ++i) shared.add("zq-many-" + std::to_string(i * 7919) + "-secret");
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { found += shared.found_in("line zq-many-" + std::to_string(1999 * 7919) + "-secret"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 4);
    EXPECT_FALSE(shared.found_in("zq-many-1-secret"));
}
