/*
 * Turns parse errors and JSON values into text and implements the byte-level Reader. The Reader
 * moves a cursor pos_ over text_ and reads strings, numbers, literals, objects and arrays. It
 * limits nesting through depth_left_ and throws a Failure built from the byte offset of any
 * problem. Objects are walked as begin_object, then next_key and colon before each member value,
 * then end_object and leave. Arrays are walked as begin_array, next_element per element, then
 * end_array and leave. skip_value and read_any follow these same sequences: the first discards
 * values and the second builds a dynamic Value.
 */
#include "zq-common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "zq-common/compiler.hpp"
#include "zq-common/text.hpp"

namespace zq::json {

std::string Error::to_string() const {
    std::string out;
    if (!path.empty()) out += path + ": ";
    out += message;
    out += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return out;
}

// Indent -1 keeps the output on one line. The replace handler substitutes invalid UTF-8 in strings
// instead of throwing, so dumping does not fail on bad text.
std::string dump_compact(const Value& v) {
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Same as the compact form, but indented by two spaces per level.
std::string dump_pretty(const Value& v) {
    return v.dump(2, ' ', false, Value::error_handler_t::replace);
}

namespace detail {

namespace {

// Returns the fixed message for each syntax code, or empty text for a value outside the listed
// codes.
std::string_view code_text(Code code) {
    switch (code) {
        case Code::eof_list: return "EOF while parsing a list";
        case Code::eof_object: return "EOF while parsing an object";
        case Code::eof_string: return "EOF while parsing a string";
        case Code::eof_value: return "EOF while parsing a value";
        case Code::expected_colon: return "expected `:`";
        case Code::expected_list_comma_or_end: return "expected `,` or `]`";
        case Code::expected_object_comma_or_end: return "expected `,` or `}`";
        case Code::expected_ident: return "expected ident";
        case Code::expected_value: return "expected value";
        case Code::invalid_escape: return "invalid escape";
        case Code::invalid_number: return "invalid number";
        case Code::number_out_of_range: return "number out of range";
        case Code::invalid_unicode_code_point: return "invalid unicode code point";
        case Code::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::key_must_be_a_string: return "key must be a string";
        case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
        case Code::trailing_comma: return "trailing comma";
        case Code::trailing_characters: return "trailing characters";
        case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
        case Code::recursion_limit_exceeded: return "recursion limit exceeded";
    }
    return "";
}


// Characters that a debug rendering of a string shows as \u{..}: controls, and the
// invisible or combining ones a reader could not see.
bool shown_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

// Shortest text that reads back as the same double, never in exponent form.
std::string float_text(double f) {
    // Non-finite values bypass to_chars and get fixed words.
    if (!std::isfinite(f)) return std::isnan(f) ? "NaN" : (f < 0 ? "-inf" : "inf");
    // In fixed notation the largest double needs 309 integer digits and the smallest subnormal
    // under 330 characters, so both fit in 400 bytes.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    // Integral values print without a point; for example 3.0 comes out as "3". Appending ".0"
    // marks it as floating point, giving "3.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Keys are joined by dots and indices are added in brackets. For example key "items", index 2, key
// "name" gives "items[2].name", and a leading index gives "[0].name".
std::string path_text(const std::vector<Segment>& path) {
    std::string out;
    for (const auto& seg : path) {
        if (seg.index != Segment::no_index) {
            out += '[' + std::to_string(seg.index) + ']';
        } else {
            if (!out.empty()) out += '.';
            out += seg.key;
        }
    }
    return out;
}

// Puts the number in backticks after its kind. A big integer reuses its source text because it
// fits neither 64-bit type.
std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::Type::u64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Type::i64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Type::big: return "integer `" + std::string(n.text) + "`";
        case Number::Type::f64: return "floating point `" + float_text(n.f) + "`";
    }
    return {};
}

std::string describe_string(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        // decode_utf8 gives the code point and the number of bytes it used. i advances by that
        // count, so raw is exactly the bytes of that character.
        auto [c, len] = text::decode_utf8(s.substr(i));
        std::string_view raw = s.substr(i, len);
        i += len;
        switch (c) {
            case '\0': out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        if (shown_escaped(c)) {
            char buf[16];
            auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
            out += "\\u{" + std::string(buf, res.ptr) + "}";
        } else {
            out += raw;
        }
    }
    out += '"';
    return out;
}

// For example, record "WifiState" with 5 keys gives "struct WifiState with 5 elements"; a count of
// 1 uses the singular.
std::string invalid_length_expectation(std::string_view record, std::size_t keys) {
    return "struct " + std::string(record) + " with " + std::to_string(keys) + (keys == 1 ? " element" : " elements");
}

// Lists the allowed names. Found "x" with names a, b, c gives "unknown variant `x`, expected one
// of `a`, `b`, `c`". One name gives "expected `a`", and two give "expected `a` or `b`".
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant `" + std::string(found) + "`, ";
    if (count == 0) return out + "there are no variants";
    out += "expected ";
    ZQ_GCC_BUG_105651_BEGIN
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    ZQ_GCC_BUG_105651_END
    if (count == 1) return out + quoted(names[0]);
    if (count == 2) return out + quoted(names[0]) + " or " + quoted(names[1]);
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

void Reader::throw_error(Error::Category category, std::string message, std::size_t at) {
    std::string_view before = text_.substr(0, at);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    Error e;
    e.category = category;
    e.message = std::move(message);
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    e.column = at - line_start;
    throw Failure{std::move(e), {}};
}

void Reader::fail_at(Code code, std::size_t at) {
    throw_error(Error::Category::syntax, std::string(code_text(code)), at);
}

// Data errors are placed at the cursor. For a scalar, fail_invalid_type has already moved the
// cursor past it.
void Reader::fail_data(std::string message) {
    throw_error(Error::Category::data, std::move(message), pos_);
}

// Consumes the offending scalar so the message can name it, for example "invalid type: boolean
// `true`, expected ...". Arrays and objects are named without being consumed. A malformed literal
// or number fails first with its own syntax error, and a byte that starts no value fails as
// expected_value.
void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case 'n': eat(); parse_ident("ull"); found = "null"; break;
        case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
        case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            found = describe_number(read_number());
            break;
        case '"': {
            std::string s;
            read_string(s);
            found = "string " + describe_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: fail_peek(Code::expected_value);
    }
    fail_data("invalid type: " + found + ", expected " + std::string(expected));
}

void Reader::check_utf8(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) fail(Code::invalid_unicode_code_point);
}

// Reads exactly four hex digits at the cursor. When fewer than four remain, the cursor is moved to
// the end first so the EOF is reported there. On bad digits the cursor has already passed all
// four.
std::uint16_t Reader::hex4() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail(Code::eof_string);
    }
    const std::optional<std::uint16_t> value = text::hex4_value(text_.substr(pos_, 4));
    pos_ += 4;
    if (!value) fail(Code::invalid_escape);
    return *value;
}

