// Request framing: which Transfer-Encoding and Content-Length combinations are refused,
// folded framing fields, and absolute-form targets.
#include <gtest/gtest.h>

#include "zq-local-api/http/request_framing.hpp"

namespace {

using namespace zq::api;

// framing_refusal answers 0 to accept a request's framing and otherwise the status to refuse it
// with; the table expects 400 when chunked is missing, repeated, not the last coding, has
// parameters, is sent with HTTP/1.0 or comes with a Content-Length, and 501 only when chunked is
// last but another coding comes before it. Empty list elements such as "chunked, " are skipped,
// but an empty value is refused.
TEST(RequestFraming, TransferCodingsAndLengths) {
    struct Case {
        Headers headers;
        // Major and minor digits run together: 11 is HTTP/1.1 and 10 is HTTP/1.0, so the failure
        // message prints version % 10 as the minor digit.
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
        // Builds a readable header list so that a failing case can be told apart from the others
        // in the output.
        for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
        EXPECT_EQ(framing_refusal(c.headers, c.version), c.expected) << shown << " HTTP/1." << c.version % 10;
    }
}

struct FoldCase {
    const char* name;
    std::string head;
    bool folded;
};

// A head counts as folded when any field line starts with a space or a tab, the first field line
// included; white space inside a value does not count, bytes after the blank line that ends the
// head are not looked at, and bare line feeds end lines just as CRLF does.
const std::vector<FoldCase> fold_cases = {
    {"no fold", "PUT / HTTP/1.1\r\ntransfer-encoding: chunked\r\nhost: x\r\n\r\n", false},
    {"a folded coding", "PUT / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
    {"a coding list folded with a tab", "PUT / HTTP/1.1\r\ntransfer-encoding: gzip,\r\n\tchunked\r\n\r\n", true},
    {"a folded length", "PUT / HTTP/1.1\r\nhost: x\r\nCONTENT-LENGTH:\r\n 5\r\n\r\n", true},
    // Any folded field: a front end that trims the indent reads the line as a field of its own.
    {"another field folded", "PUT / HTTP/1.1\r\nx-note: a,\r\n b\r\ntransfer-encoding: chunked\r\n\r\n", true},
    {"a length hidden in a folded field", "GET / HTTP/1.1\r\nX-Pad: a\r\n Content-Length: 158\r\n\r\n", true},
    {"the field after a coding folded", "PUT / HTTP/1.1\r\ntransfer-encoding: chunked\r\nx-a: 1\r\n 2\r\n\r\n",
     true},
    {"a name that only begins like one", "PUT / HTTP/1.1\r\ncontent-length-x: 1\r\n 2\r\n\r\n", true},
    {"white space before the first field", "GET / HTTP/1.1\r\n\thost: x\r\n\r\n", true},
    {"white space inside a value", "GET / HTTP/1.1\r\nx-a: 1 \t 2\r\nx-b:\t3\r\n\r\n", false},
    {"after the head, in the body", "PUT / HTTP/1.1\r\ncontent-length: 24\r\n\r\ncontent-length: 1\r\n 2\r\n",
     false},
    {"bare line feeds", "PUT / HTTP/1.1\ntransfer-encoding:\n chunked\n\n", true},
};

TEST(RequestFraming, FoldedLinesInAWholeHead) {
    for (const auto& c : fold_cases) {
        SCOPED_TRACE(c.name);
        // A new scan for each case, since a FoldScan keeps where it stopped between calls.
        FoldScan scan;
        EXPECT_EQ(scan.folded(c.head), c.folded);
    }
}

// However the head arrives, each line is read once and the answer is the same.
TEST(RequestFraming, FoldedLinesInAHeadByteByByte) {
    for (const auto& c : fold_cases) {
        SCOPED_TRACE(c.name);
        FoldScan scan;
        bool folded = false;
        // Each call sees the whole prefix so far, one byte longer than the last; the loop stops at
        // the first true, so the result is the one for the whole head unless a fold showed up
        // earlier.
        for (std::size_t n = 1; n <= c.head.size() && !folded; ++n) folded = scan.folded(std::string_view(c.head).substr(0, n));
        EXPECT_EQ(folded, c.folded);
    }
}

// A parser takes the head from the front, a whole field at a time: what is left is looked
// at from where the scan stopped.
TEST(RequestFraming, FoldedLinesAfterTheParserTookSome) {
    // The head stops inside a field with no line end yet, so nothing can be judged folded.
    std::string head = "PUT / HTTP/1.1\r\nhost: x\r\ntransfer-encoding:";
    FoldScan scan;
    EXPECT_FALSE(scan.folded(head));
    // taken(n) says the parser dropped n bytes from the front, so the next buffer starts n bytes
    // further on than the scan's own offsets.
    scan.taken(std::string_view("PUT / HTTP/1.1\r\nhost: x\r\n").size());
    std::string rest = "transfer-encoding:\r\n chunked\r\n\r\n";
    // What is left repeats the unfinished field, and its folded continuation is now seen.
    EXPECT_TRUE(scan.folded(rest));

    FoldScan other;
    EXPECT_FALSE(other.folded("PUT / HTTP/1.1\r\ntransfer-encoding: chunked\r\nx"));
    // The scan had already looked at the lone "x"; after the first two lines are taken, that "x"
    // becomes the start of the next buffer.
    other.taken(std::string_view("PUT / HTTP/1.1\r\ntransfer-encoding: chunked\r\n").size());
    EXPECT_TRUE(other.folded("x-a: 1\r\n 2\r\n\r\n"));
}

// Only http and https targets, in any letter case, lose their scheme and authority; a missing path
// becomes "/" and the query is kept.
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
    // An empty authority is not treated as absolute form, so the target is left alone.
    EXPECT_EQ(origin_form("http:///a"), "http:///a");
}

}  // namespace
