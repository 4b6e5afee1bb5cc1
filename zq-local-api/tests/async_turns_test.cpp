// The turn and the single flight: coroutines get the turn in the order they asked, also
// when a holder throws; a flight's build runs once for all who ask before it begins, its
// value or its exception reaches each of them, and who asks while it runs gets the next. A
// waiter whose wait is cancelled leaves the line at once; one already resumed is not cut.
// A turn may have several holders. A save line orders its saves by their arrival and
// drops one not begun whose client has gone once the save after it stands for it. A flight
// joined runs without anyone waiting for it, and a wait beside a client's presence ends
// when the client goes, from any thread.
// Waits are held on timers the test lets go, on one event loop run step by step.
#include "zq-local-api/http/async_turns.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "zq-local-api/http/client_presence.hpp"

namespace zq::api {
namespace {

namespace asio = boost::asio;

// A wait that ends only when the test opens it.
struct Latch {
    explicit Latch(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); }
    void open() { timer.cancel(); }
    asio::steady_timer timer;
};

// Runs what is ready; the loop may have run out of work before.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

// Whether the turn is free: a new taker gets it at once.
bool taken_at_once(asio::io_context& io, const AsyncTurn& turn) {
    auto taken = std::make_shared<bool>(false);
    asio::co_spawn(io, [turn, taken]() -> asio::awaitable<void> {
        const AsyncTurn::Held held = co_await turn.take();
        *taken = true;
    }, asio::detached);
    settle(io);
    return *taken;
}

// Spawns `coroutine` with its cancellation tied to `signal`.
void spawn_cancellable(asio::io_context& io, asio::awaitable<void> coroutine, asio::cancellation_signal& signal) {
    asio::co_spawn(io, std::move(coroutine), asio::bind_cancellation_slot(signal.slot(), asio::detached));
}

void cancel(asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::terminal); }

bool aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

TEST(AsyncTurn, TakenInTheOrderAskedAndPassedOnWhenAHolderThrows) {
    asio::io_context io;
    AsyncTurn turn;
    Latch latch(io);
    std::vector<std::string> entered;
    std::vector<std::string> failed;
    auto client = [&](std::string name, bool throws) -> asio::awaitable<void> {
        try {
            const AsyncTurn::Held held = co_await turn.take();
            entered.push_back(name);
            co_await latch.wait();
            if (throws) throw std::runtime_error(name);
        } catch (const std::runtime_error& e) {
            failed.push_back(e.what());
        }
    };
    for (const char* name : {"a", "b", "c", "d"}) {
        asio::co_spawn(io, client(name, std::string(name) == "b"), asio::detached);
        settle(io);
    }
    EXPECT_EQ(entered, std::vector<std::string>{"a"});
    EXPECT_EQ(turn.waiting(), 3u);

    // Each holder in turn is let go; the next in line enters, none passes another.
    for (std::size_t held = 1; held <= 4; ++held) {
        ASSERT_EQ(entered.size(), held);
        latch.open();
        settle(io);
        settle(io);
    }
    EXPECT_EQ(entered, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(failed, std::vector<std::string>{"b"});
    EXPECT_EQ(turn.waiting(), 0u);

    // Free again: taken at once.
    EXPECT_TRUE(taken_at_once(io, turn));
}

TEST(AsyncTurn, ACancelledWaiterLeavesTheLineAndTheNextGetsTheTurn) {
    asio::io_context io;
    AsyncTurn turn;
    Latch latch(io);
    std::vector<std::string> entered;
    std::vector<std::string> left;
    auto client = [&](std::string name) -> asio::awaitable<void> {
        try {
            const AsyncTurn::Held held = co_await turn.take();
            entered.push_back(name);
            co_await latch.wait();
        } catch (const boost::system::system_error& e) {
            if (aborted(e)) left.push_back(name);
        }
    };
    std::vector<asio::cancellation_signal> signals(3);
    for (std::size_t i = 0; i < 3; ++i) {
        spawn_cancellable(io, client(std::string(1, static_cast<char>('a' + i))), signals[i]);
        settle(io);
    }
    ASSERT_EQ(turn.waiting(), 2u);

    // b leaves at once, while a still holds the turn (its cancellation reaches it on its
    // own event loop).
    cancel(signals[1]);
    settle(io);
    EXPECT_EQ(turn.waiting(), 1u);
    EXPECT_EQ(left, std::vector<std::string>{"b"});
    EXPECT_EQ(entered, std::vector<std::string>{"a"});

    latch.open();
    settle(io);
    settle(io);
    EXPECT_EQ(entered, (std::vector<std::string>{"a", "c"}));
    latch.open();
    settle(io);
    EXPECT_EQ(turn.waiting(), 0u);

    // The turn is free, not lost to the one that left.
    EXPECT_TRUE(taken_at_once(io, turn));
}

TEST(AsyncTurn, ACancellationAfterTheTurnWasHandedOnIsHarmless) {
    asio::io_context io;
    AsyncTurn turn;
    Latch latch(io);
    asio::cancellation_signal second_signal;
    std::vector<std::string> entered;
    bool second_failed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        {
            const AsyncTurn::Held held = co_await turn.take();
            entered.push_back("first");
            co_await latch.wait();
        }
        // The turn is posted to the second already: its cancellation comes too late.
        cancel(second_signal);
    }, asio::detached);
    settle(io);
    auto second = [&]() -> asio::awaitable<void> {
        try {
            const AsyncTurn::Held held = co_await turn.take();
            entered.push_back("second");
        } catch (const boost::system::system_error&) {
            second_failed = true;
        }
    };
    spawn_cancellable(io, second(), second_signal);
    settle(io);
    ASSERT_EQ(turn.waiting(), 1u);
    latch.open();
    settle(io);
    settle(io);
    EXPECT_EQ(entered, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(second_failed);
    EXPECT_TRUE(taken_at_once(io, turn));
}

