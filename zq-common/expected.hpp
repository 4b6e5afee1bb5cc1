/*
 * Holds either a success value or an error. Errors go in through unexpected(), so the two stay
 * apart even when T and E are the same type. Callers test the result with operator bool and then
 * take value() or error(), and each accessor asserts the matching state. The void specialization
 * carries only an optional error, and a default-built one means success.
 */
#pragma once
// A value or an error. Errors are values across component boundaries; std::expected
// arrives only with C++23.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zq {

template <class E>
struct Unexpected {
    E error;
};

// Decays its argument, so an lvalue error is copied into the wrapper and an rvalue is moved.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Accepts any Unexpected<U> whose error can build an E, for example a string literal for a
    // std::string error.
    template <class U>
    Expected(Unexpected<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // The assert checks only in debug builds. Otherwise std::get throws bad_variant_access when
    // the state is wrong.
    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    // Alternatives are reached by index, 0 for the value and 1 for the error, so this still works
    // when T and E are the same type.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class U>
    Expected(Unexpected<U> e) : error_(std::move(e.error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    E& error() & { assert(error_); return *error_; }
    const E& error() const& { assert(error_); return *error_; }
    E&& error() && { assert(error_); return std::move(*error_); }

private:
    std::optional<E> error_;  // so an error type needs no default constructor
};

}  // namespace zq
