// Static file paths and dates.
#include <gtest/gtest.h>

#include "zq-local-api/http/static_files.hpp"

namespace zq::api {
namespace {

TEST(StaticPaths, DecodingAndConfinement) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", ""},
        {"/index.html", "index.html"},
        {"/a/b.js", "a/b.js"},
        {"//a///./b.js", "a/b.js"},
        {"/file%20name.txt", "file name.txt"},
        {"/%41", "A"},
        {"/..", nullptr},
        {"/../x", nullptr},
        {"/a/../x", nullptr},
        {"/%2e%2e/x", nullptr},
        {"/%2E%2E/x", nullptr},
        {"/a/%2e%2e%2fx", nullptr},
        {"/..%2fx", nullptr},
        {"/%00", nullptr},
        {"/%zz", nullptr},
        {"/%4", nullptr},
        {"/a%5c..%5cx", nullptr},
        {"/...", "..."},
        {"/..a", "..a"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto r = static_relative_path(in);
        if (!out) {
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, out);
        }
    }
}

TEST(StaticPaths, HttpDates) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_FALSE(parse_http_date("yesterday"));
    EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT junk"));
}

}  // namespace
}  // namespace zq::api
