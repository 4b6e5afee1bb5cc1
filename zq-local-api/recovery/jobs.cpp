/*
 * Supplies the shared pieces of the recovery jobs: a timer pause on the current coroutine's
 * executor, a start pause that then calls an optional test hook, a launcher and a failure
 * publisher. The launcher hands start_job_thread a body that runs the job coroutine on a private
 * io_context, together with the guard and the failed step. A job is expected to await start_pause
 * first, do its work, then end through finish_job or publish_job_failure.
 */
#include "zq-local-api/recovery/jobs.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zq-common/log.hpp"
#include "zq-common/text.hpp"

namespace zq::api {

namespace asio = boost::asio;

namespace {

// Atomic so the test setter and job threads can store and load the hook without a lock.
std::atomic<void (*)()> job_start_hook{nullptr};

}  // namespace

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> start_pause(const RecoveryTimings& timings) {
    co_await pause_for(timings.start_pause);
    // The hook is loaded once, after the pause, so a change made during the wait applies to this
    // job.
    if (auto hold = job_start_hook.load()) hold();
}

void set_job_start_hook_for_testing(void (*hold)()) { job_start_hook.store(hold); }

Expected<void, ApiError> spawn_recovery_job(const LocalApiService& service, std::function<asio::awaitable<void>()> job,
                                            JobGuard guard, std::string_view failed_step) {
    return start_job_thread(
        service,
        [job = std::move(job)] {
            // The hint of 1 matches the single thread that calls run(), which returns once the
            // detached job coroutine has finished.
            asio::io_context loop(1);
            asio::co_spawn(loop, job(), asio::detached);
            loop.run();
        },
        std::move(guard), failed_step, [] { return "failed to start the recovery job: " + current_exception_text(); });
}

void publish_job_failure(const LocalApiService& service, std::string_view event, std::string_view failed_step,
                         std::string_view failure) noexcept {
    // Everything sits inside the try because the noexcept signature would turn any escaping
    // exception into std::terminate.
    try {
        // OS texts may not be UTF-8; the progress file and the event stream need it to be.
        std::string detail = text::lossy_utf8(failure);
        log::warn(event, {{"error", detail}});
        service.finish_job(InstallProgress::make(InstallState::failed, std::string(failed_step), std::move(detail)));
    } catch (...) {
        // Nothing is left to tell anyone with.
    }
}

}  // namespace zq::api
