#pragma once
// The service restarts take one turn, so one restart's children run at a time however many
// ask, and a restart of a unit asked for while another of that unit waits to begin shares
// that one's outcome. A restart runs as a task of its own: once asked for, it runs whether
// or not anyone still waits for it, so an asker that goes away holds nothing.

#include <array>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

#include "zq-common/expected.hpp"
#include "zq-local-api/commands/runners.hpp"
#include "zq-local-api/http/async_turns.hpp"
#include "zq-local-api/service.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"

namespace zq::api {

class ServiceRestarts {
public:
    using Outcome = Expected<void, FactoryResetError>;
    using Joined = SingleFlight<Outcome>::Joined;

    ServiceRestarts();

    // Joins the next restart of `row` (a row of the service table) that has not begun, or
    // opens one, launched on `executor`; its outcome is awaited from what is returned.
    Joined join(boost::asio::any_io_executor executor, LocalApiService service,
                const TroubleshootingServiceSpec& row) const;

private:
    AsyncTurn turn_;
    // One per row of the table, in its order; copies share them.
    std::array<SingleFlight<Outcome>, troubleshooting_service_specs.size()> units_;
};

}  // namespace zq::api
