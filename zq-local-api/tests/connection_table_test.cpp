// The connection table: which connection makes room for a new one at the cap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
    ConnectionTable table(4, 0, time.clock());
    Probe a, b, c, i, d, e, f;
    auto ea = table.admit(a.close());
    auto eb = table.admit(b.close());
    auto ec = table.admit(c.close());
    for (auto* entry : {&ea, &eb, &ec}) ASSERT_TRUE(table.busy(**entry));
    table.write_waiting(*eb, 0);
    time.now += 200ms;
    table.write_waiting(*ea, 0);
    time.now += 300ms;
    auto ei = table.admit(i.close());  // idle from now
    time.now += write_stall_limit - 500ms;
    // b has waited exactly the limit: not yet stalled, so the idle one goes, though it came later.
    auto ed = table.admit(d.close());
    ASSERT_TRUE(ed);
    EXPECT_EQ(i.closed, 1);
    EXPECT_EQ(a.closed + b.closed + c.closed, 0);
    table.leave(*ei);
    time.now += 1ms;
    auto ee = table.admit(e.close());
    ASSERT_TRUE(ee);
    EXPECT_EQ(b.closed, 1);
    EXPECT_EQ(a.closed + c.closed + d.closed, 0);
    table.write_resumed(*eb);  // given up: it stays so
    EXPECT_FALSE(table.busy(*eb));
    table.leave(*eb);
    // a is now stalled too, since before d and e came; c, busy but not waiting for room,
    // never goes.
    time.now += 200ms;
    auto ef = table.admit(f.close());
    ASSERT_TRUE(ef);
    EXPECT_EQ(a.closed, 1);
    EXPECT_EQ(c.closed + d.closed + e.closed, 0);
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
        table.write_waiting(*ea, 0);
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
    table.write_waiting(*es, 0);
    EXPECT_EQ(table.streams(), 1u);
    auto ew = table.admit(writer.close());
    ASSERT_TRUE(table.busy(*ew));
    table.write_waiting(*ew, 0);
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

// A slow reader that takes bytes from its send queue within each limit is never marked
// stalled, however long one wait for room lasts: an idle connection that came after its
// last progress goes first. Once it stops, it is stalled a limit later.
TEST(ConnectionTable, AWriterIsStalledOnlyALimitAfterItsLastProgress) {
    ManualClock time;
    ConnectionTable table(2, 0, time.clock());
    Probe a, late;
    std::vector<Probe> idle(11);
    auto ea = table.admit(a.close());
    ASSERT_TRUE(table.busy(*ea));
    table.write_waiting(*ea, 0);
    auto newest = table.admit(idle[0].close());
    for (std::size_t i = 1; i < idle.size(); ++i) {
        table.write_progressed(*ea, i * 1000);
        time.now += 1ms;
        table.waiting(*newest);
        time.now += write_stall_limit - 1ms;
        auto next = table.admit(idle[i].close());
        ASSERT_TRUE(next);
        EXPECT_EQ(idle[i - 1].closed, 1);
        EXPECT_EQ(a.closed, 0);
        table.leave(*newest);
        newest = next;
    }
    time.now += 1ms;
    EXPECT_NE(table.admit(late.close()), nullptr);
    EXPECT_EQ(a.closed, 1);
    EXPECT_EQ(idle.back().closed, 0);
}

// Writers that each tell the table, every 250 ms, what their answers have sent so far.
struct Writers {
    struct Writer {
        ConnectionTable::Entry* entry;
        std::uint64_t per_tick;
        std::uint64_t sent;
    };
    ManualClock& time;
    ConnectionTable& table;
    std::vector<Writer> writing;

    // A busy connection that begins to wait for socket room, having sent `sent` before.
    void start(ConnectionTable::Entry& entry, std::uint64_t per_tick, std::uint64_t sent = 0) {
        table.write_waiting(entry, sent);
        writing.push_back({&entry, per_tick, sent});
    }
    // Its answer is done (resumed) or its connection is gone; what it sent, in all.
    std::uint64_t stop(ConnectionTable::Entry& entry) {
        auto it = std::find_if(writing.begin(), writing.end(), [&](const Writer& w) { return w.entry == &entry; });
        const std::uint64_t sent = it->sent;
        writing.erase(it);
        return sent;
    }
    void write_for(std::chrono::milliseconds span) {
        for (auto t = 0ms; t < span; t += 250ms) {
            time.now += 250ms;
            for (auto& w : writing) table.write_progressed(*w.entry, w.sent += w.per_tick);
        }
    }
};

