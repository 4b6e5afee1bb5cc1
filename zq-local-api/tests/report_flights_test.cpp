// The reports' shared builds: every asker of one build is answered with its status, its
// headers and the build's own body, which all of them share; a build that fails gives each
// asker its error.
#include "zq-local-api/troubleshooting/detail/shared_reply.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zq::api {
namespace {

namespace asio = boost::asio;

// `askers` ask at once through one flight whose build waits for a turn the test holds, so
// that all of them join it before it begins; the answers, and how many builds ran.
template <class Build>
std::pair<std::vector<Reply>, int> ask_together(std::size_t askers, Build build) {
    asio::io_context io;
    AsyncTurn turn;
    SingleFlight<SharedReply> flight(turn);
    std::optional<AsyncTurn::Held> held;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.emplace(co_await turn.take()); }, asio::detached);
    io.poll();
    int builds = 0;
    auto counted = [&]() -> asio::awaitable<Reply> {
        ++builds;
        co_return co_await build();
    };
    std::vector<std::optional<Reply>> got(askers);
    for (std::size_t i = 0; i < askers; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            got[i].emplace(co_await shared_reply(flight, counted));
        }, asio::detached);
    }
    io.poll();
    held.reset();
    io.restart();
    io.run();
    std::vector<Reply> out;
    for (auto& reply : got) {
        EXPECT_TRUE(reply.has_value());
        if (reply) out.push_back(std::move(*reply));
    }
    return {std::move(out), builds};
}

TEST(SharedReply, EveryAskerGetsTheStatusTheHeadersAndTheBuildsOwnBody) {
    std::string text(2u << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    auto build = [&]() -> asio::awaitable<Reply> {
        Response res = Response::json(text, 201);
        res.set_header("content-disposition", "attachment; filename=\"tavohub-diagnostics-1.json\"");
        co_return res;
    };
    auto [answers, builds] = ask_together(3, build);
    EXPECT_EQ(builds, 1);
    ASSERT_EQ(answers.size(), 3u);
    const Headers headers = {{"content-type", "application/json"},
                             {"content-disposition", "attachment; filename=\"tavohub-diagnostics-1.json\""}};
    for (const Reply& answer : answers) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 201u);
        EXPECT_EQ(answer->headers, headers);
        ASSERT_TRUE(answer->shared_body);
        EXPECT_TRUE(*answer->shared_body == text) << answer->shared_body->size() << " bytes";
        // The one body, not a copy for each asker.
        EXPECT_EQ(answer->shared_body, answers.front()->shared_body);
        EXPECT_TRUE(answer->body.empty());
        EXPECT_FALSE(answer->file);
        EXPECT_FALSE(answer->stream);
    }
}

TEST(SharedReply, ABuildThatFailsGivesEachAskerItsError) {
    const ApiError failure = ApiError::internal("failed to serialize troubleshooting export: bad");
    auto build = [&]() -> asio::awaitable<Reply> { co_return unexpected(failure); };
    auto [answers, builds] = ask_together(3, build);
    EXPECT_EQ(builds, 1);
    ASSERT_EQ(answers.size(), 3u);
    for (const Reply& answer : answers) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), failure);
    }
}

}  // namespace
}  // namespace zq::api
