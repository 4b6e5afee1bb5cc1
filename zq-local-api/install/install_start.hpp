#pragma once
// POST /api/v1/install/start: checks that an install may begin, plans it, publishes
// "queued" and hands the plan to the install task; answers at once with 202.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"
#include "zq-local-api/state/draft_store.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-local-api/state/records.hpp"
#include "zq-local-api/service.hpp"
#include "zq-provisioner/steps.hpp"

namespace zq::api {

struct InstallStartResponse {
    bool accepted = true;
    InstallProgress progress;
    std::string message;

    static constexpr std::string_view json_name = "InstallStartResponse";
    static constexpr auto json_fields() {
        return std::tuple{json::required("accepted", &InstallStartResponse::accepted),
                          json::required("progress", &InstallStartResponse::progress),
                          json::required("message", &InstallStartResponse::message)};
    }
};

// The refusal's display text; 400 for an unknown step, 409 for a step already complete or
// one whose earlier steps are not, 500 when the checkpoints could not be read.
ApiError api_error_for_retry_plan(const provisioner::RetryPlanError& error);

// An accepted start: "queued" is published and the job-active mark is held.
struct AcceptedInstall {
    InstallStartResponse response;
    SetupDraftBundle bundle;
    std::vector<provisioner::ProvisionerStepId> plan;
    JobGuard guard;
};

// Every check of an install start in its order, then the "queued" publication. Each
// refusal comes before anything is published.
Expected<AcceptedInstall, ApiError> accept_install_start(const LocalApiService& service, const Headers& headers,
                                                         const std::optional<InstallStartRequest>& body);

// The handler: accept_install_start, then the install task on its own thread, then 202.
Reply post_install_start(const LocalApiService& service, const Headers& headers,
                         const std::optional<InstallStartRequest>& body);

}  // namespace zq::api