TEST(AsyncTurn, HeldByAsManyAsItsHoldersAndTakenAtOnceOnlyWhenFreeAndNobodyWaits) {
    asio::io_context io;
    const AsyncTurn turn(2);
    std::optional<AsyncTurn::Held> first = turn.try_take();
    std::optional<AsyncTurn::Held> second = turn.try_take();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(turn.try_take());
    bool third = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const AsyncTurn::Held held = co_await turn.take();
        third = true;
    }, asio::detached);
    settle(io);
    EXPECT_EQ(turn.waiting(), 1u);
    first.reset();
    EXPECT_FALSE(turn.try_take()) << "handed to the one waiting";
    settle(io);
    EXPECT_TRUE(third);
    EXPECT_TRUE(turn.try_take());
}

// A coroutine cancelled before it asks for the turn does not take its place in line.
TEST(AsyncTurn, ACoroutineCancelledBeforeItAsksLeavesAtOnce) {
    asio::io_context io;
    AsyncTurn turn;
    const std::optional<AsyncTurn::Held> held = turn.try_take();
    Latch latch(io);
    asio::cancellation_signal signal;
    bool left = false;
    auto client = [&]() -> asio::awaitable<void> {
        co_await latch.wait();
        try {
            const AsyncTurn::Held mine = co_await turn.take();
        } catch (const boost::system::system_error& e) {
            left = aborted(e);
        }
    };
    spawn_cancellable(io, client(), signal);
    settle(io);
    cancel(signal);
    settle(io);
    EXPECT_TRUE(left);
    EXPECT_EQ(turn.waiting(), 0u);
}

// A save for the line tests: it stands for any earlier one, or for none.
struct NamedSave final : SaveLine::Save {
    NamedSave(std::string name, bool stands) : name(std::move(name)), stands(stands) {}
    bool supersedes(const SaveLine::Save&) const override { return stands; }
    std::string name;
    bool stands;
};

std::shared_ptr<ClientPresence> arrived_at(int ms) {
    return std::make_shared<ClientPresence>(std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)));
}

