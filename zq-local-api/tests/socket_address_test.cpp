// Bind addresses: numeric forms only.
#include <gtest/gtest.h>

#include "zq-local-api/http/socket_address.hpp"

namespace zq::api {
namespace {

// Each row pairs an input with the text to_string must give back, and a null second field means
// parse_socket_address must refuse it. The rows show that IPv6 is printed in compressed form, a
// leading zero is accepted in the port but not in an IPv4 octet, a host name or a missing port is
// refused, and surrounding whitespace is refused too.
TEST(SocketAddress, NumericFormsOnly) {
    struct Case {
        const char* text;
        const char* shown;  // null: refused
    };
    const Case cases[] = {
        {"127.0.0.1:8081", "127.0.0.1:8081"},
        {"0.0.0.0:8081", "0.0.0.0:8081"},
        {"[::]:8081", "[::]:8081"},
        {"[::1]:0", "[::1]:0"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
        {"127.0.0.1:08081", "127.0.0.1:8081"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"localhost:8081", nullptr},
        {"", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.1:+80", nullptr},
        {"127.0.0.01:80", nullptr},
        {"127.0.1:80", nullptr},
        {"::1:80", nullptr},
        {"[::1]", nullptr},
        {"[::1:80", nullptr},
        {"[127.0.0.1]:80", nullptr},
        {" 127.0.0.1:80", nullptr},
        {"127.0.0.1:80 ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parse_socket_address(c.text);
        if (!c.shown) {
            EXPECT_FALSE(a);
        } else {
            // ASSERT rather than EXPECT, so a refused address ends this case before the
            // dereference on the next line.
            ASSERT_TRUE(a);
            EXPECT_EQ(a->to_string(), c.shown);
        }
    }
}

}  // namespace
}  // namespace zq::api
