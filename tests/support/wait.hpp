#pragma once
// Waiting on a loaded machine: against a deadline, never a count of tries.
//
//     EXPECT_TRUE(zq::test::eventually([&] { return fs::exists(done); }));

#include <chrono>
#include <thread>

namespace zq::test {

// Polls `done` every `step` until it holds or `timeout` passes; its last answer.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace zq::test
