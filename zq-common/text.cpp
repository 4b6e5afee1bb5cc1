/*
 * UTF-8 decoding, validation and repair, Unicode trimming, counting and truncation by code point,
 * strict decimal parsing, and error-text formatting. Every scanning function steps through the
 * text with decode_utf8, so an invalid sequence always advances by its maximal invalid prefix and
 * never stalls a loop.
 */
#include "zq-common/text.hpp"

#include <charconv>
#include <cstring>

namespace zq::text {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    // Narrowing the second byte's range rejects overlong forms (after E0 or F0), surrogates (after
    // ED) and values past U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only encode overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, or a lead byte of F5 or above, is invalid on its own and
        // consumes exactly one byte.
        return {0xFFFD, 1};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // A sequence cut short consumes the bytes seen so far; for example, "\xE2\x82" at the end
        // of the text gives {U+FFFD, 2}.
        if (i >= s.size()) return {0xFFFD, i};
        unsigned char b = byte(i);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0xFFFD, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        auto [cp, len] = decode_utf8(s.substr(i));
        // A decoded U+FFFD is only an error when the bytes are not the literal EF BF BD encoding
        // of U+FFFD itself.
        if (cp == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD") return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto [cp, len] = decode_utf8(s.substr(i));
        // Each invalid prefix becomes one U+FFFD, and valid bytes, a literal U+FFFD included, are
        // copied unchanged.
        if (cp == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD")
            out += "\xEF\xBF\xBD";
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = decode_utf8(s.substr(begin));
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        auto [cp, len] = decode_utf8(s.substr(start, end - start));
        // When the bytes stepped over do not decode as exactly one code point, the tail is not
        // whitespace and trimming stops there.
        if (len != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    // An invalid sequence counts as one character, so a cut never lands inside a sequence's bytes.
    for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) i += decode_utf8(s.substr(i)).second;
    return s.substr(0, i);
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8(s.substr(i)).second;
    return n;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports invalid_argument for a sign or a leading space and result_out_of_range
    // past 2^64 - 1. The end check refuses trailing bytes, and the empty check covers "".
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string os_error_text(int err) {
    char buf[256];
    // The GNU form may return a pointer to a static string instead of filling `buf`, so the
    // returned pointer is used rather than `buf`.
    const char* msg = strerror_r(err, buf, sizeof buf);  // GNU form
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Code points from U+10000 upward take four bytes, the lead byte holding the top three
        // bits.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace zq::text
