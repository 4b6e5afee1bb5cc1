/*
 * Builds InstallProgress values stamped with the current Unix time; initial() is the idle state
 * reported before any setup draft is submitted.
 */
#include "zq-local-api/state/install_progress.hpp"

#include "zq-common/environment.hpp"

namespace zq::api {

InstallProgress InstallProgress::make(InstallState state, std::string step, std::string detail) {
    return InstallProgress{state, std::move(step), std::move(detail), common::unix_now()};
}

InstallProgress InstallProgress::initial() {
    return make(InstallState::idle, "waiting-for-configuration", "Setup draft has not been submitted yet.");
}

}  // namespace zq::api
