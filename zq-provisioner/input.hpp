/*
 * Plain records for the install draft as read from JSON. A ProvisioningInput holds an optional
 * device name, timezone and LLM provider, plus the list of gateways. Each gateway and the provider
 * carry string maps of settings and of secrets. Each struct's json_name and json_fields give the
 * zq::json layer its name and a tuple that pairs each JSON key with a member pointer and marks the
 * key required or optional.
 */
#pragma once
// What the provisioner is given: the staged draft with its secrets, built by the install
// orchestration. Maps are ordered by the byte order of their keys.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-common/kinds.hpp"

namespace zq::provisioner {

using zq::common::GatewayKind;
using zq::common::LlmProviderKind;

struct GatewayInput {
    std::string id;
    GatewayKind kind{};
    // Defaults to false, but the JSON must still state it because the key is required.
    bool enabled = false;
    zq::json::StringMap settings;
    // Provisioner::knowing_secrets_of collects only the values of this map, not its names, so that
    // command output can be scrubbed of them.
    zq::json::StringMap secrets;

    static constexpr std::string_view json_name = "GatewayInput";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("id", &GatewayInput::id), j::required("kind", &GatewayInput::kind),
                          j::required("enabled", &GatewayInput::enabled),
                          j::required("settings", &GatewayInput::settings),
                          j::required("secrets", &GatewayInput::secrets)};
    }
};

struct LlmProviderInput {
    LlmProviderKind kind{};
    zq::json::StringMap settings;
    zq::json::StringMap secrets;

    static constexpr std::string_view json_name = "LlmProviderInput";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("kind", &LlmProviderInput::kind),
                          j::required("settings", &LlmProviderInput::settings),
                          j::required("secrets", &LlmProviderInput::secrets)};
    }
};

struct ProvisioningInput {
    std::optional<std::string> device_name;
    std::optional<std::string> timezone;
    std::vector<GatewayInput> gateways;  // stored order, enabled or not
    std::optional<LlmProviderInput> llm_provider;

    static constexpr std::string_view json_name = "ProvisioningInput";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        // Only "gateways" must be present; a missing device_name, timezone or llm_provider leaves
        // that optional empty.
        return std::tuple{j::optional("device_name", &ProvisioningInput::device_name),
                          j::optional("timezone", &ProvisioningInput::timezone),
                          j::required("gateways", &ProvisioningInput::gateways),
                          j::optional("llm_provider", &ProvisioningInput::llm_provider)};
    }
};

}  // namespace zq::provisioner
