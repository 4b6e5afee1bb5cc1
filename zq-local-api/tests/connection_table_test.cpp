// The connection table: which connection makes room for a new one at the cap.
#include <atomic>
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
    EXPECT_EQ(table.size(), 3u);
    // The one given up learns it when its request arrives, and leaving costs nothing.
    EXPECT_FALSE(table.busy(*eb));
    table.leave(*eb);
    EXPECT_EQ(table.size(), 3u);
    auto ee = table.admit(e.close());
    ASSERT_TRUE(ee);
    EXPECT_EQ(c.closed, 1);
    EXPECT_EQ(table.size(), 3u);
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

TEST(ConnectionTable, CapUnderTheDescriptorLimit) {
    EXPECT_EQ(connection_cap(512, 200), 312u);
    EXPECT_EQ(connection_cap(256, 200), 56u);
    EXPECT_EQ(connection_cap(64, 200), min_connections);
    EXPECT_EQ(connection_cap(1 << 20, 200), max_connections);
}

}  // namespace
