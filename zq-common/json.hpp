#pragma once
// Typed JSON records: one declaration per record drives both the strict streaming
// reader and the writer.
//
// Declaring a record, inside the struct:
//
//     static constexpr std::string_view json_name = "GatewayDraftRequest";
//     static constexpr auto json_fields() {
//         return std::tuple{json::required("id", &GatewayDraftRequest::id),
//                           json::defaulted("settings", &GatewayDraftRequest::settings)};
//     }
//
// The declaration order is the writing order and the order of the array form.
// `optional` members are std::optional and read absent or null as none; `defaulted`
// members keep the value of a default-constructed record when absent, and refuse null.
//
// Declaring a kind (an enum whose values are 0..N-1 in variant order), beside the enum:
//
//     constexpr std::array<std::string_view, 4> json_names(GatewayKind) {
//         return {"telegram", "discord", "email", "webhook"};
//     }
//
// Field types: std::string, bool, std::uint16_t, std::uint32_t, std::uint64_t,
// std::int64_t, std::optional<T>, std::vector<T>, std::map<std::string, T>, records,
// kinds and json::Value (any JSON, read and written as it is).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zq-common/expected.hpp"

namespace zq::json {

using Value = nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;

// A reader error. `to_string` gives the text clients and logs see:
// "{path}: {message} at line {line} column {column}", the path left out at the top level.
struct Error {
    enum class Category { syntax, data };
    Category category = Category::syntax;
    std::string message;
    std::string path;  // request bodies only
    std::size_t line = 0;
    std::size_t column = 0;

    bool is_syntax() const { return category == Category::syntax; }
    std::string to_string() const;
};

enum class Presence { required, optional, defaulted };

template <class Owner, class T>
struct Field {
    std::string_view key;
    T Owner::*member;
    Presence presence;
};

template <class Owner, class T>
constexpr Field<Owner, T> required(std::string_view key, T Owner::*member) {
    return {key, member, Presence::required};
}
template <class Owner, class T>
constexpr Field<Owner, std::optional<T>> optional(std::string_view key, std::optional<T> Owner::*member) {
    return {key, member, Presence::optional};
}
template <class Owner, class T>
constexpr Field<Owner, T> defaulted(std::string_view key, T Owner::*member) {
    return {key, member, Presence::defaulted};
}

template <class T>
concept Record = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

template <class T>
concept Kind = std::is_enum_v<T> && requires(T v) { json_names(v); };

template <Kind E>
constexpr std::string_view kind_name(E value) {
    return json_names(E{})[static_cast<std::size_t>(value)];
}

// Reads a request body: the key path is tracked and only the first complete JSON value
// is read; what follows it is not examined.
template <class T>
Expected<T, Error> read_body(std::string_view bytes);

// Reads one of the program's own files: one JSON value, then only white space.
template <class T>
Expected<T, Error> read_document(std::string_view text);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T, class C, class A>
struct is_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
Value to_value(const T& v);

}  // namespace detail

// Writing: keys in declaration order, optionals as null, maps in byte order of their keys.
template <class T>
Value to_value(const T& v) {
    return detail::to_value(v);
}

std::string dump_compact(const Value& v);
// Two-space indent, no final line feed.
std::string dump_pretty(const Value& v);

template <class T>
std::string write_compact(const T& v) {
    return dump_compact(to_value(v));
}
template <class T>
std::string write_pretty(const T& v) {
    return dump_pretty(to_value(v));
}

namespace detail {

template <class T>
Value to_value(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (is_optional<T>::value) {
        return v ? to_value(*v) : Value(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Value out = Value::array();
        for (const auto& item : v) out.push_back(to_value(item));
        return out;
    } else if constexpr (is_map<T>::value) {
        Value out = Value::object();
        for (const auto& [key, item] : v) out.emplace(key, to_value(item));
        return out;
    } else if constexpr (Kind<T>) {
        return Value(std::string(kind_name(v)));
    } else if constexpr (Record<T>) {
        Value out = Value::object();
        std::apply([&](const auto&... f) { (out.emplace(std::string(f.key), to_value(v.*(f.member))), ...); },
                   T::json_fields());
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

}  // namespace detail

}  // namespace zq::json

// The reader's templates, which every reading of a record instantiates.
#include "zq-common/detail/json_reader.hpp"
