// Static file paths and dates; and a static file served while every blocking thread is
// held.
#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/served_routes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/http/router.hpp"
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

// A static file is looked up and opened on its I/O thread: with every blocking thread held
// by other requests, a page of the UI is still served at once.
TEST(StaticFiles, ServedWhileEveryBlockingThreadIsHeld) {
    zq::test::TempDir dir;
    std::ofstream(dir / "index.html") << "<p>setup</p>";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } release_at_end{release};
    std::atomic<int> holding{0};
    Router router;
    router.add(Method::get, "/hold", [released, &holding](const Request&) -> boost::asio::awaitable<Reply> {
        co_return co_await run_blocking([&]() -> Reply {
            ++holding;
            released.wait_for(std::chrono::minutes(1));  // a failing test still ends
            return Response::empty(204);
        });
    });
    router.set_static_dir(dir.path());
    // One I/O thread, and two blocking threads.
    const int port = zq::test::serve_in_process(std::move(router), 1);
    zq::test::HttpConnection first(port), second(port);
    first.send_request("GET", "/hold");
    second.send_request("GET", "/hold");
    ASSERT_TRUE(zq::test::eventually([&] { return holding.load() == 2; }));

    // Far beyond any loaded machine's answer, and short of the hold.
    zq::test::HttpConnection page(port, 20000);
    zq::test::HttpResponse r;
    ASSERT_NO_THROW(r = page.request("GET", "/index.html"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>setup</p>");
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace zq::api
