// The connection table: which connection makes room for a new one at the cap, and how
// many handlers run on once their clients have ended their input or gone.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zq-local-api/http/client_presence.hpp"
#include "zq-local-api/http/connection_table.hpp"

namespace {

using namespace zq::api;

struct Probe {
    int closed = 0;
    ConnectionTable::Close close() {
        return [this] { ++closed; };
    }
};

TEST(ConnectionTable, AtTheCapTheLongestWaitingMakesRoom) {
    ConnectionTable table(3);
    Probe a, b, c, d, e;
    auto ea = table.admit(a.close());
    auto eb = table.admit(b.close());
    auto ec = table.admit(c.close());
    ASSERT_TRUE(ea && eb && ec);
    // a answers a request and waits again: b has now waited longest.
    ASSERT_TRUE(table.busy(*ea));
    table.waiting(*ea);
    auto ed = table.admit(d.close());
    ASSERT_TRUE(ed);
    EXPECT_EQ(b.closed, 1);
    EXPECT_EQ(a.closed + c.closed, 0);
    // b's socket is open until b leaves, so it still counts.
    EXPECT_EQ(table.size(), 4u);
    // The one given up learns it when its request arrives.
    EXPECT_FALSE(table.busy(*eb));
    table.leave(*eb);
    EXPECT_EQ(table.size(), 3u);
    auto ee = table.admit(e.close());
    ASSERT_TRUE(ee);
    EXPECT_EQ(c.closed, 1);
    table.leave(*ec);
    EXPECT_EQ(table.size(), 3u);
}

// The sockets really open stay within the cap and the one being accepted: until the
// connection that made room has closed its socket, the next accept waits.
TEST(ConnectionTable, AGivenUpConnectionCountsUntilItLeaves) {
    ConnectionTable table(2);
    Probe a, b, c;
    auto ea = table.admit(a.close());
    auto eb = table.admit(b.close());
    int rooms = 0;
    table.when_sockets_within_limit([&] { ++rooms; });
    EXPECT_EQ(rooms, 1);  // within the cap: at once
    auto ec = table.admit(c.close());
    ASSERT_TRUE(ec);
    EXPECT_EQ(a.closed, 1);
    EXPECT_EQ(table.size(), 3u);
    table.when_sockets_within_limit([&] { ++rooms; });
    EXPECT_EQ(rooms, 1);
    table.waiting(*ea);  // a given-up connection takes no place in the queue again
    table.leave(*ea);
    EXPECT_EQ(rooms, 2);
    EXPECT_EQ(table.size(), 2u);
    // b is the only one left waiting; c is busy.
    ASSERT_TRUE(table.busy(*ec));
    auto again = table.admit(a.close());
    ASSERT_TRUE(again);
    EXPECT_EQ(b.closed, 1);
}

// Where descriptors allow more sockets than the cap on connections, the sockets of
// given-up connections may be open beside a full table, up to that limit.
TEST(ConnectionTable, TheSocketLimitMayLeaveRoomForClosingSockets) {
    ConnectionTable table(2, 3);
    EXPECT_EQ(table.socket_limit(), 3u);
    EXPECT_EQ(ConnectionTable(4, 1).socket_limit(), 4u);  // never below the cap
    std::vector<Probe> p(4);
    std::vector<std::shared_ptr<ConnectionTable::Entry>> e;
    for (auto& probe : p) e.push_back(table.admit(probe.close()));
    EXPECT_EQ(p[0].closed + p[1].closed, 2);
    EXPECT_EQ(table.size(), 4u);
    int rooms = 0;
    table.when_sockets_within_limit([&] { ++rooms; });
    EXPECT_EQ(rooms, 0);
    table.leave(*e[1]);
    EXPECT_EQ(rooms, 1);  // one closing socket beside the two held ones
    EXPECT_EQ(connection_cap(1024, 165), 640u);
    EXPECT_EQ(socket_room(1024, 165), 859u);
    EXPECT_EQ(socket_room(100, 165), 0u);
}

// While a place is slow to come, places for the connections waiting to be accepted are
// made at once, a few at a time: the places come from whichever closes first, and no
// more are made than connections come.
TEST(ConnectionTable, PlacesMadeAheadForConnectionsWaitingToBeAccepted) {
    ConnectionTable table(4);
    std::vector<Probe> probes(9);
    std::vector<std::shared_ptr<ConnectionTable::Entry>> held;
    for (int i = 0; i < 5; ++i) held.push_back(table.admit(probes[i].close()));
    EXPECT_EQ(probes[0].closed, 1);  // the fifth took its place; it is closing
    EXPECT_EQ(table.make_room_ahead(0, 3), 0u);  // nobody waits to be accepted
    EXPECT_EQ(table.make_room_ahead(5, 3), 2u);  // three closing at most
    EXPECT_EQ(probes[1].closed + probes[2].closed, 2);
    table.leave(*held[2]);  // one of them closes first
    EXPECT_EQ(table.make_room_ahead(1, 3), 0u);  // two places are on their way for one
    // The next two take places already made, giving up nobody.
    held.push_back(table.admit(probes[5].close()));
    table.leave(*held[0]);
    held.push_back(table.admit(probes[6].close()));
    EXPECT_EQ(probes[3].closed + probes[4].closed, 0);
    EXPECT_EQ(table.size(), 5u);
    table.leave(*held[1]);
    EXPECT_EQ(table.size(), 4u);
}

// A connection answered and only draining its input goes before any waiting one, even one
// that has waited longer; one waiting for body bytes is waiting like one waiting for a head.
TEST(ConnectionTable, DrainingGoesFirstThenTheLongestWait) {
    ConnectionTable table(3);
    Probe idle, body, drains, d, e, f;
    auto e_idle = table.admit(idle.close());
    auto e_body = table.admit(body.close());
    auto e_drains = table.admit(drains.close());
    ASSERT_TRUE(table.busy(*e_body));
    table.waiting(*e_body);  // its head came; now it waits for the body
    ASSERT_TRUE(table.busy(*e_drains));
    table.draining(*e_drains);
    auto ed = table.admit(d.close());
    ASSERT_TRUE(ed);
    EXPECT_EQ(drains.closed, 1);
    EXPECT_EQ(idle.closed + body.closed, 0);
    table.leave(*e_drains);
    auto ee = table.admit(e.close());
    ASSERT_TRUE(ee);
    EXPECT_EQ(idle.closed, 1);
    table.leave(*e_idle);
    auto ef = table.admit(f.close());
    ASSERT_TRUE(ef);
    EXPECT_EQ(body.closed, 1);
    EXPECT_FALSE(table.busy(*e_body));  // its body arrived too late: it is not handled
}

TEST(ConnectionTable, BusyConnectionsAreNeverGivenUp) {
    ConnectionTable table(2);
    Probe a, b, c;
    auto ea = table.admit(a.close());
    auto eb = table.admit(b.close());
    ASSERT_TRUE(table.busy(*ea));
    ASSERT_TRUE(table.busy(*eb));
    EXPECT_EQ(table.admit(c.close()), nullptr);  // nothing to close: the newcomer goes
    EXPECT_EQ(a.closed + b.closed + c.closed, 0);
    table.leave(*ea);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_NE(table.admit(c.close()), nullptr);
    EXPECT_EQ(table.size(), 2u);
}

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    ConnectionTable::Clock clock() {
        return [this] { return now; };
    }
};

