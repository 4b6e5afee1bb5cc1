#include "zq-local-api/state/install_progress.hpp"

#include <chrono>

namespace zq::api {

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

InstallProgress InstallProgress::make(InstallState state, std::string step, std::string detail) {
    return InstallProgress{state, std::move(step), std::move(detail), unix_now()};
}

InstallProgress InstallProgress::initial() {
    return make(InstallState::idle, "waiting-for-configuration", "Setup draft has not been submitted yet.");
}

}  // namespace zq::api
