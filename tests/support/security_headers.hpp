#pragma once
// The security headers every answer carries, and the one check of them.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"

namespace zq::test {

inline const std::vector<std::pair<std::string, std::string>> security_headers = {
    {"cache-control", "no-store"},
    {"pragma", "no-cache"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"cross-origin-opener-policy", "same-origin"},
    {"cross-origin-resource-policy", "same-origin"},
    {"origin-agent-cluster", "?1"},
};

// All seven, once each, in this order.
inline void expect_security_headers(const HttpResponse& r) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) {
        for (const auto& [name, value] : security_headers) {
            if (header_name_equals(k, name)) {
                names.push_back(name);
                EXPECT_EQ(v, value) << name;
            }
        }
    }
    std::vector<std::string> expected;
    for (const auto& h : security_headers) expected.push_back(h.first);
    EXPECT_EQ(names, expected);
}

}  // namespace zq::test
