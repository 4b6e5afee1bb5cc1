#pragma once
// Snapshot and rollback of the managed runtime around the steps that change it: the
// runtime tree, the command-line wrapper, the gateway unit file and the unit's enabled and
// active states. `Provisioner::run_step_with_recovery` (recovery.cpp) drives it.

#include <filesystem>
#include <optional>
#include <string>

#include "zq-provisioner/saved_file.hpp"
#include "zq-provisioner/steps.hpp"

namespace zq::provisioner {

// The state before a step, held for one step run. The wrapper and the unit file are kept
// as bytes, so a file that is not UTF-8 comes back unchanged, or as the link that stood in
// their place.
struct ManagedRuntimeRecoverySnapshot {
    // The directory the runtime root stood for at the capture: the root, or the target of
    // the root's link, where the restore puts the tree back and the link stays. Empty: the
    // restore resolves the root itself.
    std::filesystem::path runtime_dir;
    std::optional<std::filesystem::path> runtime_backup_dir;  // none: no runtime root before
    std::optional<SavedFile> previous_cli_wrapper;            // none: no wrapper before
    bool was_active = false;   // running, or about to be started again by systemd
    bool was_enabled = false;
    std::optional<SavedFile> previous_unit_file;    // none: no unit file before
};

// Steps 4 to 10 change the managed runtime and run inside a snapshot.
constexpr bool step_changes_runtime(ProvisionerStepId step) {
    return step_index(step) >= step_index(ProvisionerStepId::prepare_velmar_runtime);
}

// "runtime-root-{nanoseconds since the epoch}" (0 before the epoch).
std::string runtime_backup_name();

}  // namespace zq::provisioner