// Expects the cursor just after a backslash. A null out checks the escape without storing
// anything.
void Reader::parse_escape(std::string* out) {
    if (at_end()) fail(Code::eof_string);
    const char c = text_[pos_++];
    // A zero result means c is not a one-letter escape, so only 'u' may follow.
    const char simple = text::json_short_escape(c);
    if (!simple && c != 'u') fail(Code::invalid_escape);
    if (simple) {
        if (out) *out += simple;
        return;
    }
    char32_t cp = hex4();
    // A low surrogate with no high surrogate before it is rejected.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail(Code::lone_leading_surrogate);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (at_end()) fail(Code::eof_string);
        if (text_[pos_] != '\\') {
            // The wrong byte is consumed so the error points just past it.
            eat();
            fail(Code::unexpected_end_of_hex_escape);
        }
        eat();
        if (at_end()) fail(Code::eof_string);
        if (text_[pos_] != 'u') {
            eat();
            fail(Code::unexpected_end_of_hex_escape);
        }
        eat();
        char32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail(Code::lone_leading_surrogate);
        cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    if (out) text::append_utf8(*out, cp);
}

// Expects the cursor on the opening quote and leaves it after the closing one. Runs of ordinary
// bytes are copied whole; the scan stops at a quote, a backslash or a control byte, and each is
// handled below.
void Reader::read_string(std::string& out) {
    eat();  // the opening quote
    out.clear();
    std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
        std::size_t i = pos_;
        while (i < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[i]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i;
        }
        out.append(text_.data() + pos_, i - pos_);
        pos_ = i;
        if (at_end()) fail(Code::eof_string);
        char c = text_[pos_];
        if (c == '"') {
            eat();
            // Escapes only ever add valid UTF-8, so either form can be checked whole.
            check_utf8(escaped ? std::string_view(out) : text_.substr(start, pos_ - 1 - start));
            return;
        }
        if (c == '\\') {
            eat();
            escaped = true;
            parse_escape(&out);
            continue;
        }
        // Only a raw byte below 0x20 gets here, and it is consumed before failing.
        eat();
        fail(Code::control_character);
    }
}

// Matches the rest of a literal byte by byte after its first letter was eaten, for example "rue"
// after 't'.
void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) fail(Code::eof_value);
        char c = text_[pos_++];
        if (c != expected) fail(Code::expected_ident);
    }
}

