// The built daemon over loopback: health check, security headers, 405, fallback, the
// static setup UI, and the restored install progress.
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/security_headers.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace zq::test;
using zq::testing::write_file;

// Builds daemon options that put the state, draft, secret and progress paths inside the given
// TempDir, so no two tests share files. Any extra flags, such as {"--setup-ui-dir", ui} in
// StaticUi, come after these four pairs.
DaemonOptions temp_daemon(const TempDir& dir, std::vector<std::string> extra = {}) {
    DaemonOptions o;
    o.args = {"--state-path", dir.file("bootstrap-state.json"), "--draft-path", dir.file("setup/staged-config.json"),
              "--secret-path", dir.file("setup/staged-secrets.json"), "--progress-path",
              dir.file("setup/install-progress.json")};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
}

// Sets both the access time and the modification time to t seconds with zero microseconds. The
// utimes result is ignored, so a failure would only show later as a Last-Modified or
// conditional-request mismatch.
void set_mtime(const std::string& path, time_t t) {
    timeval times[2] = {{t, 0}, {t, 0}};
    ::utimes(path.c_str(), times);
}

// Plain GET, HEAD and a GET with a query string all answer 204, so the query string does not
// affect route matching. The final check shows that a health probe creates no setup directory.
TEST(HttpSurface, HealthzAnswers204WithTheSevenHeaders) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    HttpConnection c(d->port());
    auto r = c.request("GET", "/healthz");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    expect_security_headers(r);
    auto head = c.request("HEAD", "/healthz");
    EXPECT_EQ(head.status, 204);
    expect_security_headers(head);
    EXPECT_EQ(c.request("GET", "/healthz?probe=1").status, 204);
    EXPECT_FALSE(std::filesystem::exists(dir.file("setup")));  // touches no state
}

// Every method other than GET and HEAD on a listed path gets 405 with an empty body. The Allow
// value must be exactly "GET,HEAD", comma-separated with no space.
TEST(HttpSurface, OtherMethodsOnListedPathsAnswer405WithAllow) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        auto r = http_request(d->port(), method, "/healthz");
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("allow"), "GET,HEAD");
        EXPECT_EQ(r.body, "");
        expect_security_headers(r);
    }
}

// Without --setup-ui-dir, matching is exact: a trailing slash, a different case or an unlisted API
// path gives an empty 404. POST and DELETE here get 404 rather than 405, because 405 applies only
// to listed paths.
TEST(HttpSurface, WithoutUiUnknownPathsAre404ForAnyMethod) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    for (const char* method : {"GET", "POST", "DELETE"}) {
        for (const char* path : {"/", "/healthz/", "/HEALTHZ", "/api/v1/unknown", "/index.html"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            auto r = http_request(d->port(), method, path);
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "");
            expect_security_headers(r);
        }
    }
}

// A hundred sequential requests over one HttpConnection check that the daemon keeps the connection
// open after each response. ASSERT_EQ stops at the first failure instead of reporting a hundred.
TEST(HttpSurface, ManyRequestsOnOneConnection) {
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    HttpConnection c(d->port());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.request("GET", "/healthz").status, 204);
}

