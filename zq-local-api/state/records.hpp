/*
 * Each struct pairs plain data members with two static members, json_name and json_fields(), which
 * the json reader and writer work from. json_fields() returns a tuple that ties each wire key to a
 * pointer to its member and tags it required, defaulted or optional. The key strings in those
 * tuples, not the member names, fix what appears in the JSON: renaming a member leaves the wire
 * form unchanged, while editing a key string changes it. SetupDraftRequest nests the two draft
 * records, holding a vector of GatewayDraftRequest and an optional LlmProviderDraftRequest.
 */
#pragma once
// Request bodies of the API and its small answer records. The declaration order is the
// writing order and the order of each record's array form.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-common/kinds.hpp"

namespace zq::api {

using common::GatewayKind;
using common::LlmProviderKind;

// Read as the optional llm_provider of SetupDraftRequest. Only kind is tagged required; settings
// and secrets are tagged defaulted and start as empty maps.
struct LlmProviderDraftRequest {
    // Value-initialized, so it holds the enum's zero value until a document sets it.
    LlmProviderKind kind{};
    json::StringMap settings;
    json::StringMap secrets;

    static constexpr std::string_view json_name = "LlmProviderDraftRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::required("kind", &LlmProviderDraftRequest::kind),
                          json::defaulted("settings", &LlmProviderDraftRequest::settings),
                          json::defaulted("secrets", &LlmProviderDraftRequest::secrets)};
    }
};

// One element of SetupDraftRequest::gateways. The id, kind and enabled fields are all tagged
// required, and the two string maps are tagged defaulted.
struct GatewayDraftRequest {
    std::string id;
    GatewayKind kind{};
    bool enabled = false;
    json::StringMap settings;
    json::StringMap secrets;

    static constexpr std::string_view json_name = "GatewayDraftRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &GatewayDraftRequest::id),
                          json::required("kind", &GatewayDraftRequest::kind),
                          json::required("enabled", &GatewayDraftRequest::enabled),
                          json::defaulted("settings", &GatewayDraftRequest::settings),
                          json::defaulted("secrets", &GatewayDraftRequest::secrets)};
    }
};

// Body of PUT /api/v1/setup/draft.
struct SetupDraftRequest {
    // Held as std::optional, so a missing key can be told apart from an empty string.
    std::optional<std::string> device_name;
    std::optional<std::string> timezone;
    // A plain vector rather than an optional: it is tagged defaulted and starts empty.
    std::vector<GatewayDraftRequest> gateways;
    std::optional<LlmProviderDraftRequest> llm_provider;

    static constexpr std::string_view json_name = "SetupDraftRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("device_name", &SetupDraftRequest::device_name),
                          json::optional("timezone", &SetupDraftRequest::timezone),
                          json::defaulted("gateways", &SetupDraftRequest::gateways),
                          json::optional("llm_provider", &SetupDraftRequest::llm_provider)};
    }
};

// Optional body of POST /api/v1/install/start. The step also defaults to none, so the
// empty array form is accepted as well.
struct InstallStartRequest {
    // Tagged defaulted rather than optional, although the member itself is a std::optional.
    std::optional<std::string> retry_from_step;

    static constexpr std::string_view json_name = "InstallStartRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("retry_from_step", &InstallStartRequest::retry_from_step)};
    }
};

// Body and answer of /api/v1/cloud/config; the only record with camel-case keys.
struct CloudConfig {
    // The key strings apiBaseUrl and accessKey below are what appear in the JSON; the snake-case
    // member names never do.
    std::optional<std::string> api_base_url;
    std::optional<std::string> access_key;

    static constexpr std::string_view json_name = "CloudConfig";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("apiBaseUrl", &CloudConfig::api_base_url),
                          json::optional("accessKey", &CloudConfig::access_key)};
    }
};

// Body of POST /api/v1/recovery/factory-reset.
struct FactoryResetRequest {
    // Both flags start false and are tagged defaulted, so a body that names neither leaves both
    // false.
    bool wipe_network_config = false;
    bool force_clear_wpa_supplicant = false;

    static constexpr std::string_view json_name = "FactoryResetRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("wipe_network_config", &FactoryResetRequest::wipe_network_config),
                          json::defaulted("force_clear_wpa_supplicant", &FactoryResetRequest::force_clear_wpa_supplicant)};
    }
};

// Body of POST /api/v1/recovery/runtime-cleanup.
struct RuntimeCleanupRequest {
    // Follows the same pattern as FactoryResetRequest: three defaulted flags that start false.
    bool clear_runtime_artifacts = false;
    bool clear_runtime_diagnostics = false;
    bool clear_staged_config = false;

    static constexpr std::string_view json_name = "RuntimeCleanupRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("clear_runtime_artifacts", &RuntimeCleanupRequest::clear_runtime_artifacts),
                          json::defaulted("clear_runtime_diagnostics", &RuntimeCleanupRequest::clear_runtime_diagnostics),
                          json::defaulted("clear_staged_config", &RuntimeCleanupRequest::clear_staged_config)};
    }
};

// Body of POST /api/v1/troubleshooting/restart-service.
struct TroubleshootingServiceRestartRequest {
    // Tagged required and taken as given; nothing here checks what it contains.
    std::string unit;

    static constexpr std::string_view json_name = "TroubleshootingServiceRestartRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::required("unit", &TroubleshootingServiceRestartRequest::unit)};
    }
};

// Every handler error, as JSON.
struct ErrorResponse {
    std::string error;

    static constexpr std::string_view json_name = "ErrorResponse";
    static constexpr auto json_fields() { return std::tuple{json::required("error", &ErrorResponse::error)}; }
};

struct RecoveryActionResponse {
    // Starts true, so a response built without setting it reports acceptance.
    bool accepted = true;
    std::string message;

    static constexpr std::string_view json_name = "RecoveryActionResponse";
    static constexpr auto json_fields() {
        return std::tuple{json::required("accepted", &RecoveryActionResponse::accepted),
                          json::required("message", &RecoveryActionResponse::message)};
    }
};

// One install step as the checkpoint views show it.
struct InstallCheckpointView {
    std::string name;   // the step's checkpoint key
    std::string label;  // the step's title
    bool completed = false;
    // A std::optional, so a view can carry no completion time at all.
    std::optional<std::uint64_t> completed_at_unix;

    static constexpr std::string_view json_name = "InstallCheckpointView";
    static constexpr auto json_fields() {
        return std::tuple{json::required("name", &InstallCheckpointView::name),
                          json::required("label", &InstallCheckpointView::label),
                          json::required("completed", &InstallCheckpointView::completed),
                          json::optional("completed_at_unix", &InstallCheckpointView::completed_at_unix)};
    }
};

}  // namespace zq::api
