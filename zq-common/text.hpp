#pragma once
// Text helpers shared by every component: UTF-8, Unicode trimming, truncation by
// characters and the texts of operating-system errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zq::text {

// The code point at the front of `s` and its length in bytes; an invalid sequence gives
// U+FFFD with the length of its maximal invalid prefix (at least 1). `s` must not be empty.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The value of a hexadecimal digit of either case, or -1. Inline: request paths use it.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the four hexadecimal digits `four` (a JSON "\u" escape's); none when it is
// not exactly that.
constexpr std::optional<std::uint16_t> hex4_value(std::string_view four) {
    if (four.size() != 4) return std::nullopt;
    unsigned value = 0;
    for (char c : four) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return static_cast<std::uint16_t>(value);
}

// The character a JSON short escape (the letter after the backslash) stands for; 0 when
// the letter makes none ("u" included).
constexpr char json_short_escape(char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

// Outside text made safe to keep: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s);

// Unicode White_Space, not isspace.
bool is_unicode_space(char32_t c);
std::string_view trim(std::string_view s);

// The first `max_chars` code points of `s`.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);
std::size_t count_chars(std::string_view s);

// A whole string of ASCII digits as a number: none for an empty string, any other byte
// (signs and spaces too) or a value past 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace zq::text
