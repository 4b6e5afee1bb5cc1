// The logger: its line layout and its filter directives.
#include <regex>

#include <gtest/gtest.h>

#include "zq-common/log.hpp"

namespace zq::api {
namespace {

// The last argument turns colour off. A plain line is a UTC timestamp with six fractional digits
// and a Z, the level padded to five characters, the target, a colon, the message, then the fields
// as key=value in the order given.
TEST(Log, LineLayout) {
    std::string plain = log::format_line(log::Level::info, "zq_local_api", "zq-local-api listening",
                                         {{"bind", "127.0.0.1:8081"}}, false);
    EXPECT_TRUE(std::regex_match(
        plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zq_local_api: zq-local-api listening bind=127\.0\.0\.1:8081)")))
        << plain;
    // Fields are separated by single spaces. WARN gets the same two-space padding as INFO, while
    // the five-letter levels below get one space.
    std::string warn = log::format_line(log::Level::warn, "zq_local_api", "m", {{"error", "e"}, {"path", "/p"}}, false);
    EXPECT_NE(warn.find("Z  WARN zq_local_api: m error=e path=/p"), std::string::npos) << warn;
    EXPECT_NE(log::format_line(log::Level::error, "t", "m", {}, false).find("Z ERROR t: m"), std::string::npos);
    EXPECT_NE(log::format_line(log::Level::debug, "t", "m", {}, false).find("Z DEBUG t: m"), std::string::npos);
    EXPECT_NE(log::format_line(log::Level::trace, "t", "m", {}, false).find("Z TRACE t: m"), std::string::npos);
    // With colour on, the level keeps its padding but sits inside an escape sequence closed by a
    // reset. Each field key is wrapped the same way, and its value stays plain.
    std::string colour = log::format_line(log::Level::info, "zq_local_api", "m", {{"bind", "x"}}, true);
    EXPECT_NE(colour.find(" \x1b[32m INFO\x1b[0m zq_local_api: m \x1b[3mbind\x1b[0m=x"), std::string::npos) << colour;
}

TEST(Log, FilterDirectives) {
    struct Case {
        const char* directives;
        bool info, warn, debug, other_info;
    };
    // enabled() without a target follows the zq_local_api directive, as the zq_local_api=debug row
    // shows, while other_info checks a different target. Level names match in any case, and spaces
    // around commas and equals signs are ignored. An unknown bare level or an empty string falls
    // back to info. A target directive with an unknown level is dropped, and the rest still
    // applies.
    const Case cases[] = {
        {"info", true, true, false, true},
        {"warn", false, true, false, false},
        {"WARNING", false, true, false, false},
        {"debug", true, true, true, true},
        {"zq_local_api=debug", true, true, true, true},
        {"zq_local_api=warn", false, true, false, true},
        {"error, zq_local_api = debug", true, true, true, false},
        {"off", false, false, false, false},
        {"critical", false, false, false, false},
        {"nonsense", true, true, false, true},
        {"", true, true, false, true},
        {"zq_local_api=nonsense,warn", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        log::set_filter(c.directives);
        EXPECT_EQ(log::enabled(log::Level::info), c.info);
        EXPECT_EQ(log::enabled(log::Level::warn), c.warn);
        EXPECT_EQ(log::enabled(log::Level::debug), c.debug);
        EXPECT_EQ(log::enabled(log::Level::info, "zq_provisioner"), c.other_info);
    }
    // The filter is process-wide, so it is put back to info for the tests that run after this one.
    log::set_filter("info");
}

}  // namespace
}  // namespace zq::api
