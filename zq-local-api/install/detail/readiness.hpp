#pragma once
// Whether a staged draft may be installed, and what the provisioner is given for it. A
// draft may be saved half done; these rules decide that it is complete. Pure: no file,
// no lock, no state.

#include <string>
#include <string_view>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"
#include "zq-local-api/state/draft_store.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-provisioner/input.hpp"

namespace zq::api {

// Every readiness rule in its order; the first that fails is a 400 with its message. The
// one check behind install start, the install task and both checkpoint views.
Expected<void, ApiError> validate_install_bundle(const SetupDraftBundle& bundle);

// "{label} requires setting '{key}'" for the first missing or blank setting, then
// "{label} requires secret '{key}'" for the first missing or blank secret.
Expected<void, ApiError> validate_required_fields(std::string label, const std::vector<std::string_view>& settings_keys,
                                                  const std::vector<std::string_view>& secret_keys,
                                                  const json::StringMap& settings, const json::StringMap& secrets);

// Where a webhook's replies go: "log" (also for "deliver" absent or blank), "telegram" or
// "discord"; anything else is a 400.
Expected<std::string, ApiError> webhook_delivery_kind(const json::StringMap& settings, std::string_view label);

// The draft as the provisioner takes it: every gateway, enabled or not, with its secrets;
// values exactly as stored. Checks nothing: callers validate first.
provisioner::ProvisioningInput build_provisioning_input(const SetupDraftBundle& bundle);

}  // namespace zq::api
