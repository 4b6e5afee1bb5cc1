/*
 * Runs the install steps with checkpoints. A step completed for the same draft is skipped on later
 * runs; a different draft fingerprint starts a fresh record. The class also runs systemctl and the
 * runtime's Velmar binary, with the draft's secret values scrubbed from their output.
 * run_step_internal binds the secrets and catches exceptions. run_step_unguarded does a one-time
 * access repair, skips completed steps, runs the body and records completion. execution_plan
 * decides which steps a retry may run. The with_* methods change the object and return it for
 * chaining.
 */
#include "zq-provisioner/provisioner.hpp"

#include <exception>
#include <thread>

#include "zq-common/text.hpp"

namespace zq::provisioner {

// Settings are read from the environment each time a Provisioner is built this way.
Provisioner::Provisioner(ProvisionerPaths p) : Provisioner(std::move(p), ProvisionerConfig::from_env()) {}

Provisioner::Provisioner(ProvisionerPaths p, ProvisionerConfig c)
    : paths(std::move(p)), config(std::move(c)), machine_id_paths_(default_machine_id_paths()) {}

Provisioner Provisioner::from_setup_root(const fs::path& setup_root) {
    return Provisioner(ProvisionerPaths(setup_root / "phase3"));
}

// Returns a changed copy and leaves this object as it is. Copies made later share the compiled set
// through the shared pointer.
Provisioner Provisioner::knowing_secrets_of(const ProvisioningInput& input) const {
    auto secrets = std::make_shared<common::SecretSet>();
    if (input.llm_provider)
        for (const auto& [name, value] : input.llm_provider->secrets) secrets->add(value);
    for (const GatewayInput& gateway : input.gateways)
        for (const auto& [name, value] : gateway.secrets) secrets->add(value);
    // Built once here; each command's copy of the set shares it.
    secrets->compile();
    Provisioner copy(*this);
    copy.secrets_ = std::move(secrets);
    return copy;
}

const common::SecretSet& Provisioner::known_secrets() const {
    // Without a bound set, a static empty set is returned, so callers always get a reference.
    static const common::SecretSet none;
    return secrets_ ? *secrets_ : none;
}

Provisioner& Provisioner::with_sleeper(Sleeper sleeper) {
    sleeper_ = std::move(sleeper);
    return *this;
}

Provisioner& Provisioner::with_restore_probe(std::function<void(std::string_view)> probe) {
    restore_probe_ = std::move(probe);
    return *this;
}

Provisioner& Provisioner::with_machine_id_paths(std::vector<fs::path> candidates) {
    machine_id_paths_ = std::move(candidates);
    return *this;
}

// An injected sleeper replaces real waits, such as the 500 ms pauses between gateway probes.
void Provisioner::sleep_for(std::chrono::milliseconds duration) const {
    if (sleeper_) {
        sleeper_(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// The first candidate that is a regular file wins, in the order runtime_binary_candidates gives.
std::optional<fs::path> Provisioner::resolve_runtime_velmar_binary() const {
    for (auto& candidate : paths.runtime_binary_candidates()) {
        if (is_regular_file_path(candidate)) return candidate;
    }
    return std::nullopt;
}

// --- commands ----------------------------------------------------------------------------

Result<CommandResult> Provisioner::execute_command(const CommandSpec& spec, const EnvOverrides& env,
                                                   const common::SecretSet& extra_secrets) const {
    // Each call starts from a copy of the bound secrets and adds extra_secrets for this one
    // command only.
    CommandOptions options;
    options.secrets = known_secrets();
    if (!extra_secrets.empty()) options.secrets.add_all(extra_secrets);
    return zq::provisioner::execute_command(spec, env, options);
}

CommandSpec Provisioner::systemctl_command(std::vector<std::string> args) const {
    return CommandSpec::direct("configured systemctl binary", config.systemctl_bin, std::move(args));
}

Status Provisioner::run_systemctl_command(std::vector<std::string> args, std::string_view error_label) const {
    CommandSpec spec = systemctl_command(std::move(args));
    auto result = execute_command(spec, {});
    if (!result) return fail(std::move(result).error());
    // A command that could not be run returns its own error. One that ran but did not succeed
    // becomes an error carrying the label and the display text.
    if (!result->success) return fail_message(command_failed_error(error_label, spec.display, *result));
    return {};
}

// The exit status is ignored; only a failure to run the command is an error.
Status Provisioner::run_best_effort_systemctl_command(std::vector<std::string> args) const {
    auto result = execute_command(systemctl_command(std::move(args)), {});
    if (!result) return fail(std::move(result).error());
    return {};
}

Status Provisioner::run_runtime_velmar_command(const fs::path& binary, const EnvOverrides& env,
                                               std::vector<std::string> args, std::string_view error_label,
                                               std::optional<std::string> display,
                                               const common::SecretSet& extra_secrets) const {
    CommandSpec spec = CommandSpec::direct("runtime-scoped Velmar binary", binary, std::move(args));
    // Replaces the command text shown in a failure message.
    if (display) spec.display = std::move(*display);
    auto result = execute_command(spec, env, extra_secrets);
    if (!result) return fail(std::move(result).error());
    if (!result->success) return fail_message(command_failed_error(error_label, spec.display, *result));
    return {};
}

// --- checkpoints -------------------------------------------------------------------------

Result<CheckpointFile> Provisioner::load_or_reset_checkpoints(const fs::path& checkpoints_path,
                                                              std::uint64_t fingerprint) const {
    // An absent file, or a record for another fingerprint, gives a fresh record in memory; nothing
    // is written here. A file that is present but unparsable is an error, not a reset.
    if (metadata_readable(checkpoints_path)) {
        auto text = read_text_file(checkpoints_path);
        if (!text) return fail(std::move(text).error());
        auto record = zq::json::read_document<CheckpointFile>(*text);
        if (!record) return fail(ProvisionerError::json_error(record.error().to_string()));
        // For example, stored fingerprint 42 with input 42 keeps the completed steps, while input
        // 43 discards them.
        if (record->draft_fingerprint == fingerprint) return std::move(*record);
    }
    CheckpointFile fresh;
    fresh.version = 1;
    fresh.draft_fingerprint = fingerprint;
    fresh.generated_at_unix = common::unix_now();
    return fresh;
}

Result<std::vector<ProvisionerCheckpointStatus>> Provisioner::checkpoint_statuses(
    const ProvisioningInput& input) const {
    auto fingerprint = input_fingerprint(input);
    if (!fingerprint) return fail(std::move(fingerprint).error());
    return checkpoint_statuses_for_draft_fingerprint(*fingerprint);
}

Result<std::vector<ProvisionerCheckpointStatus>> Provisioner::checkpoint_statuses_for_draft_fingerprint(
    std::uint64_t fingerprint) const {
    auto record = load_or_reset_checkpoints(paths.checkpoints_path, fingerprint);
    if (!record) return fail(std::move(record).error());
    std::vector<ProvisionerCheckpointStatus> out;
    out.reserve(step_count);
    // Gives one entry per step in all_steps order. Completed ones carry their recorded time.
    for (ProvisionerStepId step : all_steps()) {
        ProvisionerCheckpointStatus status;
        status.key = std::string(checkpoint_key(step));
        status.title = std::string(step_title(step));
        if (auto it = record->completed_steps.find(status.key); it != record->completed_steps.end()) {
            status.completed = true;
            status.completed_at_unix = it->second;
        }
        out.push_back(std::move(status));
    }
    return out;
}

zq::Expected<std::vector<ProvisionerStepId>, RetryPlanError> Provisioner::execution_plan(
    const ProvisioningInput& input, std::optional<std::string_view> retry_from_step) const {
    auto all = all_steps();
    // An absent or blank retry step plans every step.
    std::string_view wanted = retry_from_step ? zq::text::trim(*retry_from_step) : std::string_view{};
    if (wanted.empty()) return std::vector<ProvisionerStepId>(all.begin(), all.end());

    auto step = step_from_checkpoint_key(wanted);
    if (!step) return zq::unexpected(RetryPlanError{RetryPlanError::Kind::unknown_step, std::string(wanted), {}, {}});

    auto unreadable = [](const ProvisionerError& e) {
        return zq::unexpected(RetryPlanError{RetryPlanError::Kind::checkpoints_unreadable, {}, {}, e.display()});
    };
    auto fingerprint = input_fingerprint(input);
    if (!fingerprint) return unreadable(fingerprint.error());
    auto record = load_or_reset_checkpoints(paths.checkpoints_path, *fingerprint);
    if (!record) return unreadable(record.error());

    std::string key(checkpoint_key(*step));
    // A retry may not target a completed step, and every earlier step must be complete. For
    // example, retrying the step at index 3 needs indices 0 to 2 recorded and yields steps 3 to
    // the end.
    if (record->completed_steps.contains(key)) {
        return zq::unexpected(RetryPlanError{RetryPlanError::Kind::already_complete, key, {}, {}});
    }
    for (std::size_t i = 0; i < step_index(*step); ++i) {
        std::string prior(checkpoint_key(all[i]));
        if (!record->completed_steps.contains(prior)) {
            return zq::unexpected(RetryPlanError{RetryPlanError::Kind::prior_step_incomplete, key, prior, {}});
        }
    }
    return std::vector<ProvisionerStepId>(all.begin() + static_cast<std::ptrdiff_t>(step_index(*step)), all.end());
}

// --- the step runner ---------------------------------------------------------------------

Result<ProvisionerStepOutcome> Provisioner::run_step_internal(const ProvisioningInput& input,
                                                              ProvisionerStepId step) const {
    // Re-enters on a copy that knows the draft's secrets, so step output is scrubbed. The copy has
    // secrets_ set, so this happens at most once.
    if (!secrets_) return knowing_secrets_of(input).run_step_internal(input, step);
    // A throw (bad_alloc, a library's exception) is a failure like any other, so the caller
    // still rolls the runtime back and reports it.
    try {
        return run_step_unguarded(input, step);
    } catch (const std::exception& e) {
        return fail_message(std::string(checkpoint_key(step)) + " stopped on an unexpected error: " + e.what());
    } catch (...) {
        return fail_message(std::string(checkpoint_key(step)) + " stopped on an unexpected error");
    }
}

Result<ProvisionerStepOutcome> Provisioner::run_step_unguarded(const ProvisioningInput& input,
                                                               ProvisionerStepId step) const {
    auto fingerprint = input_fingerprint(input);
    if (!fingerprint) return fail(std::move(fingerprint).error());
    auto record = load_or_reset_checkpoints(paths.checkpoints_path, *fingerprint);
    if (!record) return fail(std::move(record).error());

    // One-time repair of the runtime's access rights; before the skip test, so it also
    // runs for a step that is already complete.
    bool repaired = false;
    if (metadata_readable(paths.runtime_repair_state_path)) {
        auto text = read_text_file(paths.runtime_repair_state_path);
        if (!text) return fail(std::move(text).error());
        auto state = zq::json::read_document<RuntimeRepairState>(*text);
        if (!state) return fail(ProvisionerError::json_error(state.error().to_string()));
        // A state file with version 0 counts as not yet repaired.
        repaired = state->version != 0;
    }
    if (!repaired) {
        auto binary = resolve_runtime_velmar_binary();
        // The repair runs, and is recorded, only once both the runtime binary and its .env file
        // exist. Otherwise it is tried again at the next step.
        if (binary && is_regular_file_path(paths.runtime_env_path())) {
            if (auto ok = ensure_runtime_cli_access_stable(*binary); !ok) return fail(std::move(ok).error());
            if (auto ok = save_json(paths.runtime_repair_state_path, RuntimeRepairState{1, common::unix_now()}); !ok)
                return fail(std::move(ok).error());
        }
    }

    std::string key(checkpoint_key(step));
    // Returns without running the body or touching the record.
    if (record->completed_steps.contains(key)) return ProvisionerStepOutcome{std::nullopt, true, step};

    auto body = run_step_body(input, step, *fingerprint);
    if (!body) return fail(std::move(body).error());
    // A body that returns a message leaves the step unrecorded, so a later run executes it again.
    // The message goes back in the outcome.
    if (*body) return ProvisionerStepOutcome{std::move(*body), false, step};

    // The completion time replaces any earlier entry, and the record is saved after each completed
    // step.
    record->completed_steps.insert_or_assign(key, common::unix_now());
    if (auto ok = save_json(paths.checkpoints_path, *record); !ok) return fail(std::move(ok).error());
    return ProvisionerStepOutcome{std::nullopt, false, step};
}

namespace {

// A successful Status becomes a body result with no message, which means done.
StepBodyResult completed(Status status) {
    if (!status) return fail(std::move(status).error());
    return std::optional<std::string>{};
}

}  // namespace

StepBodyResult Provisioner::run_step_body(const ProvisioningInput& input, ProvisionerStepId step,
                                          std::uint64_t fingerprint) const {
    using S = ProvisionerStepId;
    switch (step) {
        case S::prepare_workspace: return completed(prepare_workspace(paths.phase3_root));
        case S::write_install_plan:
            return completed(write_install_plan(paths.install_plan_path, build_install_plan(input, fingerprint)));
        case S::write_secret_bundle: return completed(write_secret_bundle(build_secret_bundle(input, fingerprint)));
        case S::write_config_preview:
            return completed(write_config_preview(paths.config_preview_path, build_config_preview(input, fingerprint)));
        case S::prepare_velmar_runtime: return completed(prepare_velmar_runtime(input, fingerprint));
        case S::install_velmar_core: return install_velmar_core(fingerprint);
        case S::verify_velmar_install: return verify_velmar_install(fingerprint);
        case S::validate_configured_provider:
            return validate_configured_provider(paths.provider_validation_path, input.llm_provider, fingerprint);
        case S::validate_configured_gateways: return validate_configured_gateways(input.gateways, fingerprint);
        case S::materialize_managed_runtime_config: return materialize_managed_runtime_config(input);
        case S::activate_managed_gateway: return completed(activate_managed_gateway());
    }
    // Reached only for a value that is none of the listed steps.
    return fail_message("unknown install step " + std::to_string(step_index(step)));
}

// --- bodies of steps 0, 1 and 3 ----------------------------------------------------------

Status Provisioner::prepare_workspace(const fs::path& phase3_root) const {
    return ensure_directory_with_mode(phase3_root);
}

Status Provisioner::write_install_plan(const fs::path& target, const InstallPlan& plan) const {
    return save_json(target, plan);
}

Status Provisioner::write_config_preview(const fs::path& target, const VelmarConfigPreview& preview) const {
    return save_json(target, preview);
}

}  // namespace zq::provisioner