// Saves line up by arrival, whatever order they ask in; one whose client goes is dropped
// (and what it would write freed at once) when the save after it stands for it, on its
// client's going or on the later one's arrival, several at once; one the next cannot
// stand for stays. A save without a presence always stays, and goes last.
TEST(SaveLine, AGoneSaveIsDroppedOnlyWhereTheSaveAfterItStandsForIt) {
    asio::io_context io;
    const SaveLine line;
    Latch latch(io);
    std::vector<std::string> written, dropped;
    auto save = [&](std::shared_ptr<NamedSave> mine, std::shared_ptr<ClientPresence> presence) -> asio::awaitable<void> {
        const std::string name = mine->name;
        auto turn = co_await line.take(std::move(mine), std::move(presence));
        if (!turn) {
            dropped.push_back(name);
            co_return;
        }
        written.push_back(static_cast<const NamedSave&>(*turn->save()).name);
        co_await latch.wait();
    };
    asio::co_spawn(io, save(std::make_shared<NamedSave>("holder", false), nullptr), asio::detached);
    settle(io);
    const auto pa = arrived_at(1), pb = arrived_at(2), pc = arrived_at(3), pd = arrived_at(4);
    auto a = std::make_shared<NamedSave>("a", false);
    const std::weak_ptr<NamedSave> a_freed = a;
    // b asks before a, which arrived first.
    asio::co_spawn(io, save(std::make_shared<NamedSave>("b", true), pb), asio::detached);
    asio::co_spawn(io, save(std::move(a), pa), asio::detached);
    asio::co_spawn(io, save(std::make_shared<NamedSave>("c", false), pc), asio::detached);
    settle(io);
    ASSERT_EQ(line.waiting(), 3u);

    pa->depart();  // b stands for a
    EXPECT_TRUE(a_freed.expired());
    EXPECT_EQ(line.waiting(), 2u);
    pb->depart();  // c cannot stand for b
    EXPECT_EQ(line.waiting(), 2u);
    pc->depart();  // nothing after c
    EXPECT_EQ(line.waiting(), 2u);
    asio::co_spawn(io, save(std::make_shared<NamedSave>("d", true), pd), asio::detached);
    asio::co_spawn(io, save(std::make_shared<NamedSave>("e", true), nullptr), asio::detached);
    settle(io);
    EXPECT_EQ(line.waiting(), 2u) << "d stands for c and b";
    pd->depart();  // e stands for d
    EXPECT_EQ(line.waiting(), 1u);
    for (int i = 0; i < 3; ++i) {
        latch.open();
        settle(io);
    }
    EXPECT_EQ(written, (std::vector<std::string>{"holder", "e"}));
    EXPECT_EQ(dropped, (std::vector<std::string>{"a", "c", "b", "d"}));
    EXPECT_EQ(line.waiting(), 0u);
}

// A save that has its turn is never dropped, whoever goes; one whose wait is cancelled
// leaves the line, and the turn is not lost to it.
TEST(SaveLine, ABegunSaveStaysAndACancelledOneLeaves) {
    asio::io_context io;
    const SaveLine line;
    Latch latch(io);
    std::vector<std::string> written;
    bool left = false;
    auto save = [&](std::string name, std::shared_ptr<ClientPresence> presence) -> asio::awaitable<void> {
        try {
            auto turn = co_await line.take(std::make_shared<NamedSave>(name, true), std::move(presence));
            if (!turn) co_return;
            written.push_back(name);
            co_await latch.wait();
        } catch (const boost::system::system_error& e) {
            left = aborted(e);
        }
    };
    const auto first = arrived_at(1);
    asio::co_spawn(io, save("first", first), asio::detached);
    asio::cancellation_signal signal;
    spawn_cancellable(io, save("cancelled", arrived_at(2)), signal);
    settle(io);
    asio::co_spawn(io, save("last", arrived_at(3)), asio::detached);
    settle(io);
    first->depart();
    EXPECT_EQ(line.waiting(), 2u);
    cancel(signal);
    settle(io);
    EXPECT_TRUE(left);
    EXPECT_EQ(line.waiting(), 1u);
    latch.open();
    settle(io);
    latch.open();
    settle(io);
    EXPECT_EQ(written, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(line.waiting(), 0u);
}

TEST(SingleFlight, OneBuildForAllWhoAskMeanwhileAndTheNextAskerBuildsAgain) {
    asio::io_context io;
    SingleFlight<std::string> flight;
    Latch latch(io);
    int builds = 0;
    bool fail = false;
    auto build = [&]() -> asio::awaitable<std::string> {
        const int number = ++builds;
        co_await latch.wait();
        if (fail) throw std::runtime_error("build " + std::to_string(number) + " failed");
        co_return "report " + std::to_string(number);
    };
    std::vector<std::string> got;
    auto ask = [&]() -> asio::awaitable<void> {
        try {
            got.push_back(co_await flight.share(build));
        } catch (const std::runtime_error& e) {
            got.push_back(e.what());
        }
    };

    // The first asker's build begins at once; the two after it wait for the next one.
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, ask(), asio::detached);
    settle(io);
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(got.empty());
    latch.open();
    settle(io);
    EXPECT_EQ(got, (std::vector<std::string>{"report 1"}));
    EXPECT_EQ(builds, 2);
    latch.open();
    settle(io);
    EXPECT_EQ(got, (std::vector<std::string>{"report 1", "report 2", "report 2"}));

    // The flights are over: the next asker starts a new build, and its failure reaches every
    // asker of that flight without wedging the one after.
    got.clear();
    fail = true;
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, ask(), asio::detached);
    settle(io);
    EXPECT_EQ(builds, 3);
    latch.open();
    settle(io);
    latch.open();
    settle(io);
    EXPECT_EQ(builds, 4);
    EXPECT_EQ(got, (std::vector<std::string>{"build 3 failed", "build 4 failed"}));

    got.clear();
    fail = false;
    asio::co_spawn(io, ask(), asio::detached);
    settle(io);
    latch.open();
    settle(io);
    EXPECT_EQ(builds, 5);
    EXPECT_EQ(got, std::vector<std::string>{"report 5"});
}

