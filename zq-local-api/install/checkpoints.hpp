#pragma once
// The eleven install checkpoints of the staged draft: as an API answer (errors are
// answers) and as the troubleshooting section (every failure is a note).

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/records.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// Exactly one of two shapes: the full list with no note, or an empty list with a note.
struct TroubleshootingInstallCheckpoints {
    std::vector<InstallCheckpointView> checkpoints;
    std::optional<std::string> note;

    static constexpr std::string_view json_name = "TroubleshootingInstallCheckpoints";
    static constexpr auto json_fields() {
        return std::tuple{json::required("checkpoints", &TroubleshootingInstallCheckpoints::checkpoints),
                          json::optional("note", &TroubleshootingInstallCheckpoints::note)};
    }
};

// GET /api/v1/install/checkpoints: 200 with the views in step order, [] without a staged
// draft; 500 with the storage error's text, 400 with the readiness message, or 500
// "failed to read Phase 3 checkpoints: {}".
Reply get_install_checkpoints(const LocalApiService& service);

// The same list for diagnostics and the export; never fails.
TroubleshootingInstallCheckpoints collect_install_checkpoints(const LocalApiService& service);

}  // namespace zq::api
