#pragma once
// POST /api/v1/recovery/factory-reset: back to BLE onboarding. The handler answers 202 at
// once; the job clears the staged draft, deletes the bootstrap state and the completion
// marker, optionally removes the appliance's Wi-Fi settings, starts the BLE onboarding
// service again and waits for it to write a fresh bootstrap state.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zq-common/expected.hpp"
#include "zq-local-api/recovery/jobs.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/records.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// Marks a wpa_supplicant configuration written by the appliance, anywhere in the file.
inline constexpr std::string_view wpa_supplicant_managed_marker = "# tavo-velmar managed";
inline constexpr std::string_view managed_connection_name = "tavo-velmar";

std::string_view factory_reset_progress_detail(bool wipe_network_config);
std::string_view factory_reset_response_message(bool wipe_network_config);

// Removes the managed NetworkManager connection and, when forced or marked, the
// wpa_supplicant configuration. The first error ends it.
boost::asio::awaitable<Expected<void, FactoryResetError>> clear_network_config(LocalApiService service,
                                                                               FactoryResetRequest flags);

// The reset's work in its order; the first error ends it and nothing is undone.
boost::asio::awaitable<Expected<void, FactoryResetError>> perform_factory_reset(LocalApiService service,
                                                                                FactoryResetRequest flags,
                                                                                RecoveryTimings timings = {});

// The job: the pause, "running", the work, then the default progress or "failed".
boost::asio::awaitable<void> run_factory_reset(LocalApiService service, FactoryResetRequest flags,
                                               RecoveryTimings timings = {});

Reply post_factory_reset(const LocalApiService& service, const Headers& headers, const FactoryResetRequest& body);

}  // namespace zq::api