// The cursor must be on '-' or a digit, as every caller in this file checks, because the first
// byte is read unguarded. Integer digits build a 64-bit significand, while fraction and exponent
// digits are only checked. n.text keeps the exact source slice.
Number Reader::read_number() {
    std::size_t start = pos_;
    bool positive = true;
    if (text_[pos_] == '-') {
        eat();
        positive = false;
    }
    auto peek_byte = [&]() -> int { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); };
    auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
    if (at_end()) fail(Code::eof_value);
    char first = text_[pos_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    // A leading zero must stand alone, so "01" is rejected with the cursor on the second digit.
    if (first == '0') {
        if (is_digit(peek_byte())) fail_peek(Code::invalid_number);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek_byte())) {
            std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Overflow is tested before multiplying. After 1844674407370955161, a digit 5 still
            // fits (18446744073709551615) but 6 sets overflow; later digits are still consumed.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
    } else {
        fail(Code::invalid_number);
    }
    bool is_float = false;
    if (peek_byte() == '.') {
        is_float = true;
        eat();
        std::size_t digits = 0;
        while (is_digit(peek_byte())) {
            eat();
            ++digits;
        }
        // A point needs at least one digit after it: "1." fails as EOF at the end of the text and
        // as an invalid number otherwise.
        if (digits == 0) {
            if (at_end()) fail_peek(Code::eof_value);
            fail_peek(Code::invalid_number);
        }
    }
    // An exponent needs at least one digit after its optional sign: "1e" fails at the end, and
    // "1e+x" fails on the x.
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        is_float = true;
        eat();
        if (peek_byte() == '+' || peek_byte() == '-') eat();
        if (at_end()) fail(Code::eof_value);
        if (!is_digit(text_[pos_++])) fail(Code::invalid_number);
        while (is_digit(peek_byte())) eat();
    }
    Number n;
    n.text = text_.substr(start, pos_ - start);
    // An exact integer takes the narrowest fitting kind. Positives are u64, negatives down to
    // -9223372036854775808 are i64, and anything more negative is big.
    if (!is_float && !overflow) {
        if (positive) {
            n.type = Number::Type::u64;
            n.u = significand;
        } else if (significand == 0) {
            n.type = Number::Type::f64;  // "-0" reads as a float, like the usual readers
            n.f = -0.0;
        } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            n.type = Number::Type::i64;
            // 0 - significand wraps in unsigned arithmetic, so a significand of 2^63 converts to
            // the minimum int64.
            n.i = static_cast<std::int64_t>(0 - significand);
        } else {
            n.type = Number::Type::big;
        }
        return n;
    }
    // An overflowed integer keeps only its text.
    if (!is_float) {
        n.type = Number::Type::big;
        return n;
    }
    n.type = Number::Type::f64;
    auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports underflow the same way; only overflow is out of range.
        std::string copy(n.text);
        double f = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(f)) fail(Code::number_out_of_range);
        n.f = f;
    }
    return n;
}

// Reads true or false. End of text fails as EOF, and any other value fails through
// fail_invalid_type, which names what was found.
bool Reader::read_bool(std::string_view expected) {
    int c = peek();
    if (c < 0) fail_peek(Code::eof_value);
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    fail_invalid_type(expected);
}

// Accepts only the literal null. End of text is an EOF error, and any other value is an
// invalid-type error that names it.
void Reader::read_null_or_fail(std::string_view expected) {
    int c = peek();
    if (c < 0) fail_peek(Code::eof_value);
    if (c != 'n') fail_invalid_type(expected);
    eat();
    parse_ident("ull");
}

// Each nested array or object uses one unit of depth_left_, and reaching zero fails before the
// bracket is consumed. Each begin_object or begin_array here is matched by leave() after its
// closing bracket.
void Reader::enter() {
    if (--depth_left_ == 0) fail_peek(Code::recursion_limit_exceeded);
}

void Reader::begin_object() {
    enter();
    eat();
}

void Reader::begin_array() {
    enter();
    eat();
}

// Moves to the next member key. It returns false on '}', consumes the comma between members, and
// reads the key string into key, leaving the cursor before the colon for colon(). After a comma,
// '}' is a trailing comma and any other non-string is a key error.
bool Reader::next_key(bool& first, std::string& key) {
    int c = peek();
    if (c == '}') return false;
    if (c < 0) fail_peek(Code::eof_object);
    if (first) {
        first = false;
    } else if (c == ',') {
        eat();
        c = peek();
    } else {
        fail_peek(Code::expected_object_comma_or_end);
    }
    if (c == '"') {
        read_string(key);
        return true;
    }
    if (c == '}') fail_peek(Code::trailing_comma);
    if (c < 0) fail_peek(Code::eof_value);
    fail_peek(Code::key_must_be_a_string);
}

