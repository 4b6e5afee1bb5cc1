/*
 * Gives each row of the service table its own SingleFlight, all built on one AsyncTurn, and sends
 * each restart to the flight that matches its row's unit.
 */
#include "zq-local-api/troubleshooting/service_restarts.hpp"

#include <utility>

namespace zq::api {

namespace {

template <std::size_t... I>
std::array<SingleFlight<ServiceRestarts::Outcome>, sizeof...(I)> flights_taking(const AsyncTurn& turn,
                                                                               std::index_sequence<I...>) {
    return {((void)I, SingleFlight<ServiceRestarts::Outcome>(turn))...};
}

}  // namespace

// turn_ is declared before units_, so it is constructed before the flights are given it.
ServiceRestarts::ServiceRestarts()
    : units_(flights_taking(turn_, std::make_index_sequence<troubleshooting_service_specs.size()>())) {}

ServiceRestarts::Joined ServiceRestarts::join(boost::asio::any_io_executor executor, LocalApiService service,
                                              const TroubleshootingServiceSpec& row) const {
    std::size_t index = 0;
    while (index < troubleshooting_service_specs.size() && troubleshooting_service_specs[index].unit != row.unit)
        ++index;
    auto restart = [service = std::move(service), row] { return restart_troubleshooting_service(service, row); };
    // A unit absent from the table leaves index at size(), and at() then throws std::out_of_range.
    return units_.at(index).join(std::move(executor), std::move(restart));
}

}  // namespace zq::api
