/*
 * Builds the non-secret install records from the provisioning input or the path layout: the
 * install plan, the configuration preview, the install context and a command receipt. Each builder
 * copies the fields it needs, stamps the caller's draft fingerprint and takes the current time
 * from common::unix_now. Nothing is written or checked on disk here; the records are returned to
 * the caller.
 */
#include "zq-provisioner/artefacts.hpp"

#include "zq-provisioner/steps.hpp"

namespace zq::provisioner {

namespace {

// Copies only kind and settings; an absent provider stays absent.
std::optional<LlmProviderPlan> provider_plan(const std::optional<LlmProviderInput>& provider) {
    if (!provider) return std::nullopt;
    return LlmProviderPlan{provider->kind, provider->settings};
}

}  // namespace

InstallPlan build_install_plan(const ProvisioningInput& input, std::uint64_t draft_fingerprint) {
    InstallPlan plan;
    plan.draft_fingerprint = draft_fingerprint;
    // The time is taken at each build, so two plans from the same input share a fingerprint but
    // may differ here.
    plan.generated_at_unix = common::unix_now();
    plan.device_name = input.device_name;
    plan.timezone = input.timezone;
    // Gateways keep the input order and any repeated ids, unlike the preview.
    for (const auto& g : input.gateways) plan.gateways.push_back({g.id, g.kind, g.enabled, g.settings});
    plan.llm_provider = provider_plan(input.llm_provider);
    // One planned step for each entry of all_steps, in that order, built from its checkpoint key,
    // title and description.
    for (ProvisionerStepId step : all_steps()) {
        plan.planned_steps.push_back({std::string(checkpoint_key(step)), std::string(step_title(step)),
                                      std::string(step_description(step))});
    }
    return plan;
}

VelmarConfigPreview build_config_preview(const ProvisioningInput& input, std::uint64_t draft_fingerprint) {
    VelmarConfigPreview preview;
    // Each key is set only when its value is present, so an absent one leaves no key at all.
    if (input.device_name) preview.runtime["device_name"] = *input.device_name;
    if (input.timezone) preview.runtime["timezone"] = *input.timezone;
    preview.draft_fingerprint = draft_fingerprint;
    preview.generated_at_unix = common::unix_now();
    // insert_or_assign makes a later gateway with a repeated id replace the earlier one.
    for (const auto& g : input.gateways) preview.gateways.insert_or_assign(g.id, GatewayPreview{g.kind, g.settings});
    preview.llm_provider = provider_plan(input.llm_provider);
    return preview;
}

// Only turns layout paths into text; nothing is checked on disk.
VelmarRuntimeInstallContext VelmarRuntimeInstallContext::from_paths(const ProvisionerPaths& paths,
                                                                     std::uint64_t draft_fingerprint) {
    VelmarRuntimeInstallContext c;
    c.draft_fingerprint = draft_fingerprint;
    c.generated_at_unix = common::unix_now();
    c.runtime_root_dir = path_text(paths.runtime_root);
    c.generated_config_path = path_text(paths.generated_config_path);
    c.phase3_plan_path = path_text(paths.install_plan_path);
    c.phase3_secret_bundle_path = path_text(paths.secret_bundle_path);
    c.phase3_secret_key_path = path_text(paths.secret_bundle_key_path);
    c.phase3_config_preview_path = path_text(paths.config_preview_path);
    c.install_receipt_path = path_text(paths.install_receipt_path);
    c.install_verification_path = path_text(paths.install_verification_path);
    c.provider_validation_path = path_text(paths.provider_validation_path);
    c.gateway_validation_path = path_text(paths.gateway_validation_path);
    return c;
}

// Copies the spec's label and display form, and the result's success, status and excerpts; phase
// is stored as given.
VelmarInstallReceipt VelmarInstallReceipt::from_command(std::uint64_t draft_fingerprint, const CommandSpec& spec,
                                                        const CommandResult& result, std::string phase) {
    VelmarInstallReceipt r;
    r.draft_fingerprint = draft_fingerprint;
    r.executed_at_unix = common::unix_now();
    r.phase = std::move(phase);
    r.command_source = spec.label;
    r.command = spec.display;
    r.success = result.success;
    r.status = result.status;
    r.stdout_excerpt = result.stdout_excerpt;
    r.stderr_excerpt = result.stderr_excerpt;
    return r;
}

}  // namespace zq::provisioner