// Who asks while a build runs gets the next build's value, never the running one's, and
// everyone who asks meanwhile shares that one next build: one runs, one waits.
TEST(SingleFlight, AnAskerDuringARunningBuildGetsTheNextBuildSharedWithAllWhoComeMeanwhile) {
    asio::io_context io;
    SingleFlight<std::string> flight;
    Latch latch(io);
    int builds = 0;
    int running = 0;
    int most_running = 0;
    auto build = [&]() -> asio::awaitable<std::string> {
        const int number = ++builds;
        most_running = std::max(most_running, ++running);
        co_await latch.wait();
        --running;
        co_return "report " + std::to_string(number);
    };
    std::vector<std::pair<std::string, std::string>> got;
    auto ask = [&](std::string name) -> asio::awaitable<void> {
        std::string value = co_await flight.share(build);
        got.emplace_back(name, value);
    };

    asio::co_spawn(io, ask("first"), asio::detached);
    settle(io);
    ASSERT_EQ(builds, 1);
    // Build 1 runs: these come during it, one after another.
    for (const char* name : {"a", "b", "c"}) {
        asio::co_spawn(io, ask(name), asio::detached);
        settle(io);
    }
    EXPECT_EQ(builds, 1) << "the next build waits for the running one";
    latch.open();
    settle(io);
    EXPECT_EQ(builds, 2);
    // This one comes while build 2 runs: it waits for build 3.
    asio::co_spawn(io, ask("late"), asio::detached);
    settle(io);
    latch.open();
    settle(io);
    latch.open();
    settle(io);
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(most_running, 1);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"first", "report 1"},
                                                                      {"a", "report 2"},
                                                                      {"b", "report 2"},
                                                                      {"c", "report 2"},
                                                                      {"late", "report 3"}}));
}

// A flight with a turn has not begun while it waits for the turn: askers join it then.
TEST(SingleFlight, AskersJoinABuildThatWaitsForItsTurn) {
    asio::io_context io;
    AsyncTurn turn;
    SingleFlight<std::string> flight(turn);
    Latch held(io);
    Latch latch(io);
    int builds = 0;
    auto build = [&]() -> asio::awaitable<std::string> {
        const int number = ++builds;
        co_await latch.wait();
        co_return "report " + std::to_string(number);
    };
    std::vector<std::string> got;
    auto ask = [&]() -> asio::awaitable<void> { got.push_back(co_await flight.share(build)); };
    // Someone else holds the turn (the other kind of report).
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const AsyncTurn::Held other = co_await turn.take();
        co_await held.wait();
    }, asio::detached);
    settle(io);
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(io, ask(), asio::detached);
        settle(io);
    }
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(turn.waiting(), 1u) << "one build waits for the turn";
    held.open();
    settle(io);
    EXPECT_EQ(builds, 1);
    latch.open();
    settle(io);
    EXPECT_EQ(got, (std::vector<std::string>{"report 1", "report 1", "report 1"}));
    EXPECT_EQ(builds, 1);
}

