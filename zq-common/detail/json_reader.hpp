/*
 * The strict JSON reader parses text straight into program types, with no tree in between unless a
 * `Value` is asked for. `read_value` picks a reader by the target type and recurses through
 * records, enums, optionals, vectors and maps, and `Reader` does the byte-level work. Every fault
 * is thrown as a `Failure`: `at_segment` adds key and index steps to its path while the exception
 * unwinds, and `read_body` or `read_document` catches it at the top. Each template that opens an
 * object or array calls `leave()` after the closing bracket, so nesting depth is counted against
 * the 128 that `depth_left_` starts with.
 */
#pragma once
// The strict streaming reader behind json::read_body and json::read_document: the byte
// reader and the templates that walk a record's declaration. Reached through json.hpp.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zq-common/json.hpp"

namespace zq::json {

namespace detail {

enum class Code {
    eof_list,
    eof_object,
    eof_string,
    eof_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character,
    key_must_be_a_string,
    lone_leading_surrogate,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
};

// One step of an error's key path. Object members use `key` with `index == no_index`; list
// elements and record-array positions leave `key` empty and set `index`.
struct Segment {
    static constexpr std::size_t no_index = static_cast<std::size_t>(-1);
    std::string key;
    std::size_t index = no_index;
};

// Thrown inside the reader only; the public functions turn it into an Error value.
struct Failure {
    // Its `path` field is filled from the segments only by `read_body`; `read_document` returns
    // the error without it.
    Error error;
    std::vector<Segment> path;  // outermost first
};

std::string path_text(const std::vector<Segment>& path);

// `type` tells which member holds the value. `read_integer` checks `u` only against a maximum and
// `i` only against a minimum, and refuses `big` for every width; `text` is the literal for `big`.
struct Number {
    enum class Type { u64, i64, f64, big } type = Type::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view text;  // the literal, for integers beyond 64 bits
};

// The byte-level half of the reader. Error positions: the line counts from 1, the column
// is the number of bytes read on that line; a fault found on a byte includes that byte.
class Reader {
public:
    // The reader keeps a view, so the text must outlive it.
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips white space; the next byte, or -1 at the end. Nothing else is consumed.
    int peek() {
        // Only the four JSON white-space bytes are skipped. The byte is returned as unsigned, so
        // bytes from 0x80 up stay positive and never read as the end (-1).
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    // Advances one byte unchecked; call it only after `peek` returned a byte.
    void eat() { ++pos_; }
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    [[noreturn]] void fail(Code code) { fail_at(code, pos_); }
    // The position is one past the peeked byte, so the fault includes it. It is clamped at the
    // end, so on empty or exhausted input it stays at the text's size.
    [[noreturn]] void fail_peek(Code code) { fail_at(code, std::min(pos_ + 1, text_.size())); }
    [[noreturn]] void fail_at(Code code, std::size_t at);
    [[noreturn]] void fail_data(std::string message);
    // A value of the wrong type: scalars are consumed first, so the position follows them.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // Strings: call with the opening quote next.
    void read_string(std::string& out);
    void parse_ident(std::string_view rest);
    Number read_number();
    bool read_bool(std::string_view expected);
    void read_null_or_fail(std::string_view expected);
    void skip_value();
    Value read_any();

    // Object and array walking, as the typed reader needs it.
    void begin_object();                            // '{' is next
    bool next_key(bool& first, std::string& key);   // false at '}' (left in place)
    void colon();
    void end_object();
    void begin_array();                             // '[' is next
    bool next_element(bool& first);                 // false at ']' (left in place)
    void end_array();
    void end_record_array();                        // more values than keys are refused
    // Gives back one level of depth; it must follow each `begin_object` or `begin_array` once its
    // closing bracket has been read.
    void leave() { ++depth_left_; }

    // After a record-level fault: consume the closing bracket if it is next, so the
    // position reads as after the record.
    void settle_after_record(char close);
    void expect_end_of_document();

private:
    [[noreturn]] void throw_error(Error::Category category, std::string message, std::size_t at);
    void enter();
    void parse_escape(std::string* out);
    std::uint16_t hex4();
    void check_utf8(std::string_view bytes);

    std::string_view text_;
    std::size_t pos_ = 0;
    // The nesting budget shared by all nested reads of one document.
    int depth_left_ = 128;
};

std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
std::string invalid_length_expectation(std::string_view record, std::size_t keys);
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);

template <class T>
void read_value(Reader& r, T& out);

// A non-number first byte fails as a wrong type before anything is consumed. Otherwise the number
// is read whole and fitted to `T`. For example, with a u16 target, "70000" is u64 70000 > 65535,
// so the error is "invalid value: ..., expected u16". "-1" into an unsigned type fails the same
// way, and a fraction fails as "invalid type".
template <class T>
void read_integer(Reader& r, T& out, std::string_view width) {
    int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) {
        if (c < 0) r.fail_peek(Code::eof_value);
        r.fail_invalid_type(width);
    }
    Number n = r.read_number();
    // `fail_data` never returns, so `out` is left unassigned when a bound is exceeded.
    auto too_big = [&] {
        r.fail_data("invalid value: " + describe_number(n) + ", expected " + std::string(width));
    };
    if constexpr (std::is_signed_v<T>) {
        if (n.type == Number::Type::u64) {
            // The maximum of a signed `T` is positive, so it widens to u64 without loss before the
            // comparison.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) too_big();
            out = static_cast<T>(n.u);
        } else if (n.type == Number::Type::i64) {
            if (n.i < std::numeric_limits<T>::min()) too_big();
            out = static_cast<T>(n.i);
        } else if (n.type == Number::Type::big) {
            too_big();
        } else {
            r.fail_data("invalid type: " + describe_number(n) + ", expected " + std::string(width));
        }
    } else {
        if (n.type == Number::Type::u64) {
            if (n.u > std::numeric_limits<T>::max()) too_big();
            out = static_cast<T>(n.u);
        } else if (n.type == Number::Type::i64 || n.type == Number::Type::big) {
            too_big();
        } else {
            r.fail_data("invalid type: " + describe_number(n) + ", expected " + std::string(width));
        }
    }
}

// Adds the key path while an error unwinds, so the innermost value's path is kept and
// reading costs nothing for it until something fails.
template <class F>
void at_segment(Segment segment, F&& body) {
    // Nested calls each prepend their segment as the exception passes, so the outermost segment
    // ends up first.
    try {
        body();
    } catch (Failure& f) {
        f.path.insert(f.path.begin(), std::move(segment));
        throw;
    }
}

// A record is read from an object keyed by the field keys, or from an array holding the fields in
// declaration order. Each field entry supplies `key`, `member` and `presence`.
template <Record T>
void read_record(Reader& r, T& out) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    constexpr auto keys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, count>{f.key...}; }, fields);
    // Maps a runtime index to the field at that compile-time position. The `||` fold stops at the
    // first match, and an index equal to `count` matches no field.
    auto with_field = [&](std::size_t index, auto&& fn) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((I == index ? (fn(std::get<I>(fields)), true) : false) || ...);
        }(std::make_index_sequence<count>{});
    };

    int c = r.peek();
    if (c == '{') {
        r.begin_object();
        std::array<bool, count> seen{};
        bool first = true;
        std::string key;
        while (r.next_key(first, key)) {
            // An unknown key gives `count` and its value is skipped. Only known keys are checked
            // for duplicates, so a repeated unknown key passes.
            std::size_t index = std::find(keys.begin(), keys.end(), key) - keys.begin();
            if (index < count && seen[index]) {
                // The reader moves past the closing bracket first, so the duplicate's error
                // position reads as after the record.
                r.settle_after_record('}');
                r.fail_data("duplicate field `" + key + "`");
            }
            at_segment({key, Segment::no_index}, [&] {
                r.colon();
                if (index == count) {
                    r.skip_value();
                } else {
                    seen[index] = true;
                    with_field(index, [&](const auto& f) { read_value(r, out.*(f.member)); });
                }
            });
        }
        r.end_object();
        // This check runs only once the object has closed. A missing required field fails; a
        // missing optional field is reset. Any other field keeps the value `out` already had.
        for (std::size_t i = 0; i < count; ++i) {
            if (seen[i]) continue;
            with_field(i, [&](const auto& f) {
                if (f.presence == Presence::required) r.fail_data("missing field `" + std::string(f.key) + "`");
                if constexpr (is_optional<std::remove_cvref_t<decltype(out.*(f.member))>>::value)
                    (out.*(f.member)).reset();
            });
        }
        r.leave();
    } else if (c == '[') {
        r.begin_array();
        bool first = true;
        bool ended = false;
        // Once the array runs short, `ended` stops further `next_element` calls, and every later
        // field must be defaulted. For example, with three fields, `[1]` and a required second
        // field gives "invalid length 1, expected ...".
        for (std::size_t i = 0; i < count; ++i) {
            with_field(i, [&](const auto& f) {
                if (!ended && r.next_element(first)) {
                    at_segment({{}, i}, [&] { read_value(r, out.*(f.member)); });
                    return;
                }
                ended = true;
                if (f.presence != Presence::defaulted) {
                    r.settle_after_record(']');
                    r.fail_data("invalid length " + std::to_string(i) + ", expected " +
                                invalid_length_expectation(T::json_name, count));
                }
            });
        }
        // Runs after all declared fields; an array with more elements than fields is refused here.
        r.end_record_array();
        r.leave();
    } else {
        if (c < 0) r.fail_peek(Code::eof_value);
        r.fail_invalid_type("struct " + std::string(T::json_name));
    }
}

