// Request framing: which Transfer-Encoding and Content-Length combinations are refused,
// and absolute-form targets.
#include <gtest/gtest.h>

#include "zq-local-api/http/request_framing.hpp"

namespace {

using namespace zq::api;

TEST(RequestFraming, TransferCodingsAndLengths) {
    struct Case {
        Headers headers;
        unsigned version;
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {{}, 11, 0},
        {{{"Content-Length", "12"}}, 11, 0},
        {{{"Content-Length", "12"}, {"content-length", "12"}}, 11, 0},
        {{{"Content-Length", "12, 12"}}, 11, 0},
        {{{"Transfer-Encoding", "chunked"}}, 11, 0},
        {{{"Transfer-Encoding", " CHUNKED\t"}}, 11, 0},
        {{{"Transfer-Encoding", "chunked, "}}, 11, 0},
        {{{"Transfer-Encoding", "gzip"}}, 11, 400},
        {{{"Transfer-Encoding", "chunked, chunked"}}, 11, 400},
        {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 11, 400},
        {{{"Transfer-Encoding", "chunked, gzip"}}, 11, 400},
        {{{"Transfer-Encoding", "chunked;x=1"}}, 11, 400},
        {{{"Transfer-Encoding", ""}}, 11, 400},
        {{{"Transfer-Encoding", "gzip, chunked"}}, 11, 501},
        {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 11, 501},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 11, 400},
        {{{"Transfer-Encoding", "chunked"}}, 10, 400},
        {{{"Content-Length", "12"}, {"Content-Length", "13"}}, 11, 400},
        {{{"Content-Length", "12, 13"}}, 11, 400},
        {{{"Content-Length", "+12"}}, 11, 400},
        {{{"Content-Length", "0x10"}}, 11, 400},
        {{{"Content-Length", ""}}, 11, 400},
        {{{"Content-Length", "99999999999999999999999"}}, 11, 400},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
        EXPECT_EQ(framing_refusal(c.headers, c.version), c.expected) << shown << " HTTP/1." << c.version % 10;
    }
}

TEST(RequestFraming, AbsoluteFormBecomesOriginForm) {
    EXPECT_EQ(origin_form("http://127.0.0.1/healthz"), "/healthz");
    EXPECT_EQ(origin_form("HTTP://127.0.0.1:8081/api/v1/setup/draft?x=1"), "/api/v1/setup/draft?x=1");
    EXPECT_EQ(origin_form("https://[::1]:8081/a"), "/a");
    EXPECT_EQ(origin_form("http://host"), "/");
    EXPECT_EQ(origin_form("http://host?q=1"), "/?q=1");
    // Every other form is left as it came.
    EXPECT_EQ(origin_form("/healthz"), "/healthz");
    EXPECT_EQ(origin_form("/a?next=http://x/y"), "/a?next=http://x/y");
    EXPECT_EQ(origin_form("*"), "*");
    EXPECT_EQ(origin_form("127.0.0.1:8081"), "127.0.0.1:8081");
    EXPECT_EQ(origin_form("ftp://host/a"), "ftp://host/a");
    EXPECT_EQ(origin_form("http:///a"), "http:///a");
}

}  // namespace