// Per the cases, a stored "queued" with step "draft-saved" is restored as "idle", while
// "preflight-queued" and "running" come back unchanged. A record without updated_at_unix,
// unparsable text and a missing file all yield the default record.
TEST(HttpSurface, StoredProgressIsRestoredByTheRules) {
    struct Case {
        const char* stored;
        const char* answer;  // null: the default
    };
    const Case cases[] = {
        {R"({"state":"queued","step":"draft-saved","detail":"Saved.","updated_at_unix":11})",
         R"({"state":"idle","step":"draft-saved","detail":"Saved.","updated_at_unix":11})"},
        {R"({"state":"queued","step":"preflight-queued","detail":"Q.","updated_at_unix":12})",
         R"({"state":"queued","step":"preflight-queued","detail":"Q.","updated_at_unix":12})"},
        {R"({"state":"running","step":"phase-3-workspace","detail":"R.","updated_at_unix":13})",
         R"({"state":"running","step":"phase-3-workspace","detail":"R.","updated_at_unix":13})"},
        {R"({"state":"failed","step":"s","detail":"no time"})", nullptr},
        {"garbage", nullptr},
        {nullptr, nullptr},
    };
    // Each case gets a fresh TempDir and its own daemon, so one case's progress file never reaches
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "no file");
        TempDir dir;
        // A null stored value writes nothing, which covers start-up with no progress file at all.
        if (c.stored) write_file(dir.file("setup/install-progress.json"), c.stored);
        auto d = Daemon::start_listening(temp_daemon(dir));
        auto r = http_get(d->port(), "/api/v1/install/progress");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        if (c.answer) {
            EXPECT_EQ(r.body, c.answer);
        } else {
            // The default's timestamp is not fixed, so only the prefix ending at
            // "updated_at_unix": is compared. rfind with start position 0 returns 0 only when the
            // body begins with that text.
            EXPECT_EQ(r.body.rfind(R"({"state":"idle","step":"waiting-for-configuration",)"
                                   R"("detail":"Setup draft has not been submitted yet.","updated_at_unix":)",
                                   0),
                      0u)
                << r.body;
        }
        // Start-up leaves the file as it was.
        if (c.stored) {
            // The file is read back whole. Even when the answer differs from what is stored, as in
            // the queued-to-idle case, the file on disk must keep its original bytes.
            std::ifstream in(dir.file("setup/install-progress.json"));
            std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, c.stored);
        }
    }
}

// Each test gets a fresh fixture. It builds a UI tree under root/ui with one file per content
// type, a nested docs index, a 65536-byte file and a FIFO. It also puts secret.txt one level above
// ui as the target of the traversal test, then starts the daemon pointed at ui.
class StaticUi : public ::testing::Test {
protected:
    void SetUp() override {
        ui = root.file("ui");
        write_file(root.file("secret.txt"), "top secret");
        write_file(ui + "/index.html", "<!doctype html><p>wizard</p>");
        write_file(ui + "/app.js", "console.log('x');");
        write_file(ui + "/assets/mod.mjs", "export {};");
        write_file(ui + "/assets/style.css", "p{}");
        write_file(ui + "/assets/data.json", "{}");
        write_file(ui + "/assets/logo.svg", "<svg/>");
        write_file(ui + "/assets/logo.png", "png");
        write_file(ui + "/assets/photo.jpg", "jpg");
        write_file(ui + "/favicon.ico", "ico");
        write_file(ui + "/assets/font.woff2", "woff2");
        write_file(ui + "/assets/mod.wasm", "wasm");
        write_file(ui + "/robots.txt", "txt");
        write_file(ui + "/app.js.map", "{}");
        write_file(ui + "/blob.bin", "bin");
        write_file(ui + "/file name.txt", "spaced");
        write_file(ui + "/docs/index.html", "<p>docs</p>");
        std::string big;
        // Byte i is 'a' + i % 26, so bytes 0 and 26 are both 'a'. The same text is kept in
        // this->big, so any range can be checked with substr.
        for (int i = 0; i < 65536; ++i) big.push_back(static_cast<char>('a' + i % 26));
        write_file(ui + "/big.bin", big);
        this->big = big;
        // Pins these three files to 1700000000 seconds, so Last-Modified, If-Range and the
        // conditional checks can compare against the fixed stamp.
        for (const char* f : {"/index.html", "/big.bin", "/app.js"}) set_mtime(ui + f, 1700000000);
        ::mkfifo((ui + "/pipe").c_str(), 0644);
        // The daemon starts only after every file and the FIFO exist.
        daemon = Daemon::start_listening(temp_daemon(root, {"--setup-ui-dir", ui}));
    }
    int port() const { return daemon->port(); }

    // daemon is declared after root, so C++ destroys it first, before the temp tree's owner.
    TempDir root;
    std::string ui;
    // The expected bytes for big.bin, used by ByteRanges to check partial bodies.
    std::string big;
    std::unique_ptr<Daemon> daemon;
};

