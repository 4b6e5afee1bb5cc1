/*
 * Handles a request to start an install. accept_install_start checks, in order, write access,
 * draft presence, readiness, a quick busy test and the execution plan. It then calls
 * try_start_job, which publishes "queued" and takes the job mark in one step, and every refusal
 * returns before that call. post_install_start hands the bundle, plan and guard to the install
 * thread and answers 202.
 */
#include "zq-local-api/install/install_start.hpp"

#include "zq-common/text.hpp"
#include "zq-local-api/install/detail/orchestration.hpp"
#include "zq-local-api/install/detail/readiness.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::api {

ApiError api_error_for_retry_plan(const provisioner::RetryPlanError& error) {
    // The status comes from the error itself, so the mapping to 400, 409 or 500 lives with
    // RetryPlanError.
    return ApiError{static_cast<unsigned>(error.http_status()), error.display()};
}

namespace {

ApiError already_running() { return ApiError::conflict("setup orchestration is already running for the current draft"); }

}  // namespace

Expected<AcceptedInstall, ApiError> accept_install_start(const LocalApiService& service, const Headers& headers,
                                                         const std::optional<InstallStartRequest>& body) {
    if (auto allowed = service.require_write_access(headers); !allowed) return unexpected(std::move(allowed).error());
    std::optional<std::string_view> retry_from_step;
    // The view points into the caller's body, which stays alive for the whole call.
    if (body && body->retry_from_step) retry_from_step = *body->retry_from_step;

    auto loaded = service.draft_store().load_bundle();
    if (!loaded) return unexpected(to_api_error(loaded.error()));
    // A missing draft is a 409, not a 404: the request conflicts with the current state.
    if (!*loaded) return unexpected(ApiError::conflict("setup draft is required before installation can be requested"));
    SetupDraftBundle bundle = std::move(**loaded);

    if (auto ready = validate_install_bundle(bundle); !ready) return unexpected(std::move(ready).error());
    // The early answer; try_start_job below makes the decisive test.
    if (service.job_in_progress()) return unexpected(already_running());

    std::vector<provisioner::ProvisionerStepId> plan;
    {
        // The planner exists only inside this block.
        const provisioner::Provisioner planner = provisioner::Provisioner::from_setup_root(service.setup_dir());
        // Sent as is: the planner trims it and reads a blank one as every step.
        auto planned = planner.execution_plan(build_provisioning_input(bundle), retry_from_step);
        if (!planned) return unexpected(api_error_for_retry_plan(planned.error()));
        plan = std::move(*planned);
    }

    std::optional<std::string> from;
    if (retry_from_step) {
        // A blank step after trimming counts as no step, so a body of " " gets the plain messages.
        // " tls " is quoted as 'tls'.
        if (std::string_view trimmed = text::trim(*retry_from_step); !trimmed.empty()) from = std::string(trimmed);
    }
    std::string detail = from ? "Queued staged configuration to resume Phase 3 provisioner execution from '" + *from + "'."
                              : "Queued staged configuration for Phase 3 provisioner planning and preflight validation.";
    // already_running is what try_start_job returns when another request took the mark after the
    // early test.
    auto started = service.try_start_job(
        InstallProgress::make(InstallState::queued, "preflight-queued", std::move(detail)), already_running());
    if (!started) return unexpected(std::move(started).error());

    std::string message = from ? "Phase 3 provisioning orchestration has started from checkpoint '" + *from + "'."
                               : "Phase 3 provisioning orchestration has started.";
    return AcceptedInstall{InstallStartResponse{true, std::move(started->progress), std::move(message)},
                           std::move(bundle), std::move(plan), std::move(started->guard)};
}

Reply post_install_start(const LocalApiService& service, const Headers& headers,
                         const std::optional<InstallStartRequest>& body) {
    auto accepted = accept_install_start(service, headers, body);
    if (!accepted) return unexpected(std::move(accepted).error());
    // The guard moves to the install thread. If no thread can start, the published progress
    // becomes failed and the reason comes back as 500.
    if (auto spawned = spawn_phase3_orchestration(service, std::move(accepted->bundle), std::move(accepted->plan),
                                                  std::move(accepted->guard));
        !spawned)
        return unexpected(std::move(spawned).error());
    // 202 with the accepted flag, the "queued" progress and the message as compact JSON.
    return Response{202, {{"content-type", "application/json"}}, json::write_compact(accepted->response), {}, {}};
}

}  // namespace zq::api