using namespace std::chrono_literals;

// A reader that takes a byte now and then leaves its answer waiting for socket room: past
// the limit, in one wait, it makes room like a waiting connection, the longest-stalled first.
TEST(ConnectionTable, AnswersStalledPastTheLimitMakeRoomTheLongestStalledFirst) {
    ManualClock time;
    ConnectionTable table(3, 0, time.clock());
    Probe a, b, c, d, e;
    auto ea = table.admit(a.close());
    auto eb = table.admit(b.close());
    auto ec = table.admit(c.close());
    for (auto* entry : {&ea, &eb, &ec}) ASSERT_TRUE(table.busy(**entry));
    table.write_waiting(*eb);
    time.now += 200ms;
    table.write_waiting(*ea);
    time.now += write_stall_limit - 200ms;
    // b has waited exactly the limit: not yet.
    EXPECT_EQ(table.admit(d.close()), nullptr);
    time.now += 1ms;
    auto ed = table.admit(d.close());
    ASSERT_TRUE(ed);
    EXPECT_EQ(b.closed, 1);
    EXPECT_EQ(a.closed + c.closed, 0);
    table.write_resumed(*eb);  // given up: it stays so
    EXPECT_FALSE(table.busy(*eb));
    table.leave(*eb);
    // a is now stalled too; c, busy but not waiting for room, never goes.
    time.now += 200ms;
    auto ee = table.admit(e.close());
    ASSERT_TRUE(ee);
    EXPECT_EQ(a.closed, 1);
    EXPECT_EQ(c.closed, 0);
}

