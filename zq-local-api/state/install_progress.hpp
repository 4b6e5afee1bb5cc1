#pragma once
// The install progress record, as kept in memory, in "install-progress.json", in API
// answers and in the event stream.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "zq-common/json.hpp"

namespace zq::api {

enum class InstallState { idle, queued, running, blocked, completed, failed };

constexpr std::array<std::string_view, 6> json_names(InstallState) {
    return {"idle", "queued", "running", "blocked", "completed", "failed"};
}

struct InstallProgress {
    InstallState state = InstallState::idle;
    std::string step;
    std::string detail;
    std::uint64_t updated_at_unix = 0;

    // "idle", "waiting-for-configuration", "Setup draft has not been submitted yet.", now.
    static InstallProgress initial();
    // A value stamped now.
    static InstallProgress make(InstallState state, std::string step, std::string detail);

    // "queued" and "running" mean a job is active.
    bool job_active() const { return state == InstallState::queued || state == InstallState::running; }

    bool operator==(const InstallProgress&) const = default;

    static constexpr std::string_view json_name = "InstallProgress";
    static constexpr auto json_fields() {
        return std::tuple{json::required("state", &InstallProgress::state),
                          json::required("step", &InstallProgress::step),
                          json::required("detail", &InstallProgress::detail),
                          json::required("updated_at_unix", &InstallProgress::updated_at_unix)};
    }
};

}  // namespace zq::api
