#include "zq-provisioner/recovery.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "zq-provisioner/files.hpp"
#include "zq-provisioner/detail/gateway_service.hpp"
#include "zq-provisioner/detail/nofollow.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/saved_file.hpp"
#include "zq-provisioner/tree.hpp"

namespace zq::provisioner {

std::string runtime_backup_name() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return "runtime-root-" + std::to_string(nanos < 0 ? 0 : nanos);
}

namespace {

// Puts `path`, which holds `now`, back as the snapshot held it (`previous`, none: nothing
// there) and notes what it did; true when the path had to change.
Result<bool> put_back_file(const fs::path& path, const std::optional<SavedFile>& now,
                           const std::optional<SavedFile>& previous, mode_t mode, std::string_view what,
                           std::vector<std::string>& notes) {
    if (now == previous) return false;
    if (!previous) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
        notes.push_back("Removed " + std::string(what) + " '" + path_text(path) + "'.");
    } else {
        if (auto s = put_saved_file(path, *previous, mode); !s) return fail(s.error());
        notes.push_back("Restored " + std::string(what) + " '" + path_text(path) + "'.");
    }
    return true;
}

}  // namespace

Result<ManagedRuntimeRecoverySnapshot> Provisioner::capture_managed_runtime_snapshot() const {
    return capture_managed_runtime_snapshot(resolve_runtime_root(paths.runtime_root));
}

Result<ManagedRuntimeRecoverySnapshot> Provisioner::capture_managed_runtime_snapshot(
    const fs::path& runtime_dir) const {
    ManagedRuntimeRecoverySnapshot snapshot;
    snapshot.runtime_dir = runtime_dir;
    if (metadata_readable(runtime_dir)) {
        fs::path backups = paths.recovery_backups_dir();
        if (auto made = ensure_directory_with_mode(backups); !made) return fail(made.error());
        fs::path backup = backups / runtime_backup_name();
        // A failed copy leaves what it copied: a backup stays on disk after a failed
        // capture. The space check before the copy counts bytes, not inodes.
        if (auto copied = copy_directory_tree(runtime_dir, backup); !copied) return fail(copied.error());
        snapshot.runtime_backup_dir = backup;
    }
    auto wrapper = read_saved_file(config.cli_bin_path);
    if (!wrapper) return fail(wrapper.error());
    snapshot.previous_cli_wrapper = std::move(*wrapper);
    // Under the restore's own test: a gateway that systemd was about to start again ran
    // before the step, and the restore starts it again.
    auto active = managed_gateway_service_runs_or_restarts(*this);
    if (!active) return fail(active.error());
    snapshot.was_active = *active;
    auto enabled = managed_gateway_service_is_enabled();
    if (!enabled) return fail(enabled.error());
    snapshot.was_enabled = *enabled;
    auto unit = read_saved_file(config.gateway_service_unit_path);
    if (!unit) return fail(unit.error());
    snapshot.previous_unit_file = std::move(*unit);
    return snapshot;
}

Status Provisioner::discard_managed_runtime_snapshot(const ManagedRuntimeRecoverySnapshot& snapshot) const {
    if (!snapshot.runtime_backup_dir) return {};
    return remove_tree(*snapshot.runtime_backup_dir);
}

