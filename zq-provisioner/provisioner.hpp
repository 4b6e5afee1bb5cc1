#pragma once
// The Phase 3 provisioner: a synchronous engine built anew for each use from one directory
// and the environment. All its state lives in files under its paths.
//
// Each install step has one body, a member below; `run_step_body` dispatches to it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-provisioner/artefacts.hpp"
#include "zq-provisioner/command.hpp"
#include "zq-provisioner/error.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/input.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/secret_bundle.hpp"
#include "zq-provisioner/steps.hpp"

namespace zq::provisioner {

// What a step body that may stop without failing returns: none when it completed, else the
// reason it is blocked (nothing is recorded for it).
using StepBodyResult = Result<std::optional<std::string>>;

// The machine identity files the secret bundle is bound to, in order.
inline const std::vector<fs::path>& default_machine_id_paths() {
    static const std::vector<fs::path> paths{"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return paths;
}

// Held by the snapshot and restore of the managed runtime around steps 4 to 10.
struct ManagedRuntimeRecoverySnapshot;

// A restore that stopped part way: its error and the notes of what it did until then.
struct RestoreFailure {
    ProvisionerError error;
    std::vector<std::string> notes;
};

// The CLI access group from TAVO_VELMAR_CLI_GROUP, else the group "tavo" when it exists.
Result<std::optional<gid_t>> resolve_cli_access_group_id();
// The id of a group in the system group database; none when there is no such group.
Result<std::optional<gid_t>> lookup_group_id(std::string_view name);
// Changes the path's group (links followed), owner unchanged.
Status set_group_ownership(const fs::path& path, gid_t group);
// The loop of ensure_runtime_cli_access_stable: up to 12 passes of `refresh` then `check`
// with `sleep` after each, done at the third match in a row; then one last `check`.
Status stabilize_cli_access(const std::function<Status()>& refresh, const std::function<Result<bool>()>& check,
                            const std::function<void()>& sleep);

class Provisioner {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    ProvisionerPaths paths;
    ProvisionerConfig config;

    // Reads ProvisionerConfig::from_env now.
    explicit Provisioner(ProvisionerPaths paths);
    Provisioner(ProvisionerPaths paths, ProvisionerConfig config);
    // The workspace "phase3" in the setup root.
    static Provisioner from_setup_root(const fs::path& setup_root);

    // A copy that scrubs every secret staged in `input` (in every form common::SecretSet
    // finds: raw, JSON- or C-escaped, percent-encoded once or twice, in Base64) from the
    // output of each child before that output is cut to an excerpt.
    Provisioner knowing_secrets_of(const ProvisioningInput& input) const;
    const common::SecretSet& known_secrets() const;

    // Test seams; the daemon keeps the defaults.
    Provisioner& with_sleeper(Sleeper sleeper);
    Provisioner& with_machine_id_paths(std::vector<fs::path> candidates);
    // Called at each point of a restore of the runtime tree with the point's name.
    Provisioner& with_restore_probe(std::function<void(std::string_view)> probe);
    void sleep_for(std::chrono::milliseconds duration) const;
    const std::vector<fs::path>& machine_id_paths() const { return machine_id_paths_; }

    // The first runtime binary candidate that is a regular file (links followed).
    std::optional<fs::path> resolve_runtime_velmar_binary() const;

    // --- file writers -------------------------------------------------------------------
    // Records in the runtime are written without following a link below the runtime root.
    template <class T>
    Status save_json(const fs::path& target, const T& record) const {
        return zq::provisioner::save_json(target, record, runtime_anchor(paths));
    }
    Status write_text_file_atomically(const fs::path& target, std::string_view text, PermissionFn permissions) const {
        return zq::provisioner::write_text_file_atomically(target, text, permissions);
    }

    // --- commands -----------------------------------------------------------------------
    // Output is scrubbed of the known secrets and of `extra_secrets` before it is cut.
    Result<CommandResult> execute_command(const CommandSpec& spec, const EnvOverrides& env,
                                          const common::SecretSet& extra_secrets = {}) const;
    // The configured systemctl with `args`, labelled "configured systemctl binary".
    CommandSpec systemctl_command(std::vector<std::string> args) const;
    // Exit code 0, else Message "{error_label} command failed: ...".
    Status run_systemctl_command(std::vector<std::string> args, std::string_view error_label) const;
    // Any exit status is fine; only a start or wait failure is an error.
    Status run_best_effort_systemctl_command(std::vector<std::string> args) const;
    // The runtime's binary with `env`, labelled "runtime-scoped Velmar binary". `display`,
    // when given, replaces the command in the failure text (for arguments that are secret).
    Status run_runtime_velmar_command(const fs::path& binary, const EnvOverrides& env, std::vector<std::string> args,
                                      std::string_view error_label,
                                      std::optional<std::string> display = std::nullopt,
                                      const common::SecretSet& extra_secrets = {}) const;

    // --- CLI access group ---------------------------------------------------------------
    std::vector<fs::path> runtime_cli_access_targets(const fs::path& binary) const;
    Status refresh_runtime_cli_access(const fs::path& binary) const;
    Result<bool> runtime_cli_access_matches(gid_t group, const fs::path& binary) const;
    // Three matching passes in a row, at most 12 passes 250 ms apart, then a last check.
    Status ensure_runtime_cli_access_stable(const fs::path& binary) const;

    // --- steps, checkpoints and the plan ------------------------------------------------
    // The record to work with: the file as read when it holds `fingerprint`, else a fresh one.
    Result<CheckpointFile> load_or_reset_checkpoints(const fs::path& checkpoints_path, std::uint64_t fingerprint) const;
    // Scrubs the input's secrets from command output; a throw inside the step is its failure.
    Result<ProvisionerStepOutcome> run_step_internal(const ProvisioningInput& input, ProvisionerStepId step) const;
    Result<std::vector<ProvisionerCheckpointStatus>> checkpoint_statuses(const ProvisioningInput& input) const;
    Result<std::vector<ProvisionerCheckpointStatus>> checkpoint_statuses_for_draft_fingerprint(
        std::uint64_t fingerprint) const;
    // Every step without a retry step (or a blank one); else the named step and the later ones.
    zq::Expected<std::vector<ProvisionerStepId>, RetryPlanError> execution_plan(
        const ProvisioningInput& input, std::optional<std::string_view> retry_from_step) const;
    // Runs the body of one step.
    StepBodyResult run_step_body(const ProvisioningInput& input, ProvisionerStepId step,
                                 std::uint64_t fingerprint) const;

    // --- failed-step recovery -----------------------------------------------------------
    zq::Expected<ProvisionerStepOutcome, ProvisionerStepFailure> run_step_with_recovery(
        const ProvisioningInput& input, ProvisionerStepId step) const;
    Result<ManagedRuntimeRecoverySnapshot> capture_managed_runtime_snapshot() const;
    zq::Expected<std::vector<std::string>, RestoreFailure> restore_managed_runtime_snapshot(
        const ManagedRuntimeRecoverySnapshot& snapshot) const;
    Status discard_managed_runtime_snapshot(const ManagedRuntimeRecoverySnapshot& snapshot) const;

    // --- step bodies --------------------------------------------------------------------
    Status prepare_workspace(const fs::path& phase3_root) const;                                    // 0
    Status write_install_plan(const fs::path& target, const InstallPlan& plan) const;               // 1
    Status write_secret_bundle(const InstallSecretsBundle& bundle) const;                           // 2
    Status write_config_preview(const fs::path& target, const VelmarConfigPreview& preview) const;  // 3
    Status prepare_velmar_runtime(const ProvisioningInput& input, std::uint64_t fingerprint) const; // 4
    StepBodyResult install_velmar_core(std::uint64_t fingerprint) const;                            // 5
    StepBodyResult verify_velmar_install(std::uint64_t fingerprint) const;                          // 6
    StepBodyResult validate_configured_provider(const fs::path& report_path,
                                                const std::optional<LlmProviderInput>& provider,
                                                std::uint64_t fingerprint) const;                   // 7
    StepBodyResult validate_configured_gateways(const std::vector<GatewayInput>& gateways,
                                                std::uint64_t fingerprint) const;                   // 8
    StepBodyResult materialize_managed_runtime_config(const ProvisioningInput& input) const;        // 9
    Status activate_managed_gateway() const;                                                        // 10

    // --- runtime and gateway service ----------------------------------------------------
    // The 19 variables every Velmar process gets on top of the daemon's environment.
    EnvOverrides runtime_environment() const;
    Status wait_for_managed_gateway_active() const;
    Result<bool> managed_gateway_service_is_active() const;
    Result<bool> managed_gateway_service_is_enabled() const;

private:
    Result<ProvisionerStepOutcome> run_step_unguarded(const ProvisioningInput& input, ProvisionerStepId step) const;
    // The capture of the tree at `runtime_dir`, the directory the runtime root stands for.
    Result<ManagedRuntimeRecoverySnapshot> capture_managed_runtime_snapshot(const fs::path& runtime_dir) const;

    Sleeper sleeper_;
    std::vector<fs::path> machine_id_paths_;
    std::function<void(std::string_view)> restore_probe_;
    std::shared_ptr<const common::SecretSet> secrets_;  // none until a step knows its input
};

}  // namespace zq::provisioner
