#pragma once
// What the scrubbing tests look for: a secret, or any part of it long enough to matter,
// left in a text.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace zq::testing {

// Whether any eight characters of `secret` in a row survive in `text`.
inline bool leaks_part_of(const std::string& text, const std::string& secret) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
        if (text.find(secret.substr(i, 8)) != std::string::npos) return true;
    return false;
}

// Each byte of `bytes` as the printf `format` writes it ("\\x%02x", "%%25%02X").
inline std::string each_byte_as(std::string_view bytes, const char* format) {
    std::string out;
    for (unsigned char c : bytes) {
        char buf[16];
        std::snprintf(buf, sizeof buf, format, c);
        out += buf;
    }
    return out;
}

// The text of a line before `form_size` bytes of a secret's form that a cut leaves one byte
// short: its first `kept` characters stay when exactly `held_back` bytes go. Printable,
// with no white space at the end of what stays.
inline std::string head_of_a_cut_line(std::size_t form_size, std::size_t held_back, std::size_t kept) {
    std::string head = "progress ";
    const std::size_t size = held_back + kept + 1 - form_size;
    while (head.size() < size) head += "#=";
    head.resize(size);
    return head;
}

}  // namespace zq::testing