zq::Expected<std::vector<std::string>, RestoreFailure> Provisioner::restore_managed_runtime_snapshot(
    const ManagedRuntimeRecoverySnapshot& snapshot) const {
    std::vector<std::string> notes;
    auto failed = [&notes](ProvisionerError error) {
        return unexpected(RestoreFailure{std::move(error), std::move(notes)});
    };
    const std::string& unit = config.gateway_service_name;
    const fs::path& root = paths.runtime_root;
    // A linked root is put back inside its target, and the link stays.
    const fs::path dir = snapshot.runtime_dir.empty() ? resolve_runtime_root(root) : snapshot.runtime_dir;
    const fs::path& wrapper_path = config.cli_bin_path;
    const fs::path& unit_path = config.gateway_service_unit_path;

    // Stop the gateway if it runs or systemd is about to start it again: nothing may run on
    // the runtime while it is put back.
    auto runs = managed_gateway_service_runs_or_restarts(*this);
    if (!runs) return failed(runs.error());
    if (*runs) {
        if (auto s = run_systemctl_command({"stop", unit}, "systemctl stop for managed Velmar gateway cleanup"); !s) {
            return failed(s.error());
        }
        notes.push_back("Stopped managed gateway service '" + unit + "' before restoring Velmar config.");
    }

    // Put back the runtime tree, moved aside or swapped in whole, so a stop never leaves
    // half a tree at the root.
    if (!snapshot.runtime_backup_dir) {
        if (metadata_readable(dir)) {
            if (auto s = remove_tree_aside(dir, restore_probe_); !s) return failed(s.error());
            notes.push_back("Removed managed Velmar runtime directory '" + path_text(root) +
                            "' because it did not exist before the failed step.");
        }
    } else {
        if (auto s = replace_tree(*snapshot.runtime_backup_dir, dir, restore_probe_); !s) return failed(s.error());
        notes.push_back("Restored managed Velmar runtime directory '" + path_text(root) + "'.");
    }

    // Put back the CLI wrapper, then the access rights (the copy keeps modes, not owners
    // or groups).
    auto wrapper_now = read_saved_file(wrapper_path);
    if (!wrapper_now) return failed(wrapper_now.error());
    auto wrapper = put_back_file(wrapper_path, *wrapper_now, snapshot.previous_cli_wrapper, 0755,
                                 "managed Velmar CLI wrapper", notes);
    if (!wrapper) return failed(wrapper.error());
    if (auto binary = resolve_runtime_velmar_binary()) {
        if (auto s = refresh_runtime_cli_access(*binary); !s) return failed(s.error());
        notes.push_back("Reapplied managed Velmar CLI access after config restoration.");
    }

    // Bring the enabled state back to what it was.
    auto put_back_enabled_state = [&]() -> Status {
        auto enabled = managed_gateway_service_is_enabled();
        if (!enabled) return fail(enabled.error());
        if (*enabled == snapshot.was_enabled) return {};
        if (snapshot.was_enabled) {
            if (auto s = run_systemctl_command({"enable", unit}, "systemctl enable for managed Velmar gateway cleanup");
                !s) {
                return s;
            }
            notes.push_back("Re-enabled managed gateway service '" + unit + "'.");
        } else {
            if (auto s = run_best_effort_systemctl_command({"disable", unit}); !s) return s;
            notes.push_back("Disabled managed gateway service '" + unit + "' to match the previous runtime state.");
        }
        return {};
    };

    // Put back the unit file; systemd reloads only when it changed. Before a unit file goes,
    // a disable is done while systemd can still read it: without the file it can tell
    // neither the state nor the links to remove, and a disable leaves them behind. An
    // enable waits for the removal and the reload, so that it links to the file that
    // remains, not to the one about to go.
    auto unit_now = read_saved_file(unit_path);
    if (!unit_now) return failed(unit_now.error());
    const bool disable_first = *unit_now && !snapshot.previous_unit_file && !snapshot.was_enabled;
    if (disable_first) {
        if (auto s = put_back_enabled_state(); !s) return failed(s.error());
    }
    auto unit_file = put_back_file(unit_path, *unit_now, snapshot.previous_unit_file, 0644,
                                   "managed gateway unit file", notes);
    if (!unit_file) return failed(unit_file.error());
    if (*unit_file) {
        if (auto s = run_systemctl_command({"daemon-reload"}, "systemctl daemon-reload for managed Velmar gateway cleanup");
            !s) {
            return failed(s.error());
        }
        notes.push_back("Reloaded systemd after restoring the managed gateway unit.");
    }
    if (!disable_first) {
        if (auto s = put_back_enabled_state(); !s) return failed(s.error());
    }

    // Bring the active state back: a gateway that ran is restarted and awaited.
    if (snapshot.was_active) {
        if (auto s = run_systemctl_command({"restart", unit}, "systemctl restart for managed Velmar gateway cleanup");
            !s) {
            return failed(s.error());
        }
        if (auto s = wait_for_managed_gateway_active(); !s) return failed(s.error());
        notes.push_back("Restarted managed gateway service '" + unit + "' after restoring Velmar config.");
        if (auto binary = resolve_runtime_velmar_binary()) {
            if (auto s = ensure_runtime_cli_access_stable(*binary); !s) return failed(s.error());
        }
    }

    // Drop the backup: it has served.
    if (auto s = discard_managed_runtime_snapshot(snapshot); !s) return failed(s.error());
    return notes;
}

zq::Expected<ProvisionerStepOutcome, ProvisionerStepFailure> Provisioner::run_step_with_recovery(
    const ProvisioningInput& input, ProvisionerStepId step) const {
    // The capture and the restore run commands too; their output loses the input's secrets.
    if (!secrets_) return knowing_secrets_of(input).run_step_with_recovery(input, step);
    if (!step_changes_runtime(step)) {
        auto outcome = run_step_internal(input, step);
        if (!outcome) return unexpected(ProvisionerStepFailure{outcome.error().display(), {}, step});
        return std::move(*outcome);
    }
    // The root is resolved once for the whole step: a linked root is captured, and put back,
    // inside the link's target.
    const fs::path runtime_dir = resolve_runtime_root(paths.runtime_root);
    // A restore stopped part way left its work beside the runtime root: finish or drop it
    // before the tree is captured, so a partial copy is never taken for the runtime.
    if (auto s = finish_interrupted_restore(runtime_dir); !s) {
        return unexpected(ProvisionerStepFailure{s.error().display(), {}, step});
    }
    auto snapshot = capture_managed_runtime_snapshot(runtime_dir);
    if (!snapshot) return unexpected(ProvisionerStepFailure{snapshot.error().display(), {}, step});
    auto outcome = run_step_internal(input, step);
    if (outcome) {
        (void)discard_managed_runtime_snapshot(*snapshot);  // a stray backup is harmless
        return std::move(*outcome);
    }
    std::string message = outcome.error().display();
    auto restored = restore_managed_runtime_snapshot(*snapshot);
    if (restored) return unexpected(ProvisionerStepFailure{std::move(message), std::move(*restored), step});
    RestoreFailure& failure = restored.error();
    std::string cause = failure.error.display();
    failure.notes.push_back("Cleanup failed while restoring the managed Velmar runtime: " + cause);
    return unexpected(ProvisionerStepFailure{message + " (cleanup after the failed step also failed: " + cause + ")",
                                             std::move(failure.notes), step});
}

}  // namespace zq::provisioner
