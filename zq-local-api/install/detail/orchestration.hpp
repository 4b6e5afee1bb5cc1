#pragma once
// The install task: drives the synchronous provisioner one step at a time on a thread of
// its own (a step may block for seconds; it must never hold an HTTP thread) and turns each
// step start, rollback note, block, failure and the final result into published progress.

#include <array>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "zq-local-api/state/draft_store.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-local-api/service.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/steps.hpp"

namespace zq::api {

// What a running step shows: its progress key and its running detail (the step's own
// description).
struct Phase3StepProgress {
    std::string_view progress_key;
    std::string_view running_detail;
};

// Indexed by step.
extern const std::array<Phase3StepProgress, provisioner::step_count> phase3_step_progress_table;

inline const Phase3StepProgress& phase3_step_progress(provisioner::ProvisionerStepId step) {
    return phase3_step_progress_table[provisioner::step_index(step)];
}

// The pause after each completed or skipped step and after each rollback note.
inline constexpr std::chrono::milliseconds phase3_step_pause{120};

using Pause = std::function<void(std::chrono::milliseconds)>;

// The value of a finished install: "completed", "phase-3-managed-gateway-active", naming
// the managed gateway service and the runtime root.
InstallProgress final_phase3_progress(const provisioner::Provisioner& provisioner);

// The step loop with a given provisioner, blocking, pausing through `pause`. Every end is
// a published value; nothing is thrown.
void run_phase3_orchestration_with_provisioner(const LocalApiService& service, const SetupDraftBundle& bundle,
                                               const std::vector<provisioner::ProvisionerStepId>& plan,
                                               const provisioner::Provisioner& provisioner,
                                               const Pause& pause) noexcept;

// The whole task: the provisioner for the service's setup root (its settings read from
// the environment now), then the loop with the 120 ms pauses.
void run_phase3_orchestration(const LocalApiService& service, const SetupDraftBundle& bundle,
                              const std::vector<provisioner::ProvisionerStepId>& plan) noexcept;

// Runs the task on a thread of its own, which holds `guard` (the job-active mark) until
// the task has ended. Nobody waits for it. When no thread can be started, the published
// "queued" becomes {failed, "phase-3-orchestration-failed", the reason} and the reason
// comes back as a 500; the mark is then already cleared.
Expected<void, ApiError> spawn_phase3_orchestration(const LocalApiService& service, SetupDraftBundle bundle,
                                                    std::vector<provisioner::ProvisionerStepId> plan, JobGuard guard);

}  // namespace zq::api