// A reader at a normal pace gets room within each wait: however long its answer takes in
// all, it is busy again before the limit and never chosen.
TEST(ConnectionTable, AWriterThatGetsRoomWithinTheLimitIsNeverChosen) {
    ManualClock time;
    ConnectionTable table(1, 0, time.clock());
    Probe a, b;
    auto ea = table.admit(a.close());
    ASSERT_TRUE(table.busy(*ea));
    for (int i = 0; i < 10; ++i) {
        table.write_waiting(*ea);
        time.now += write_stall_limit / 2;
        table.write_resumed(*ea);
        time.now += 10ms;
        EXPECT_EQ(table.admit(b.close()), nullptr);
    }
    // Busy with no wait for room (its handler runs): never chosen either.
    time.now += 1h;
    EXPECT_EQ(table.admit(b.close()), nullptr);
    EXPECT_EQ(a.closed, 0);
}

// Between a stalled answer and an idle connection, the one whose wait began first goes;
// a stream's waits for room leave it a stream, exempt within its budget.
TEST(ConnectionTable, StalledAnswersQueueWithWaitingOnesAndStreamsStayExempt) {
    ManualClock time;
    ConnectionTable table(16, 0, time.clock());
    Probe stream, writer, idle, x, y, z;
    auto es = table.admit(stream.close());
    ASSERT_TRUE(table.busy(*es));
    ASSERT_TRUE(table.streaming(*es));
    table.write_waiting(*es);
    EXPECT_EQ(table.streams(), 1u);
    auto ew = table.admit(writer.close());
    ASSERT_TRUE(table.busy(*ew));
    table.write_waiting(*ew);
    time.now += 10ms;
    auto ei = table.admit(idle.close());  // waits for its first request from now
    std::vector<Probe> others(13);
    std::vector<std::shared_ptr<ConnectionTable::Entry>> busy;
    for (auto& p : others) {
        busy.push_back(table.admit(p.close()));
        ASSERT_TRUE(table.busy(*busy.back()));
    }
    time.now += 10s;
    auto ex = table.admit(x.close());
    ASSERT_TRUE(ex && table.busy(*ex));
    EXPECT_EQ(writer.closed, 1);
    EXPECT_EQ(idle.closed, 0);
    table.leave(*ew);
    auto ey = table.admit(y.close());
    ASSERT_TRUE(ey && table.busy(*ey));
    EXPECT_EQ(idle.closed, 1);
    table.leave(*ei);
    // Only the stream is left waiting for room, and it is within its budget.
    EXPECT_EQ(table.admit(z.close()), nullptr);
    EXPECT_EQ(stream.closed, 0);
    table.write_resumed(*es);
    EXPECT_EQ(table.streams(), 1u);
}

