#pragma once
// A report's reply, built once for everyone who asked before its build began. A report may
// be megabytes, and its askers are answered together as its build lands: each answer
// sends the build's own body, shared, never a copy of its own.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zq-common/compiler.hpp"
#include "zq-local-api/http/async_turns.hpp"
#include "zq-local-api/http/http.hpp"

namespace zq::api {

using SharedReply = std::shared_ptr<const Reply>;

// The reply as its askers share it: the body moved into `shared_body`.
SharedReply kept_once(Reply reply);
// One asker's answer: the status, the headers and the shared body (a report's body lies
// in memory, never in a file or a stream), or the error.
Reply answer_from(const Reply& shared);

// `build` is a copyable callable giving awaitable<Reply>; it runs only when this asker
// opens a flight.
ZQ_GCC_BUG_109224_BEGIN
template <class Build>
boost::asio::awaitable<Reply> shared_reply(SingleFlight<SharedReply> flight, Build build) {
    auto shared = [build = std::move(build)]() -> boost::asio::awaitable<SharedReply> {
        co_return kept_once(co_await build());
    };
    SharedReply reply = co_await flight.share(std::move(shared));
    co_return answer_from(*reply);
}
ZQ_GCC_BUG_109224_END

}  // namespace zq::api
