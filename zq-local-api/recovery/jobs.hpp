#pragma once
// The glue of the recovery jobs: their waits, the thread each runs on, and how a failure
// is published.

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zq-local-api/commands/runners.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// The fixed waits of the recovery jobs; unit tests pass shorter ones.
struct RecoveryTimings {
    std::chrono::milliseconds start_pause{250};
    std::chrono::milliseconds bootstrap_poll{200};
    std::chrono::milliseconds bootstrap_wait{10000};
};

// An asynchronous pause on the calling coroutine's executor.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration);

// A job's pause after its "queued" answer, before it publishes "running" and begins.
boost::asio::awaitable<void> start_pause(const RecoveryTimings& timings);

// Tests only: `hold` runs on the job's own thread when its start pause is over, and may
// block to keep the job there (nullptr: nothing runs).
void set_job_start_hook_for_testing(void (*hold)());

// Runs `job` on a thread of its own with its own event loop (its removals block; they must
// not stall the HTTP threads). The thread holds `guard` until the job has ended. When no
// thread can be had, the published "queued" becomes {failed, `failed_step`, the reason}
// and the reason comes back as a 500.
Expected<void, ApiError> spawn_recovery_job(const LocalApiService& service,
                                            std::function<boost::asio::awaitable<void>()> job, JobGuard guard,
                                            std::string_view failed_step);

// A job's failure: the warning `event` with the field `error`, then {failed, `failed_step`,
// the text}. Never throws.
void publish_job_failure(const LocalApiService& service, std::string_view event, std::string_view failed_step,
                         std::string_view failure) noexcept;

}  // namespace zq::api
