/*
 * Runs Phase 3 of setup as a background job. spawn_phase3_orchestration starts a thread that
 * builds a provisioner from the service's setup directory, checks the draft again, then runs each
 * planned step in order, publishing a running value before each step. A failing step first
 * publishes each of its recovery notes as a cleanup value and then a failed value; a blocked step
 * ends the job as blocked. When every step succeeds, the durable setup-complete state is persisted
 * before the completed value ends the job. Any exception is caught and ends the job as failed,
 * keyed by the step that was running.
 */
#include "zq-local-api/install/detail/orchestration.hpp"

#include <exception>
#include <string>
#include <thread>

#include "zq-common/text.hpp"
#include "zq-local-api/install/detail/readiness.hpp"
#include "zq-local-api/commands/runners.hpp"

namespace zq::api {

namespace p = zq::provisioner;
using p::ProvisionerStepId;

namespace {

// Pairs a step's progress key with the provisioner's own description of that step, which serves as
// the running detail.
Phase3StepProgress row(ProvisionerStepId step, std::string_view key) { return {key, p::step_description(step)}; }

}  // namespace

// Each row gives one provisioner step its progress key and running detail; the loop below reads a
// step's row before it runs that step.
const std::array<Phase3StepProgress, p::step_count> phase3_step_progress_table{
    row(ProvisionerStepId::prepare_workspace, "phase-3-preparing-workspace"),
    row(ProvisionerStepId::write_install_plan, "phase-3-writing-install-plan"),
    row(ProvisionerStepId::write_secret_bundle, "phase-3-writing-secret-bundle"),
    row(ProvisionerStepId::write_config_preview, "phase-3-writing-config-preview"),
    row(ProvisionerStepId::prepare_velmar_runtime, "phase-3-preparing-velmar-runtime"),
    row(ProvisionerStepId::install_velmar_core, "phase-3-installing-velmar-core"),
    row(ProvisionerStepId::verify_velmar_install, "phase-3-verifying-velmar-install"),
    row(ProvisionerStepId::validate_configured_provider, "phase-3-validating-configured-provider"),
    row(ProvisionerStepId::validate_configured_gateways, "phase-3-validating-configured-gateways"),
    row(ProvisionerStepId::materialize_managed_runtime_config, "phase-3-materializing-managed-runtime-config"),
    row(ProvisionerStepId::activate_managed_gateway, "phase-3-activating-managed-gateway"),
};

namespace {

// The step of a value the task publishes when something it did not expect went wrong
// outside any step.
constexpr std::string_view orchestration_failed_step = "phase-3-orchestration-failed";

// Outside texts (command output, OS messages) may not be UTF-8; the progress file and
// the event stream need it to be.
InstallProgress progress_of(InstallState state, std::string step, std::string_view detail) {
    return InstallProgress::make(state, std::move(step), text::lossy_utf8(detail));
}

// Publishes an intermediate value and leaves the job open, unlike publish_last, which ends it
// through finish_job.
void publish(const LocalApiService& service, InstallState state, std::string step, std::string_view detail) {
    service.set_install_progress(progress_of(state, std::move(step), detail));
}

// The task's last value ends the job with it.
void publish_last(const LocalApiService& service, InstallState state, std::string step, std::string_view detail) {
    service.finish_job(progress_of(state, std::move(step), detail));
}

// The last word of a task that threw: "failed" with the error's text, under the key of the
// step that was running, if any. Called inside a catch handler.
void publish_unexpected_failure(const LocalApiService& service, std::string_view running_key) noexcept {
    // Guards building and publishing the value itself, because an exception leaving this noexcept
    // function would terminate the process.
    try {
        // Example: with running_key "phase-3-installing-velmar-core", the step becomes
        // "phase-3-installing-velmar-core-failed"; with no running step, it is the generic
        // orchestration-failed key.
        std::string step = running_key.empty() ? std::string(orchestration_failed_step)
                                               : std::string(running_key) + "-failed";
        publish_last(service, InstallState::failed, std::move(step), current_exception_text());
    } catch (...) {
        // Nothing is left to tell anyone with.
    }
}

}  // namespace

// Builds the completed value that ends a successful run, naming the gateway service from the
// provisioner's config and the runtime root from its paths.
InstallProgress final_phase3_progress(const p::Provisioner& provisioner) {
    return InstallProgress::make(
        InstallState::completed, "phase-3-managed-gateway-active",
        "Velmar install, validation, managed runtime config materialization, and gateway activation completed. "
        "Service '" + provisioner.config.gateway_service_name + "' is active. Runtime artifacts remain under " +
            p::path_text(provisioner.paths.runtime_root) + ".");
}

// The provisioner and pause come in as parameters so a caller can supply its own;
// run_phase3_orchestration passes a real provisioner and a pause that sleeps.
void run_phase3_orchestration_with_provisioner(const LocalApiService& service, const SetupDraftBundle& bundle,
                                               const std::vector<ProvisionerStepId>& plan,
                                               const p::Provisioner& provisioner, const Pause& pause) noexcept {
    // Lets the catch handler attribute an exception to the step in progress; it is empty before
    // the first step and between steps.
    std::string_view running_key;
    try {
        // The draft may have changed since the start was accepted.
        if (auto ready = validate_install_bundle(bundle); !ready) {
            // A failed check ends the job before any provisioner step runs.
            publish_last(service, InstallState::failed, "validation-failed", ready.error().message);
            return;
        }
        const p::ProvisioningInput input = build_provisioning_input(bundle);

        // Steps run strictly in plan order; the first failure or block ends the job, and later
        // steps never run.
        for (ProvisionerStepId step : plan) {
            const Phase3StepProgress& progress = phase3_step_progress(step);
            const std::string key(progress.progress_key);
            // Views a key in the static step table, so it stays valid after key and progress go
            // out of scope at the end of this iteration.
            running_key = progress.progress_key;
            publish(service, InstallState::running, key, progress.running_detail);

            auto outcome = provisioner.run_step_with_recovery(input, step);
            if (!outcome) {
                const p::ProvisionerStepFailure& failure = outcome.error();
                // Each recovery note becomes its own running value under "<key>-cleanup", with a
                // pause after each one so a watcher can see it before the next value replaces it.
                for (const std::string& note : failure.recovery_notes) {
                    publish(service, InstallState::running, key + "-cleanup", note);
                    pause(phase3_step_pause);
                }
                publish_last(service, InstallState::failed, key + "-failed", failure.message);
                return;
            }
            // A step can succeed yet give a reason it cannot go on; that ends the job as blocked
            // rather than failed.
            if (outcome->blocked_reason) {
                publish_last(service, InstallState::blocked, key + "-blocked", *outcome->blocked_reason);
                return;
            }
            // Gives the step's value time to be seen before the next step's value replaces it.
            pause(phase3_step_pause);
            // Cleared so that a later exception is reported under the generic orchestration-failed
            // key rather than this finished step.
            running_key = {};
        }

        // Setup counts as complete only once this state is persisted, so a failure here ends the
        // job as failed even though every step succeeded.
        if (auto done = service.persist_setup_complete(); !done) {
            publish_last(service, InstallState::failed, "phase-3-finalizing-setup-failed",
                    "Phase 3 completed but persisting the durable setup-complete state failed: " +
                        done.error().message);
            return;
        }
        service.finish_job(final_phase3_progress(provisioner));
    } catch (...) {
        publish_unexpected_failure(service, running_key);
    }
}

void run_phase3_orchestration(const LocalApiService& service, const SetupDraftBundle& bundle,
                              const std::vector<ProvisionerStepId>& plan) noexcept {
    try {
        // Building the provisioner can throw; since no step is running, the catch reports it under
        // the generic key.
        const p::Provisioner provisioner = p::Provisioner::from_setup_root(service.setup_dir());
        run_phase3_orchestration_with_provisioner(service, bundle, plan, provisioner,
                                                  [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    } catch (...) {
        publish_unexpected_failure(service, {});
    }
}

// The lambda holds its own service, bundle and plan for the thread. The guard, the failure key and
// the message builder go to start_job_thread for the case where the thread cannot start.
Expected<void, ApiError> spawn_phase3_orchestration(const LocalApiService& service, SetupDraftBundle bundle,
                                                    std::vector<ProvisionerStepId> plan, JobGuard guard) {
    return start_job_thread(
        service,
        [service, bundle = std::move(bundle), plan = std::move(plan)] { run_phase3_orchestration(service, bundle, plan); },
        std::move(guard), "phase-3-orchestration-failed",
        [] { return std::string("failed to start the Phase 3 orchestration task"); });
}

}  // namespace zq::api