void Reader::colon() {
    int c = peek();
    if (c == ':') {
        eat();
        return;
    }
    if (c < 0) fail_peek(Code::eof_object);
    fail_peek(Code::expected_colon);
}

// Closes an object once its member loop has stopped. A ',' found there is reported as a trailing
// comma, and any other byte as trailing characters.
void Reader::end_object() {
    int c = peek();
    if (c == '}') {
        eat();
        return;
    }
    if (c < 0) fail_peek(Code::eof_object);
    fail_peek(c == ',' ? Code::trailing_comma : Code::trailing_characters);
}

// Array counterpart of next_key. It consumes the separating comma and reports whether another
// element follows, leaving the cursor on that element for the caller to read.
bool Reader::next_element(bool& first) {
    int c = peek();
    if (c == ']') return false;
    if (c < 0) fail_peek(Code::eof_list);
    if (first) {
        first = false;
    } else if (c == ',') {
        eat();
        c = peek();
    } else {
        fail_peek(Code::expected_list_comma_or_end);
    }
    if (c == ']') fail_peek(Code::trailing_comma);
    if (c < 0) fail_peek(Code::eof_value);
    return true;
}

void Reader::end_array() {
    int c = peek();
    if (c == ']') {
        eat();
        return;
    }
    if (c < 0) fail_peek(Code::eof_list);
    fail_peek(Code::expected_list_comma_or_end);
}

// Closes an array after the caller has read the elements it wants. A remaining comma is consumed
// so the error points past it; it is reported as a trailing comma when ']' follows and as trailing
// characters otherwise.
void Reader::end_record_array() {
    int c = peek();
    if (c == ']') {
        eat();
        return;
    }
    if (c < 0) fail_peek(Code::eof_list);
    if (c == ',') {
        eat();
        fail_peek(peek() == ']' ? Code::trailing_comma : Code::trailing_characters);
    }
    fail_peek(Code::trailing_characters);
}

// Consumes close only when it is the next byte, and never fails.
void Reader::settle_after_record(char close) {
    if (peek() == static_cast<unsigned char>(close)) eat();
}

// Any byte that peek() still sees after the document fails as trailing characters.
void Reader::expect_end_of_document() {
    if (peek() >= 0) fail_peek(Code::trailing_characters);
}

// Checks and discards one value of any kind, with the same syntax and depth checks as reading it.
// scratch is reused for every string and key.
void Reader::skip_value() {
    std::string scratch;
    int c = peek();
    switch (c) {
        // fail_peek throws, so this case does not fall through.
        case -1: fail_peek(Code::eof_value);
        case 'n': eat(); parse_ident("ull"); return;
        case 't': eat(); parse_ident("rue"); return;
        case 'f': eat(); parse_ident("alse"); return;
        case '"': read_string(scratch); return;
        case '[': {
            begin_array();
            bool first = true;
            while (next_element(first)) skip_value();
            end_array();
            leave();
            return;
        }
        case '{': {
            begin_object();
            bool first = true;
            while (next_key(first, scratch)) {
                colon();
                skip_value();
            }
            end_object();
            leave();
            return;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                read_number();
                return;
            }
            fail_peek(Code::expected_value);
    }
}

// Builds a dynamic Value for one value of any kind. Duplicate object keys are accepted, and
// through out[key] the last one wins. Big integers are turned into a double by strtod, so they
// lose exactness.
Value Reader::read_any() {
    int c = peek();
    switch (c) {
        case -1: fail_peek(Code::eof_value);
        case 'n': eat(); parse_ident("ull"); return Value(nullptr);
        case 't': eat(); parse_ident("rue"); return Value(true);
        case 'f': eat(); parse_ident("alse"); return Value(false);
        case '"': {
            std::string s;
            read_string(s);
            return Value(std::move(s));
        }
        case '[': {
            begin_array();
            Value out = Value::array();
            bool first = true;
            while (next_element(first)) out.push_back(read_any());
            end_array();
            leave();
            return out;
        }
        case '{': {
            begin_object();
            Value out = Value::object();
            bool first = true;
            std::string key;
            while (next_key(first, key)) {
                colon();
                out[key] = read_any();
            }
            end_object();
            leave();
            return out;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n = read_number();
                switch (n.type) {
                    case Number::Type::u64: return Value(n.u);
                    case Number::Type::i64: return Value(n.i);
                    case Number::Type::f64: return Value(n.f);
                    case Number::Type::big: return Value(std::strtod(std::string(n.text).c_str(), nullptr));
                }
            }
            fail_peek(Code::expected_value);
    }
}

}  // namespace detail
}  // namespace zq::json