// A request parked in its handler neither sends nor reads: it makes room like a waiting
// connection, the one parked or waiting longest first, and learns it when it comes to
// write. A busy one between the two is still never chosen.
TEST(ConnectionTable, ParkedRequestsMakeRoomLikeWaitingOnesTheLongestFirst) {
    ManualClock time;
    ConnectionTable table(3, 0, time.clock());
    Probe parked, idle, writer, x, y, z;
    auto ep = table.admit(parked.close());
    auto ei = table.admit(idle.close());
    auto ew = table.admit(writer.close());
    ASSERT_TRUE(table.busy(*ep));
    table.parked(*ep);
    time.now += 10ms;
    ASSERT_TRUE(table.busy(*ei));
    table.waiting(*ei);
    ASSERT_TRUE(table.busy(*ew));
    time.now += 1h;
    auto ex = table.admit(x.close());
    ASSERT_TRUE(ex && table.busy(*ex));
    EXPECT_EQ(parked.closed, 1);
    EXPECT_EQ(idle.closed + writer.closed, 0);
    EXPECT_FALSE(table.busy(*ep));  // its handler is done: nobody to answer
    table.leave(*ep);
    auto ey = table.admit(y.close());
    ASSERT_TRUE(ey && table.busy(*ey));
    EXPECT_EQ(idle.closed, 1);
    table.leave(*ei);
    EXPECT_EQ(table.admit(z.close()), nullptr);
    EXPECT_EQ(writer.closed, 0);
}

// A parked connection whose client has ended its input makes room before any waiting or
// parked one, after a draining one; given up, its request's presence is marked gone at
// once, before the close reaches its thread.
TEST(ConnectionTable, EndedInputMakesRoomRightAfterDrainingAndItsPresenceLearnsAtOnce) {
    ManualClock time;
    ConnectionTable table(3, 0, time.clock());
    Probe idle, parked, ended, x, y;
    auto ei = table.admit(idle.close());
    auto ep = table.admit(parked.close());
    auto ee = table.admit(ended.close());
    const auto presence = std::make_shared<ClientPresence>();
    ASSERT_TRUE(table.busy(*ep) && table.busy(*ee));
    table.parked(*ep);
    time.now += 1h;
    table.parked(*ee, presence);
    table.input_ended(*ee);
    auto ex = table.admit(x.close());
    ASSERT_TRUE(ex);
    EXPECT_EQ(ended.closed, 1);
    EXPECT_TRUE(presence->gone());
    EXPECT_EQ(idle.closed + parked.closed, 0);
    table.leave(*ee);
    ASSERT_TRUE(table.busy(*ex));
    table.draining(*ex);
    table.input_ended(*ep);
    auto ey = table.admit(y.close());
    ASSERT_TRUE(ey);
    EXPECT_EQ(x.closed, 1);  // draining first
    EXPECT_EQ(idle.closed + parked.closed, 0);
}

// Only an eighth of the cap (one at least) of the connections whose input has ended keep
// their places: past that, the one whose input ended first is given up. Input that ends
// on a connection not parked changes nothing.
TEST(ConnectionTable, PastTheEndedBudgetTheFirstEndedIsGivenUp) {
    EXPECT_EQ(ConnectionTable(7).ended_budget(), 1u);
    ConnectionTable table(16);
    EXPECT_EQ(table.ended_budget(), 2u);
    Probe a, b, c, idle;
    auto ea = table.admit(a.close());
    auto eb = table.admit(b.close());
    auto ec = table.admit(c.close());
    auto ei = table.admit(idle.close());
    table.input_ended(*ei);
    for (auto* e : {&ea, &eb, &ec}) {
        ASSERT_TRUE(table.busy(**e));
        table.parked(**e);
    }
    table.input_ended(*eb);
    table.input_ended(*ea);
    EXPECT_EQ(a.closed + b.closed + c.closed, 0);
    table.input_ended(*ec);
    EXPECT_EQ(b.closed, 1);
    EXPECT_EQ(a.closed + c.closed + idle.closed, 0);
    table.leave(*eb);
    EXPECT_EQ(table.size(), 3u);
}