// At the cap with nobody idle, waiting or stalled, the writer that has sent least over its
// last few seconds gives way, whatever it sent before: a fresh client always gets in, and a
// reader that keeps a good pace outlasts slower ones. Other busy connections never go.
TEST(ConnectionTable, WithNobodyIdleTheWriterThatSentLeastOfLateGivesWay) {
    ManualClock time;
    ConnectionTable table(3, 0, time.clock());
    Writers writers{time, table, {}};
    Probe fast, slow, burst, d, e, f;
    auto e_fast = table.admit(fast.close());
    auto e_slow = table.admit(slow.close());
    auto e_burst = table.admit(burst.close());
    for (auto* entry : {&e_fast, &e_slow, &e_burst}) ASSERT_TRUE(table.busy(**entry));
    // Every 250 ms: 64 KB/s, 20 KB/s, and 1 KB/s after 4 MB at once.
    writers.start(*e_fast, 16384);
    writers.start(*e_slow, 5120);
    writers.start(*e_burst, 256, 4u << 20);
    writers.write_for(10s);
    auto ed = table.admit(d.close());
    ASSERT_TRUE(ed && table.busy(*ed));
    EXPECT_EQ(burst.closed, 1);
    EXPECT_EQ(fast.closed + slow.closed, 0);
    writers.stop(*e_burst);
    table.leave(*e_burst);
    writers.write_for(2s);
    auto ee = table.admit(e.close());
    ASSERT_TRUE(ee && table.busy(*ee));
    EXPECT_EQ(slow.closed, 1);
    EXPECT_EQ(fast.closed, 0);
    writers.stop(*e_slow);
    table.leave(*e_slow);
    writers.write_for(2s);
    ASSERT_NE(table.admit(f.close()), nullptr);
    EXPECT_EQ(fast.closed, 1);
    EXPECT_EQ(d.closed + e.closed, 0);
}

// A writer measured for less than `pace_least_span`, a new one or one writing again after a
// pause, is judged over that span as if it had sent nothing before: one that sends little
// now goes first, however much it sent before its pause, and a newcomer goes before a
// steady reader that has sent more over that span, though the newcomer sends faster.
TEST(ConnectionTable, NewWritersAreJudgedOverTheLeastSpan) {
    ManualClock time;
    ConnectionTable table(3, 0, time.clock());
    Writers writers{time, table, {}};
    Probe steady, slow, paused, fresh, x;
    auto e_steady = table.admit(steady.close());
    auto e_slow = table.admit(slow.close());
    auto e_paused = table.admit(paused.close());
    for (auto* entry : {&e_steady, &e_slow, &e_paused}) ASSERT_TRUE(table.busy(**entry));
    writers.start(*e_steady, 5120);     // 20 KB/s
    writers.start(*e_slow, 2048);       // 8 KB/s
    writers.start(*e_paused, 2u << 20);  // 8 MB/s, for less than half a window
    writers.write_for(1750ms);
    const std::uint64_t sent_before = writers.stop(*e_paused);
    table.write_resumed(*e_paused);
    writers.write_for(10s);
    writers.start(*e_paused, 1024, sent_before);  // 4 KB/s from now
    writers.write_for(500ms);
    auto e_fresh = table.admit(fresh.close());
    ASSERT_TRUE(e_fresh && table.busy(*e_fresh));
    EXPECT_EQ(paused.closed, 1);
    EXPECT_EQ(steady.closed + slow.closed, 0);
    writers.stop(*e_paused);
    table.leave(*e_paused);
    writers.start(*e_fresh, 8192);  // 32 KB/s, yet new
    writers.write_for(500ms);
    writers.stop(*e_slow);
    table.leave(*e_slow);
    auto e_x = table.admit(x.close());
    ASSERT_NE(e_x, nullptr);
    EXPECT_EQ(fresh.closed, 0);  // a place was free
    ASSERT_TRUE(table.busy(*e_x));
    Probe y;
    ASSERT_NE(table.admit(y.close()), nullptr);
    EXPECT_EQ(fresh.closed, 1);
    EXPECT_EQ(steady.closed, 0);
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
