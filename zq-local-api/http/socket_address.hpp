#pragma once
// A numeric socket address: "127.0.0.1:8081" or "[::1]:8081"; host names are not resolved.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::api {

struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    std::uint16_t port = 0;

    // The usual text form, IPv6 in square brackets.
    std::string to_string() const;
};

// None when `text` is not an IPv4 address and port or a bracketed IPv6 address and port.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace zq::api