// A connection whose client has gone while its handler runs frees its place while fewer
// than the cap run so; past that it keeps its place until its handler ends, and parked or
// ended ones are no longer given up, so no more handlers start. For a connection whose
// handler does not run, departing is leaving.
TEST(ConnectionTable, DepartedHandlersFreeTheirPlacesWithinTheBudgetAndKeepThemPast) {
    ConnectionTable table(2);
    EXPECT_EQ(table.departed_budget(), 2u);
    Probe a, b, c, d, e, idle;
    auto departing = [&](Probe& p) {
        auto entry = table.admit(p.close());
        EXPECT_TRUE(entry && table.busy(*entry));
        table.parked(*entry);
        table.depart(*entry);
        return entry;
    };
    auto ea = departing(a);
    auto eb = departing(b);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.departed(), 2u);
    auto ec = departing(c);
    table.depart(*ec);  // twice costs nothing
    EXPECT_EQ(table.size(), 1u);
    auto ed = table.admit(d.close());
    ASSERT_TRUE(ed && table.busy(*ed));
    table.parked(*ed);
    table.input_ended(*ed);
    EXPECT_EQ(table.admit(e.close()), nullptr);
    EXPECT_EQ(a.closed + b.closed + c.closed + d.closed, 0);

    table.leave(*ea);  // a's handler has ended
    EXPECT_EQ(table.departed(), 1u);
    EXPECT_EQ(table.size(), 2u);
    auto ee = table.admit(e.close());
    ASSERT_TRUE(ee);
    EXPECT_EQ(d.closed, 1);
    table.leave(*ed);
    table.leave(*ec);  // the kept place is free once its handler ends
    EXPECT_EQ(table.size(), 1u);
    table.leave(*eb);
    EXPECT_EQ(table.departed(), 0u);
    auto ei = table.admit(idle.close());
    table.depart(*ei);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.departed(), 0u);
}

// A connection's first request counts from its accept, however long its head took.
TEST(ConnectionTable, AConnectionWaitsFromItsAcceptUntilItIsBusy) {
    ManualClock time;
    ConnectionTable table(2, 0, time.clock());
    Probe a;
    const auto accepted = time.now;
    auto ea = table.admit(a.close());
    time.now += 5s;
    EXPECT_EQ(table.waiting(*ea), accepted);
    ASSERT_TRUE(table.busy(*ea));
    time.now += 5s;
    EXPECT_EQ(table.waiting(*ea), accepted + 10s);
}

// A slow reader that takes bytes from its send queue within each limit is never marked
// stalled, however long one wait for room lasts; once it stops, it is stalled a limit later.
TEST(ConnectionTable, AWriterIsStalledOnlyALimitAfterItsLastProgress) {
    ManualClock time;
    ConnectionTable table(1, 0, time.clock());
    Probe a, b;
    auto ea = table.admit(a.close());
    ASSERT_TRUE(table.busy(*ea));
    table.write_waiting(*ea);
    for (int i = 0; i < 10; ++i) {
        time.now += write_stall_limit - 10ms;
        table.write_progressed(*ea);
        EXPECT_EQ(table.admit(b.close()), nullptr);
    }
    time.now += write_stall_limit;
    EXPECT_EQ(table.admit(b.close()), nullptr);
    time.now += 1ms;
    EXPECT_NE(table.admit(b.close()), nullptr);
    EXPECT_EQ(a.closed, 1);
}

// The send deadline counts from the last reading at which the send queue had shrunk: a
// queue that grows or stays is no progress, one byte less is.
TEST(SendProgress, TheDeadlineCountsFromTheLastByteThatLeft) {
    const std::chrono::steady_clock::time_point start{};
    SendProgress progress(4000000, start, 30s);
    struct Reading {
        std::chrono::milliseconds at;
        std::size_t queued;
        SendProgress::Verdict verdict;
    };
    using V = SendProgress::Verdict;
    const Reading readings[] = {
        {250ms, 4000000, V::waiting},  {20s, 3990000, V::progressed}, {49s, 3990000, V::waiting},
        {49900ms, 3989999, V::progressed}, {60s, 3989999, V::waiting}, {79899ms, 3990500, V::waiting},
        {79900ms, 3990500, V::timed_out},
    };
    for (const auto& r : readings)
        EXPECT_EQ(progress.observe(r.queued, start + r.at), r.verdict) << r.at.count() << " ms";
}

