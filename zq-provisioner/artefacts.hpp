/*
 * Declares the JSON-mapped records an install leaves behind: the plan, the configuration preview,
 * the install context and command receipts. Each struct pairs its members with a json_name and a
 * json_fields tuple that binds every JSON key to a member and marks it required or optional. The
 * builders declared at the end fill a plan and a preview from the provisioning input. The context
 * and receipt have their own static factories. Each top-level record starts at version 1, and the
 * builders in artefacts.cpp do not change it.
 */
#pragma once
// The non-secret records of an install: the plan, the configuration preview, the install
// context and the command receipts. Every one carries the draft fingerprint.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-provisioner/command.hpp"
#include "zq-provisioner/input.hpp"
#include "zq-provisioner/paths.hpp"

namespace zq::provisioner {

// One gateway from the input, disabled ones included, as the plan builder does not filter.
struct GatewayPlan {
    std::string id;
    GatewayKind kind{};
    bool enabled = false;
    zq::json::StringMap settings;

    static constexpr std::string_view json_name = "GatewayPlan";
    // All four keys are marked required.
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("id", &GatewayPlan::id), j::required("kind", &GatewayPlan::kind),
                          j::required("enabled", &GatewayPlan::enabled),
                          j::required("settings", &GatewayPlan::settings)};
    }
};

// At most one provider is held, as an optional, in the plan and the preview.
struct LlmProviderPlan {
    LlmProviderKind kind{};
    zq::json::StringMap settings;

    static constexpr std::string_view json_name = "LlmProviderPlan";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("kind", &LlmProviderPlan::kind),
                          j::required("settings", &LlmProviderPlan::settings)};
    }
};

// One entry for each provisioning step, filled from the step's checkpoint key, title and
// description.
struct PlannedStep {
    std::string id;      // checkpoint key
    std::string label;   // title
    std::string detail;  // description

    static constexpr std::string_view json_name = "PlannedStep";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("id", &PlannedStep::id), j::required("label", &PlannedStep::label),
                          j::required("detail", &PlannedStep::detail)};
    }
};

// "install-plan.json".
struct InstallPlan {
    std::uint16_t version = 1;
    // The same fingerprint the caller passed to build_install_plan.
    std::uint64_t draft_fingerprint = 0;
    // Set from common::unix_now when the plan is built.
    std::uint64_t generated_at_unix = 0;
    // device_name and timezone stay empty when the input lacks them, and their keys are marked
    // optional.
    std::optional<std::string> device_name;
    std::optional<std::string> timezone;
    std::vector<GatewayPlan> gateways;
    std::optional<LlmProviderPlan> llm_provider;
    // Holds one entry per step in all_steps order, whatever the input.
    std::vector<PlannedStep> planned_steps;

    static constexpr std::string_view json_name = "InstallPlan";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        // device_name, timezone and llm_provider are the only optional keys here.
        return std::tuple{j::required("version", &InstallPlan::version),
                          j::required("draft_fingerprint", &InstallPlan::draft_fingerprint),
                          j::required("generated_at_unix", &InstallPlan::generated_at_unix),
                          j::optional("device_name", &InstallPlan::device_name),
                          j::optional("timezone", &InstallPlan::timezone),
                          j::required("gateways", &InstallPlan::gateways),
                          j::optional("llm_provider", &InstallPlan::llm_provider),
                          j::required("planned_steps", &InstallPlan::planned_steps)};
    }
};

// Carries no id or enabled flag: the preview keys gateways by id, and disabled gateways are kept
// too.
struct GatewayPreview {
    GatewayKind kind{};
    zq::json::StringMap settings;

    static constexpr std::string_view json_name = "GatewayPreview";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("kind", &GatewayPreview::kind),
                          j::required("settings", &GatewayPreview::settings)};
    }
};

// "velmar-config-preview.json" and the runtime's "generated-config.json".
struct VelmarConfigPreview {
    std::uint16_t version = 1;
    std::uint64_t draft_fingerprint = 0;
    std::uint64_t generated_at_unix = 0;
    zq::json::StringMap runtime;                     // "device_name", "timezone" when present
    std::map<std::string, GatewayPreview> gateways;  // by id; the later of two equal ids wins
    std::optional<LlmProviderPlan> llm_provider;