TEST(SingleFlight, ACancelledAskerLeavesAndTheValueStillReachesTheOthers) {
    asio::io_context io;
    // The build waits for a turn the test holds, so that all four join it before it begins.
    AsyncTurn turn;
    SingleFlight<std::string> flight(turn);
    std::optional<AsyncTurn::Held> held;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.emplace(co_await turn.take()); }, asio::detached);
    settle(io);
    ASSERT_TRUE(held);
    Latch latch(io);
    int builds = 0;
    auto build = [&]() -> asio::awaitable<std::string> {
        ++builds;
        co_await latch.wait();
        co_return "report";
    };
    std::vector<std::string> got(4);
    std::vector<asio::cancellation_signal> signals(4);
    auto ask = [&](std::size_t i) -> asio::awaitable<void> {
        try {
            got[i] = co_await flight.share(build);
            // The first to get the value cancels the last, whose value is posted already.
            if (i == 0) cancel(signals[3]);
        } catch (const boost::system::system_error& e) {
            got[i] = aborted(e) ? "left" : e.what();
        }
    };
    for (std::size_t i = 0; i < 4; ++i) spawn_cancellable(io, ask(i), signals[i]);
    settle(io);
    ASSERT_EQ(builds, 0);
    held.reset();
    settle(io);
    ASSERT_EQ(builds, 1);

    // The one that leaves before the build ends does not end the build for the others.
    cancel(signals[1]);
    settle(io);
    EXPECT_EQ(got[1], "left");
    EXPECT_EQ(got[0], "");
    latch.open();
    settle(io);
    EXPECT_EQ(got, (std::vector<std::string>{"report", "left", "report", "report"}));
    EXPECT_EQ(builds, 1);
}

// A build joined runs whether or not anyone waits for it: one joined while another runs is
// owed, and runs once that one ends.
TEST(SingleFlight, ABuildJoinedRunsWithNobodyWaiting) {
    asio::io_context io;
    SingleFlight<int> flight;
    Latch latch(io);
    int builds = 0;
    auto build = [&]() -> asio::awaitable<int> {
        const int number = ++builds;
        co_await latch.wait();
        co_return number;
    };
    flight.join(build, io.get_executor());
    settle(io);
    EXPECT_EQ(builds, 1);
    flight.join(build, io.get_executor());
    flight.join(build, io.get_executor());
    settle(io);
    EXPECT_EQ(builds, 1);
    latch.open();
    settle(io);
    EXPECT_EQ(builds, 2) << "one more, for both joined meanwhile";
    int got = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await flight.share(build); }, asio::detached);
    latch.open();
    settle(io);
    latch.open();
    settle(io);
    EXPECT_EQ(got, 3);
}

// The work's value while the client waits; none, and the work's wait left, once it has
// gone, whichever thread marks it so; none at once when it had gone before.
TEST(WhileClientWaits, TheWaitEndsWhenTheClientGoesFromAnyThread) {
    asio::io_context io;
    AsyncTurn turn;
    std::optional<AsyncTurn::Held> held = turn.try_take();
    auto work = [&]() -> asio::awaitable<int> {
        const AsyncTurn::Held mine = co_await turn.take();
        co_return 7;
    };
    std::vector<std::optional<int>> got;
    auto wait = [&](std::shared_ptr<ClientPresence> presence) -> asio::awaitable<void> {
        got.push_back(co_await while_client_waits(std::move(presence), work()));
    };
    const auto staying = std::make_shared<ClientPresence>();
    const auto leaving = std::make_shared<ClientPresence>();
    const auto gone = std::make_shared<ClientPresence>();
    gone->depart();
    asio::co_spawn(io, wait(staying), asio::detached);
    asio::co_spawn(io, wait(leaving), asio::detached);
    asio::co_spawn(io, wait(gone), asio::detached);
    settle(io);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_EQ(turn.waiting(), 2u);
    std::thread([&] { leaving->depart(); }).join();
    settle(io);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(turn.waiting(), 1u);
    held.reset();
    settle(io);
    settle(io);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, 7}));
}

}  // namespace
}  // namespace zq::api
