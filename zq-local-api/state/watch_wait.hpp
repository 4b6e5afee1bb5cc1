#pragma once
// Waiting on a Watch subscription from a coroutine without holding a thread. Include only
// where a handler waits (it brings in Asio's timer).

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zq-local-api/state/watch.hpp"

namespace zq::api {

// True as soon as the subscription holds an unseen value; false after `timeout` without
// one. The wake moves the timer's expiry into the past on the coroutine's executor, so a
// publication that lands before the wait has begun still ends it at once. Run it on a
// serial executor: a connection's (each runs on one thread) or a strand.
template <class T>
boost::asio::awaitable<bool> wait_for_change(typename Watch<T>::Subscription& subscription,
                                             std::chrono::steady_clock::duration timeout) {
    if (subscription.changed()) co_return true;
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, timeout);
    subscription.on_change([timer, executor] {
        boost::asio::post(executor, [timer] { timer->expires_at(std::chrono::steady_clock::time_point::min()); });
    });
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    subscription.cancel_wake();
    co_return subscription.changed();
}

}  // namespace zq::api