TEST(ConnectionTable, LeavingFreesAPlaceWithoutClosingAnyone) {
    ConnectionTable table(1);
    Probe a, b;
    auto ea = table.admit(a.close());
    table.leave(*ea);
    table.leave(*ea);  // a second leave is harmless
    EXPECT_EQ(table.size(), 0u);
    ASSERT_NE(table.admit(b.close()), nullptr);
    EXPECT_EQ(a.closed + b.closed, 0);
}

// A slot leaves when its socket is closed, which may come before its connection's task
// ends; it is counted once.
TEST(ConnectionTable, ASlotLeavesOnce) {
    auto table = std::make_shared<ConnectionTable>(2);
    Probe a, b;
    {
        ConnectionSlot slot(table, table->admit(a.close()));
        ConnectionSlot other(table, table->admit(b.close()));
        slot.leave();
        EXPECT_EQ(table->size(), 1u);
        EXPECT_FALSE(slot.busy());
    }
    EXPECT_EQ(table->size(), 0u);
}

TEST(ConnectionTable, ThreadsAdmitAndLeaveWithoutLosingCount) {
    ConnectionTable table(8);
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto e = table.admit([&] { ++closed; });
                if (!e) continue;
                if (table.busy(*e)) table.waiting(*e);
                table.leave(*e);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(table.size(), 0u);
}

TEST(ConnectionTable, StreamBudgetLeavesAnEighthAtLeastEight) {
    EXPECT_EQ(stream_budget(640), 560u);
    EXPECT_EQ(stream_budget(34), 26u);
    EXPECT_EQ(stream_budget(16), 8u);
    EXPECT_EQ(stream_budget(9), 1u);
    EXPECT_EQ(stream_budget(1), 1u);
    EXPECT_EQ(ConnectionTable(640).stream_budget(), 560u);
}

// Streams beyond their budget give up the oldest stream; at the cap, a stream within the
// budget is never the one to go, and neither is a busy connection.
TEST(ConnectionTable, StreamsBeyondTheBudgetGiveUpTheOldestStream) {
    ConnectionTable table(16);  // a budget of 8 streams
    std::vector<Probe> streams(10);
    std::vector<std::shared_ptr<ConnectionTable::Entry>> held;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        held.push_back(table.admit(streams[i].close()));
        ASSERT_TRUE(table.busy(*held.back()));
        ASSERT_TRUE(table.streaming(*held.back()));
        for (std::size_t j = 0; j < streams.size(); ++j) EXPECT_EQ(streams[j].closed, j + 8 < i + 1 ? 1 : 0);
    }
    EXPECT_EQ(table.streams(), 8u);
    EXPECT_FALSE(table.streaming(*held[0]));  // given up: it ends
    table.leave(*held[0]);
    table.leave(*held[1]);
    EXPECT_EQ(table.size(), 8u);
    std::vector<Probe> others(9);
    std::vector<std::shared_ptr<ConnectionTable::Entry>> busy;
    for (std::size_t i = 0; i < 8; ++i) {
        busy.push_back(table.admit(others[i].close()));
        ASSERT_TRUE(table.busy(*busy.back()));
    }
    EXPECT_EQ(table.admit(others[8].close()), nullptr);
    for (const auto& p : streams) EXPECT_LE(p.closed, 1);
    EXPECT_EQ(table.streams(), 8u);
    // A stream that ends and waits for its next request is a waiting connection again.
    table.waiting(*held[9]);
    EXPECT_EQ(table.streams(), 7u);
    busy.push_back(table.admit(others[8].close()));
    ASSERT_TRUE(busy.back());
    EXPECT_EQ(streams[9].closed, 1);
}

TEST(ConnectionTable, CapUnderTheDescriptorLimit) {
    EXPECT_EQ(connection_cap(512, 200), 312u);
    EXPECT_EQ(connection_cap(256, 200), 56u);
    EXPECT_EQ(connection_cap(64, 200), min_connections);
    EXPECT_EQ(connection_cap(1 << 20, 200), max_connections);
}

}  // namespace