template <Kind E>
void read_kind(Reader& r, E& out) {
    // A name's position in `json_names` is cast to the enum value, so the names must follow the
    // enumerators in order from 0.
    constexpr auto names = json_names(E{});
    auto lookup = [&](const std::string& s) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == s) {
                out = static_cast<E>(i);
                return;
            }
        }
        r.fail_data(unknown_variant(s, names.data(), names.size()));
    };
    std::string s;
    int c = r.peek();
    // A plain string names the variant directly; the object form must be `{"name": null}`, with
    // exactly one key.
    if (c == '"') {
        r.read_string(s);
        lookup(s);
    } else if (c == '{') {
        r.begin_object();
        int k = r.peek();
        if (k == '"') {
            r.read_string(s);
            lookup(s);
        } else if (k < 0) {
            r.fail_peek(Code::eof_value);
        } else {
            r.fail_invalid_type("variant identifier");
        }
        at_segment({s, Segment::no_index}, [&] {
            r.colon();
            r.read_null_or_fail("unit");
        });
        // Only the closing brace may follow the null; a comma or a second key fails as
        // `expected_value`.
        int e = r.peek();
        if (e == '}') {
            r.eat();
        } else if (e < 0) {
            r.fail(Code::eof_object);
        } else {
            r.fail(Code::expected_value);
        }
        r.leave();
    } else if (c < 0) {
        r.fail_peek(Code::eof_value);
    } else {
        r.fail_peek(Code::expected_value);
    }
}