// The body expected whenever the root index is served, whether asked for directly, for a directory
// or as a fallback.
constexpr const char* index_body = "<!doctype html><p>wizard</p>";
constexpr const char* stamp = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000

// The content type follows the extension. Both .js and .mjs map to text/javascript, .map maps to
// application/json, and the unlisted .bin maps to application/octet-stream. "/%20name" decoding
// and the Last-Modified format are checked at the end.
TEST_F(StaticUi, FilesWithTheirContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "text/html; charset=utf-8"},
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/assets/mod.mjs", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "text/css; charset=utf-8"},
        {"/assets/data.json", "application/json"},
        {"/assets/logo.svg", "image/svg+xml"},
        {"/assets/logo.png", "image/png"},
        {"/assets/photo.jpg", "image/jpeg"},
        {"/favicon.ico", "image/x-icon"},
        {"/assets/font.woff2", "font/woff2"},
        {"/assets/mod.wasm", "application/wasm"},
        {"/robots.txt", "text/plain; charset=utf-8"},
        {"/app.js.map", "application/json"},
        {"/blob.bin", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        auto r = http_get(port(), path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), type);
        expect_security_headers(r);
    }
    EXPECT_EQ(http_get(port(), "/app.js").body, "console.log('x');");
    EXPECT_EQ(http_get(port(), "/file%20name.txt").body, "spaced");
    EXPECT_EQ(http_get(port(), "/app.js").header("last-modified"), stamp);
}

// One connection is reused throughout. A same-size rewrite in place, a rename that replaces the
// file with a longer one, and a deletion must each show on the very next request. Once the file is
// gone, /app.js falls back to the index.
TEST_F(StaticUi, ChangedFilesAreServedFresh) {
    HttpConnection c(port());
    EXPECT_EQ(c.request("GET", "/app.js").body, "console.log('x');");
    write_file(ui + "/app.js", "console.log('y');");  // same size, rewritten in place
    EXPECT_EQ(c.request("GET", "/app.js").body, "console.log('y');");
    write_file(ui + "/app.js.new", "longer than before");
    std::filesystem::rename(ui + "/app.js.new", ui + "/app.js");
    EXPECT_EQ(c.request("GET", "/app.js").body, "longer than before");
    std::filesystem::remove(ui + "/app.js");
    EXPECT_EQ(c.request("GET", "/app.js").body, index_body);
}

// "/docs/" serves docs/index.html. "/docs" without the slash gets a 307 pointing at "/docs/",
// which http_get returns as is.
TEST_F(StaticUi, DirectoriesAnswerWithTheirIndex) {
    EXPECT_EQ(http_get(port(), "/").body, index_body);
    EXPECT_EQ(http_get(port(), "/docs/").body, "<p>docs</p>");
    auto redirect = http_get(port(), "/docs");
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.header("location"), "/docs/");
    // A directory without an index is like a missing file.
    write_file(ui + "/empty/.keep", "");
    auto empty = http_get(port(), "/empty/");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, index_body);
}

// With a UI, any path that is neither a listed route nor a regular file gets the root index with
// 200, including unlisted /api/v1 paths and the FIFO.
TEST_F(StaticUi, UnknownPathsGetTheIndexWith200) {
    for (const char* path : {"/setup/step-2", "/no/such/file.js", "/api/v1/unknown", "/api/v1/", "/pipe"}) {
        SCOPED_TRACE(path);
        auto r = http_get(port(), path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, index_body);
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
        expect_security_headers(r);
    }
    // Listed API paths still answer as routes.
    EXPECT_EQ(http_get(port(), "/healthz").status, 204);
    EXPECT_EQ(http_request(port(), "POST", "/healthz").status, 405);
}

// Each attempt aims at root/secret.txt outside ui. They use literal or percent-encoded dots, an
// encoded slash or backslash, an encoded NUL or an invalid escape. Every one must fall back to the
// index with 200, never the secret contents and never an error status.
TEST_F(StaticUi, TraversalNeverLeavesTheDirectory) {
    const char* attempts[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/docs/../../secret.txt",
        "/docs/%2e%2e/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/.%2e/secret.txt",
        "/..%5csecret.txt",
        "/%00/../secret.txt",
        "/%zz",
    };
    for (const char* path : attempts) {
        SCOPED_TRACE(path);
        auto r = http_get(port(), path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, index_body);
    }
}

