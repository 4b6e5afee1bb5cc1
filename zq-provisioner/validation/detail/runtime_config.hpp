#pragma once
// The live configuration of the managed runtime: every value of the staged draft set through
// the runtime's own "config set KEY VALUE" command, in a fixed order. The entries are built
// by pure functions; `Provisioner::materialize_managed_runtime_config` applies them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq-provisioner/error.hpp"
#include "zq-provisioner/input.hpp"
#include "zq-provisioner/validation/detail/gateway_settings.hpp"

namespace zq::provisioner {

struct RuntimeConfigEntry {
    std::string key;
    std::string value;

    bool operator==(const RuntimeConfigEntry&) const = default;
};

// The blocking reason when enabled gateways have kinds the managed runtime cannot carry;
// none when every kind is telegram, discord, email or webhook. The draft reader admits no
// other kind today; the check and its texts stay so that a new kind is held back here
// until the runtime can carry it.
std::optional<std::string> unsupported_gateway_kinds_reason(std::span<const std::string> enabled_kinds);

// The base seven configuration entries, then the provider's. Missing model or required
// settings fail before anything is applied.
Result<std::vector<RuntimeConfigEntry>> managed_runtime_config_entries(const ProvisioningInput& input,
                                                                       const LlmProviderInput& provider,
                                                                       const ManagedGatewayRuntimeSettings& gateways);

// The 19 environment entries, the empty ones included, so values left by an earlier draft are
// overwritten.
std::vector<RuntimeConfigEntry> managed_runtime_env_entries(const ManagedGatewayRuntimeSettings& gateways,
                                                            const LlmProviderInput& provider);

// Environment keys whose value is a credential.
bool is_secret_runtime_env_key(std::string_view key);

}  // namespace zq::provisioner