// The reader is chosen at compile time by type. Integer widths other than the four listed, and any
// other type, stop the build through the dependent `static_assert`.
template <class T>
void read_value(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        int c = r.peek();
        if (c == '"') {
            r.read_string(out);
        } else {
            if (c < 0) r.fail_peek(Code::eof_value);
            r.fail_invalid_type("a string");
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        out = r.read_bool("a boolean");
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        read_integer(r, out, "u16");
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        read_integer(r, out, "u32");
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        read_integer(r, out, "u64");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        read_integer(r, out, "i64");
    } else if constexpr (std::is_same_v<T, Value>) {
        out = r.read_any();
    } else if constexpr (is_optional<T>::value) {
        // A leading 'n' must spell `null`; anything else is read as the inner type, so a wrong
        // inner type is reported against that type.
        if (r.peek() == 'n') {
            r.eat();
            r.parse_ident("ull");
            out.reset();
        } else {
            typename T::value_type inner{};
            read_value(r, inner);
            out = std::move(inner);
        }
    } else if constexpr (is_vector<T>::value) {
        int c = r.peek();
        if (c != '[') {
            if (c < 0) r.fail_peek(Code::eof_value);
            r.fail_invalid_type("a sequence");
        }
        r.begin_array();
        // Existing elements are dropped first, so the result holds only the read ones; a fault
        // partway leaves the elements read so far.
        out.clear();
        bool first = true;
        std::size_t index = 0;
        while (r.next_element(first)) {
            typename T::value_type item{};
            at_segment({{}, index++}, [&] { read_value(r, item); });
            out.push_back(std::move(item));
        }
        r.end_array();
        r.leave();
    } else if constexpr (is_map<T>::value) {
        int c = r.peek();
        if (c != '{') {
            if (c < 0) r.fail_peek(Code::eof_value);
            r.fail_invalid_type("a map");
        }
        r.begin_object();
        out.clear();
        bool first = true;
        std::string key;
        while (r.next_key(first, key)) {
            typename T::mapped_type item{};
            at_segment({key, Segment::no_index}, [&] {
                r.colon();
                read_value(r, item);
            });
            // A repeated map key overwrites the earlier value, unlike a record, which refuses
            // duplicate fields.
            out.insert_or_assign(key, std::move(item));
        }
        r.end_object();
        r.leave();
    } else if constexpr (Kind<T>) {
        read_kind(r, out);
    } else if constexpr (Record<T>) {
        read_record(r, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

}  // namespace detail

// Reads a request body: the key path is tracked and only the first complete JSON value
// is read; what follows it is not examined.
template <class T>
Expected<T, Error> read_body(std::string_view bytes) {
    // `T` is default-constructed first, so absent non-required record fields keep their defaults.
    // The reader stops right after the value, and the text after it is never scanned.
    detail::Reader r(bytes);
    try {
        T out{};
        detail::read_value(r, out);
        return out;
    } catch (detail::Failure& f) {
        f.error.path = detail::path_text(f.path);
        return unexpected(std::move(f.error));
    }
}

// Reads one of the program's own files: one JSON value, then only white space.
template <class T>
Expected<T, Error> read_document(std::string_view text) {
    // `expect_end_of_document` allows only white space after the value.
    detail::Reader r(text);
    try {
        T out{};
        detail::read_value(r, out);
        r.expect_end_of_document();
        return out;
    } catch (detail::Failure& f) {
        return unexpected(std::move(f.error));
    }
}

}  // namespace zq::json