    static constexpr std::string_view json_name = "VelmarConfigPreview";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        // Only llm_provider is optional, so runtime and gateways are marked required even when
        // empty.
        return std::tuple{j::required("version", &VelmarConfigPreview::version),
                          j::required("draft_fingerprint", &VelmarConfigPreview::draft_fingerprint),
                          j::required("generated_at_unix", &VelmarConfigPreview::generated_at_unix),
                          j::required("runtime", &VelmarConfigPreview::runtime),
                          j::required("gateways", &VelmarConfigPreview::gateways),
                          j::optional("llm_provider", &VelmarConfigPreview::llm_provider)};
    }
};

// "install-context.json": every file the installer hook may want, as path texts.
struct VelmarRuntimeInstallContext {
    std::uint16_t version = 1;
    std::uint64_t draft_fingerprint = 0;
    std::uint64_t generated_at_unix = 0;
    std::string runtime_root_dir;
    std::string generated_config_path;
    // The phase3_ fields come from the layout's install_plan_path, secret_bundle_path,
    // secret_bundle_key_path and config_preview_path, so their key names differ from those
    // members.
    std::string phase3_plan_path;
    std::string phase3_secret_bundle_path;
    std::string phase3_secret_key_path;
    std::string phase3_config_preview_path;
    std::string install_receipt_path;
    std::string install_verification_path;
    std::string provider_validation_path;
    std::string gateway_validation_path;

    // Built now from the layout.
    static VelmarRuntimeInstallContext from_paths(const ProvisionerPaths& paths, std::uint64_t draft_fingerprint);

    static constexpr std::string_view json_name = "VelmarRuntimeInstallContext";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        using C = VelmarRuntimeInstallContext;
        // Every key is required, and from_paths fills every path text.
        return std::tuple{j::required("version", &C::version),
                          j::required("draft_fingerprint", &C::draft_fingerprint),
                          j::required("generated_at_unix", &C::generated_at_unix),
                          j::required("runtime_root_dir", &C::runtime_root_dir),
                          j::required("generated_config_path", &C::generated_config_path),
                          j::required("phase3_plan_path", &C::phase3_plan_path),
                          j::required("phase3_secret_bundle_path", &C::phase3_secret_bundle_path),
                          j::required("phase3_secret_key_path", &C::phase3_secret_key_path),
                          j::required("phase3_config_preview_path", &C::phase3_config_preview_path),
                          j::required("install_receipt_path", &C::install_receipt_path),
                          j::required("install_verification_path", &C::install_verification_path),
                          j::required("provider_validation_path", &C::provider_validation_path),
                          j::required("gateway_validation_path", &C::gateway_validation_path)};
    }
};

// "install-receipt.json" and "install-verification.json": one install or verify command.
struct VelmarInstallReceipt {
    std::uint16_t version = 1;
    std::uint64_t draft_fingerprint = 0;
    std::uint64_t executed_at_unix = 0;
    std::string phase;           // "install" or "verify"
    std::string command_source;  // the CommandSpec's label
    std::string command;         // the CommandSpec's display form
    // Set by execute_command only for a normal exit with code 0.
    bool success = false;
    // Text from wait_status_text, such as "exit code 1" or "signal: 15 (SIGTERM)".
    std::string status;
    // execute_command scrubs both excerpts and caps each at 240 characters.
    std::string stdout_excerpt;
    std::string stderr_excerpt;

    static VelmarInstallReceipt from_command(std::uint64_t draft_fingerprint, const CommandSpec& spec,
                                             const CommandResult& result, std::string phase);

    static constexpr std::string_view json_name = "VelmarInstallReceipt";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        using R = VelmarInstallReceipt;
        return std::tuple{j::required("version", &R::version), j::required("draft_fingerprint", &R::draft_fingerprint),
                          j::required("executed_at_unix", &R::executed_at_unix), j::required("phase", &R::phase),
                          j::required("command_source", &R::command_source), j::required("command", &R::command),
                          j::required("success", &R::success), j::required("status", &R::status),
                          j::required("stdout_excerpt", &R::stdout_excerpt),
                          j::required("stderr_excerpt", &R::stderr_excerpt)};
    }
};

// Gateways keep the input order, and every step appears in all_steps order.
InstallPlan build_install_plan(const ProvisioningInput& input, std::uint64_t draft_fingerprint);
// A later gateway with a repeated id replaces the earlier one.
VelmarConfigPreview build_config_preview(const ProvisioningInput& input, std::uint64_t draft_fingerprint);

}  // namespace zq::provisioner
