/*
 * Builds the runtime: one single-threaded io_context per worker, each with its reactor opened by a
 * throwaway timer, then one shared blocking pool attached to every context. Any failure during
 * construction comes back as an error string instead of an exception, and the destructor stops the
 * pool before the members are released.
 */
#include "zq-local-api/http/runtime.hpp"

#include <exception>
#include <cerrno>
#include <new>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "zq-common/text.hpp"
#include "zq-local-api/http/blocking.hpp"

namespace zq::api {

Runtime::~Runtime() {
    if (blocking_) blocking_->stop();
}

Expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
    try {
        std::unique_ptr<Runtime> runtime(new Runtime());
        // A request for zero workers still builds one context, so workers() is never zero and the
        // pool is sized from at least one.
        for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
            auto io = std::make_unique<boost::asio::io_context>(1);
            // A timer needs the reactor, so this opens it now.
            boost::asio::steady_timer opens_reactor(*io);
            runtime->contexts_.push_back(std::move(io));
        }
        runtime->blocking_ = std::make_shared<BlockingPool>(blocking_threads_for(static_cast<unsigned>(runtime->workers())));
        for (auto& io : runtime->contexts_) attach_blocking_pool(*io, runtime->blocking_);
        return runtime;
    } catch (const boost::system::system_error& e) {
        // System-category codes are errno values and get the OS wording; other categories keep
        // their own message.
        if (e.code().category() == boost::system::system_category()) return unexpected(text::os_error_text(e.code().value()));
        return unexpected(e.code().message());
    } catch (const std::bad_alloc&) {
        // An allocation failure is reported with the same text as ENOMEM.
        return unexpected(text::os_error_text(ENOMEM));
    } catch (const std::system_error& e) {
        // A thread that cannot be had: EAGAIN from the thread limit.
        return unexpected(text::os_error_text(e.code().value()));
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

}  // namespace zq::api
