/*
 * Parses "host:port" text into a SocketAddress and formats one back, using inet_pton and
 * inet_ntop, so only numeric IPv4 or bracketed IPv6 hosts are accepted and nothing is looked up.
 */
#include "zq-local-api/http/socket_address.hpp"

#include <arpa/inet.h>

#include "zq-common/compiler.hpp"

namespace zq::api {

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // The last colon splits host from port, so the colons inside a bracketed IPv6 host stay in the
    // host: "[::1]:8081" gives host "[::1]" and port "8081".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (port.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit, so "65536" fails at its last digit and the value can never
        // overflow; leading zeros are accepted, so "08081" is port 8081.
        if (value > 65535) return std::nullopt;
    }

    SocketAddress out;
    out.port = static_cast<std::uint16_t>(value);
    // Only a bracketed host is tried as IPv6. An unbracketed "::1:80" splits into host "::1",
    // which then fails as IPv4.
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        std::string inner(host.substr(1, host.size() - 2));
        if (inet_pton(AF_INET6, inner.c_str(), out.bytes.data()) != 1) return std::nullopt;
        out.v6 = true;
        return out;
    }
    // inet_pton takes only the strict dotted quad: four decimal parts, no leading zeros.
    std::string v4(host);
    // An empty host, as in ":80", fails here too, because inet_pton does not accept it.
    if (inet_pton(AF_INET, v4.c_str(), out.bytes.data()) != 1) return std::nullopt;
    return out;
}

std::string SocketAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    // For IPv4, inet_ntop reads only the first 4 bytes.
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    ZQ_GCC_BUG_105651_BEGIN
    std::string host = v6 ? "[" + std::string(buf) + "]" : std::string(buf);
    ZQ_GCC_BUG_105651_END
    return host + ":" + std::to_string(port);
}

}  // namespace zq::api
