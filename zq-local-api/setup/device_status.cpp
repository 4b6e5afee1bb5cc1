/*
 * Gathers the device status answer and derives its effective setup-complete flag. The flag comes
 * from the stored flag, whether a job is active, and the draft's time stamp compared with the
 * bootstrap state's.
 */
#include "zq-local-api/setup/device_status.hpp"

#include <utility>

#include "zq-common/atomic_file.hpp"
#include "zq-common/text.hpp"

namespace zq::api {

const std::filesystem::path& default_hostname_path() {
    static const std::filesystem::path path = "/etc/hostname";
    return path;
}

std::optional<std::string> current_local_hostname(const std::filesystem::path& hostname_path) {
    auto text = common::read_file_utf8(hostname_path);
    if (!text) return std::nullopt;
    // Whitespace is trimmed first, so a file holding only a newline counts as blank.
    std::string_view name = text::trim(*text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

bool effective_setup_complete(const common::BootstrapState& state, const InstallProgress& progress,
                              std::optional<std::uint64_t> draft_updated_at_unix) {
    if (!state.setup_complete) return false;
    if (progress.job_active()) return false;
    // A completed install keeps the flag even with a newer draft. Otherwise a draft strictly newer
    // than the state clears it. For example, with the state at 100 and the draft at 150, an idle
    // progress gives false and a completed one gives true; with a draft at 100, the flag holds.
    if (progress.state != InstallState::completed && draft_updated_at_unix &&
        *draft_updated_at_unix > state.updated_at_unix)
        return false;
    return true;
}

DeviceStatusResponse assemble_device_status(std::optional<common::BootstrapState> state, InstallProgress progress,
                                            std::optional<std::uint64_t> draft_updated_at_unix,
                                            std::optional<std::string> hostname, bool staged_draft_present,
                                            bool setup_token_required) {
    if (state) {
        state->setup_complete = effective_setup_complete(*state, progress, draft_updated_at_unix);
        // The bootstrap state's host name is used only when the file gave none, and only when a
        // state exists.
        if (!hostname) hostname = state->device.hostname;
    }
    return {std::move(state), std::move(hostname), staged_draft_present, std::move(progress), setup_token_required};
}

}  // namespace zq::api