// With a UI, 405 covers files and unknown paths too, unlike the no-UI case where unknown paths get
// 404. The HEAD on big.bin reports the full 65536 length with no body. The GET that follows on the
// same connection must still parse, which shows HEAD left no body bytes on the wire.
TEST_F(StaticUi, OnlyGetAndHead) {
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        for (const char* path : {"/index.html", "/api/v1/unknown", "/nothing"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            auto r = http_request(port(), method, path);
            EXPECT_EQ(r.status, 405);
            EXPECT_EQ(r.header("allow"), "GET,HEAD");
            EXPECT_EQ(r.body, "");
            expect_security_headers(r);
        }
    }
    HttpConnection c(port());
    auto head = c.request("HEAD", "/big.bin");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "65536");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(c.request("GET", "/app.js").body, "console.log('x');");
}

TEST_F(StaticUi, ByteRanges) {
    struct Case {
        const char* range;
        int status;
        const char* content_range;
        std::size_t first, length;
    };
    const Case cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/65536", 0, 100},
        {"bytes=65000-", 206, "bytes 65000-65535/65536", 65000, 536},
        {"bytes=-10", 206, "bytes 65526-65535/65536", 65526, 10},
        {"bytes=100-100", 206, "bytes 100-100/65536", 100, 1},
        {"bytes=65530-70000", 206, "bytes 65530-65535/65536", 65530, 6},
        {"bytes=-70000", 206, "bytes 0-65535/65536", 0, 65536},
        {"bytes=65536-", 416, "bytes */65536", 0, 0},
        {"bytes=70000-70010", 416, "bytes */65536", 0, 0},
        {"bytes=-0", 416, "bytes */65536", 0, 0},
        {"bytes=0-1,5-6", 200, nullptr, 0, 65536},
        {"bytes=5-1", 200, nullptr, 0, 65536},
        {"items=0-1", 200, nullptr, 0, 65536},
        {"garbage", 200, nullptr, 0, 65536},
    };
    HttpConnection c(port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.range);
        auto r = c.request("GET", "/big.bin", {{"range", k.range}});
        EXPECT_EQ(r.status, k.status);
        if (k.content_range) {
            EXPECT_EQ(r.header("content-range"), k.content_range);
        } else {
            // Full 200 responses must carry no Content-Range header.
            EXPECT_FALSE(r.header("content-range"));
        }
        if (k.status == 416) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, big.substr(k.first, k.length));
        }
        expect_security_headers(r);
    }
    // If-Range with another date: the whole file.
    auto stale = c.request("GET", "/big.bin", {{"range", "bytes=0-9"}, {"if-range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(stale.status, 200);
    auto fresh = c.request("GET", "/big.bin", {{"range", "bytes=0-9"}, {"if-range", stamp}});
    EXPECT_EQ(fresh.status, 206);
}

// An If-Modified-Since equal to or later than the mtime gives an empty 304. An earlier date gives
// the full 200, and an unparsable date is ignored. If-Unmodified-Since earlier than the mtime
// gives an empty 412, and equal gives 200. The index fallback uses index.html's pinned mtime.
TEST_F(StaticUi, ConditionalRequests) {
    HttpConnection c(port());
    auto same = c.request("GET", "/big.bin", {{"if-modified-since", stamp}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    expect_security_headers(same);
    auto later = c.request("GET", "/big.bin", {{"if-modified-since", "Wed, 15 Nov 2023 00:00:00 GMT"}});
    EXPECT_EQ(later.status, 304);
    auto older = c.request("GET", "/big.bin", {{"if-modified-since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.body.size(), 65536u);
    auto bad_date = c.request("GET", "/big.bin", {{"if-modified-since", "not a date"}});
    EXPECT_EQ(bad_date.status, 200);
    auto changed = c.request("GET", "/big.bin", {{"if-unmodified-since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
    EXPECT_EQ(changed.status, 412);
    EXPECT_EQ(changed.body, "");
    expect_security_headers(changed);
    auto unchanged = c.request("GET", "/big.bin", {{"if-unmodified-since", stamp}});
    EXPECT_EQ(unchanged.status, 200);
    // The index served for an unknown path honours them too.
    EXPECT_EQ(c.request("GET", "/unknown", {{"if-modified-since", stamp}}).status, 304);
}

// When ui exists but has no index.html, real files are still served. "/" and every unknown path
// get an empty 404 because there is no index to fall back to.
TEST(StaticUiMissingIndex, UnknownPathsAre404) {
    TempDir root;
    write_file(root.file("ui/app.js"), "x");
    auto d = Daemon::start_listening(temp_daemon(root, {"--setup-ui-dir", root.file("ui")}));
    EXPECT_EQ(http_get(d->port(), "/app.js").status, 200);
    for (const char* path : {"/", "/missing", "/api/v1/unknown"}) {
        SCOPED_TRACE(path);
        auto r = http_get(d->port(), path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        expect_security_headers(r);
    }
}

// A nonexistent UI directory still lets the daemon start; "/" then answers 404.
TEST(StaticUiMissingIndex, MissingDirectoryIs404) {
    TempDir root;
    auto d = Daemon::start_listening(temp_daemon(root, {"--setup-ui-dir", root.file("nope")}));
    EXPECT_EQ(http_get(d->port(), "/").status, 404);
}

}  // namespace

namespace {

// With the descriptor limit reached, accepting fails: at most one error line a second,
// no flood, and serving goes on once descriptors are free again.
TEST(HttpSurface, AcceptErrorsAreLoggedAndPausedThenServingResumes) {
    // Reads the daemon's descriptor count from /proc and caps it at that count plus 16 with
    // prlimit. The test then opens connections until one fails, so accept hits EMFILE.
    TempDir dir;
    auto d = Daemon::start_listening(temp_daemon(dir));
    const int port = d->port();
    // The limit drops below the connection cap after the daemon has started, so that
    // accept itself runs out: 16 descriptors beyond those it holds.
    auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(d->pid()) + "/fd");
    // std::distance walks the directory iterator to count open descriptors. For example, 12
    // entries give a soft and hard limit of 28.
    const std::string limit = std::to_string(std::distance(fds, std::filesystem::directory_iterator()) + 16);
    DaemonOptions lower;
    lower.program = "prlimit";
    lower.args = {"--pid", std::to_string(d->pid()), "--nofile=" + limit + ":" + limit};
    // If prlimit fails, the test stops here rather than waiting for an error that cannot occur.
    ASSERT_EQ(zq::test::run_to_exit(lower).exit_code, 0);
    {
        // The held connections live in this block, so leaving it closes them and frees descriptors
        // before the recovery check.
        std::vector<std::unique_ptr<HttpConnection>> hold;
        for (int i = 0; i < 48; ++i) {
            try {
                // The loop stops at the first connection that throws, so at most 48 are held.
                hold.push_back(std::make_unique<HttpConnection>(port, 300));
            } catch (...) {
                break;
            }
        }
        // Waits up to 30s for the exact error line, including errno 24.
        ASSERT_TRUE(d->wait_for_stdout("ERROR zq_local_api: accept error: Too many open files (os error 24)\n", 30s))
            << d->stdout_text();
    }
    // Polls /healthz every 100ms for up to 30s. Connection errors thrown by http_get count as not
    // recovered yet.
    EXPECT_TRUE(zq::test::eventually(
        [&] {
            try {
                return http_get(port, "/healthz").status == 204;
            } catch (...) {
                return false;
            }
        },
        30s, 100ms));
    // Paused a second between attempts, so a handful of lines, not a flood.
    std::string out = d->stdout_text();
    std::size_t lines = 0;
    // Counts each occurrence by searching again from one past the previous hit. Ten lines or fewer
    // over the whole run shows the daemon paused between failed accepts.
    for (std::size_t at = out.find("accept error"); at != std::string::npos; at = out.find("accept error", at + 1)) ++lines;
    EXPECT_LE(lines, 10u) << out;
}

}  // namespace
