/*
 * Tests the provisioner's step tables, retry planning, checkpoint file handling and per-step
 * execution, each against a provisioner confined to a temporary directory. Helpers build a
 * sandboxed Provisioner, a sample draft holding secrets, and checkpoint files keyed by that
 * draft's fingerprint. Each test can therefore set the on-disk state before calling
 * execution_plan, load_or_reset_checkpoints, checkpoint_statuses or run_step_internal. The tests
 * pin down the error texts and HTTP statuses callers see and the file modes written. They also
 * check that secret values never appear in clear under the setup root, and that a runtime repair
 * pass runs before a step's body and before its already-complete check.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using S = ProvisionerStepId;

// A provisioner whose every path, program and wait stays inside `dir`.
Provisioner sandboxed(const TempDir& dir) {
    // Every program and output path the steps may touch is pointed under dir/bin or dir/units, so
    // no test reaches the real systemctl, CLI, unit directory or install hook.
    ProvisionerConfig c;
    c.systemctl_bin = (dir / "bin" / "systemctl").string();
    c.cli_bin_path = dir / "bin" / "velmar";
    c.gateway_service_unit_path = dir / "units" / "tavo-velmar-gateway.service";
    c.install_hook_path = dir / "bin" / "install-hook";
    Provisioner p(ProvisionerPaths(dir / "setup" / "phase3"), c);
    // Machine-id lookup is redirected to a file inside dir, and the sleeper ignores its duration,
    // so any wait a step performs returns at once.
    p.with_machine_id_paths({dir / "machine-id"}).with_sleeper([](std::chrono::milliseconds) {});
    return p;
}

// One enabled Telegram gateway and one OpenAI provider, each with a secret; the end-to-end test
// searches every written file for these secret strings and for parts of them.
ProvisioningInput sample_input() {
    ProvisioningInput in;
    in.device_name = "pi";
    in.timezone = "Europe/Berlin";
    in.gateways.push_back({"tg", GatewayKind::telegram, true, {{"chat_id", "42"}}, {{"bot_token", "123:tg-secret"}}});
    in.llm_provider = LlmProviderInput{LlmProviderKind::open_ai, {{"model", "gpt"}}, {{"api_key", "sk-provider-secret"}}};
    return in;
}

// Checkpoint files are matched to a draft by this number, so tests that write records by hand must
// use the fingerprint of the same input they later pass to the provisioner.
std::uint64_t fingerprint_of(const ProvisioningInput& in) { return *input_fingerprint(in); }

void record(const Provisioner& p, std::uint64_t fp, std::initializer_list<S> steps) {
    // The record has version 1 and generated_at_unix 100, and each listed step is stamped 200 plus
    // its index. For example, write_secret_bundle at index 2 gets 202, which CheckpointStatuses
    // reads back as completed_at_unix.
    CheckpointFile file{1, fp, 100, {}};
    for (S s : steps) file.completed_steps[std::string(checkpoint_key(s))] = 200 + step_index(s);
    ASSERT_TRUE(save_json(p.paths.checkpoints_path, file));
}

// Returns the listed steps whose index is at least that of first, in all_steps order, which is the
// plan expected for a retry that resumes at first; steps_from(verify_velmar_install) gives indexes
// 6 to 10.
std::vector<S> steps_from(S first) {
    std::vector<S> out;
    for (S s : all_steps())
        if (step_index(s) >= step_index(first)) out.push_back(s);
    return out;
}

// Row i must hold the step at index i, so besides each key, title and description the table also
// fixes the order that all_steps and step_index report.
TEST(StepTables, EveryKeyTitleAndDescription) {
    struct Row {
        S step;
        std::string_view key, title, description;
    } rows[] = {
        {S::prepare_workspace, "prepare-workspace", "Prepare workspace",
         "Preparing the persisted Phase 3 workspace for idempotent Velmar setup steps."},
        {S::write_install_plan, "write-install-plan", "Write install plan",
         "Writing a non-secret install plan that later Velmar core steps can safely resume."},
        {S::write_secret_bundle, "write-secret-bundle", "Write secret bundle",
         "Writing the least-privilege secret bundle separately from the non-secret install plan."},
        {S::write_config_preview, "write-config-preview", "Write config preview",
         "Materializing a Velmar configuration preview from the staged setup draft."},
        {S::prepare_velmar_runtime, "prepare-velmar-runtime", "Prepare Velmar runtime",
         "Creating root-owned Velmar runtime directories and generated config prerequisites under the setup state "
         "directory."},
        {S::install_velmar_core, "install-velmar-core", "Install Velmar core",
         "Running the configured Velmar installer hook with the generated Phase 3 runtime context."},
        {S::verify_velmar_install, "verify-velmar-install", "Verify Velmar install",
         "Verifying the Velmar install hook produced a healthy base runtime before provider validation begins."},
        {S::validate_configured_provider, "validate-configured-provider", "Validate configured provider",
         "Validating the staged LLM provider against its configured endpoint without exposing secrets."},
        {S::validate_configured_gateways, "validate-configured-gateways", "Validate configured gateways",
         "Validating enabled gateway credentials and routing targets without sending user-visible traffic."},
        {S::materialize_managed_runtime_config, "materialize-managed-runtime-config",
         "Materialize managed runtime config",
         "Applying the staged provider and gateway selections to Velmar's live runtime config."},
        {S::activate_managed_gateway, "activate-managed-gateway", "Activate managed gateway",
         "Installing and starting the tavo-managed Velmar gateway service, then waiting for it to report healthy."},
    };
    // Checking the count first stops the loop from reading past the table if steps are added or
    // removed.
    ASSERT_EQ(std::size(rows), step_count);
    for (std::size_t i = 0; i < step_count; ++i) {
        EXPECT_EQ(step_index(rows[i].step), i);
        EXPECT_EQ(all_steps()[i], rows[i].step);
        EXPECT_EQ(checkpoint_key(rows[i].step), rows[i].key);
        EXPECT_EQ(step_title(rows[i].step), rows[i].title);
        EXPECT_EQ(step_description(rows[i].step), rows[i].description);
    }
}

TEST(StepTables, KeysTitlesAndDescriptions) {
    EXPECT_EQ(checkpoint_key(S::prepare_workspace), "prepare-workspace");
    EXPECT_EQ(checkpoint_key(S::materialize_managed_runtime_config), "materialize-managed-runtime-config");
    EXPECT_EQ(checkpoint_key(S::activate_managed_gateway), "activate-managed-gateway");
    EXPECT_EQ(step_title(S::verify_velmar_install), "Verify Velmar install");
    EXPECT_EQ(step_title(S::materialize_managed_runtime_config), "Materialize managed runtime config");
    EXPECT_EQ(step_description(S::write_secret_bundle),
              "Writing the least-privilege secret bundle separately from the non-secret install plan.");
    EXPECT_EQ(step_description(S::activate_managed_gateway),
              "Installing and starting the tavo-managed Velmar gateway service, then waiting for it to report "
              "healthy.");
    // Key parsing round-trips every step, trims surrounding tabs, spaces and newlines, is
    // case-sensitive, and yields nullopt for an empty key.
    for (S s : all_steps()) EXPECT_EQ(step_from_checkpoint_key(checkpoint_key(s)), s);
    EXPECT_EQ(step_from_checkpoint_key("\t write-config-preview \n"), S::write_config_preview);
    EXPECT_EQ(step_from_checkpoint_key("Write-Config-Preview"), std::nullopt);
    EXPECT_EQ(step_from_checkpoint_key(""), std::nullopt);
}

TEST(RetryPlanError, Texts) {
    using K = RetryPlanError::Kind;
    // The aggregate fields are kind, step, prior step and a read-error message; each kind's
    // display text uses only the fields it needs.
    EXPECT_EQ((RetryPlanError{K::unknown_step, "nope", {}, {}}).display(),
              "retry_from_step 'nope' is not a known checkpoint step");
    EXPECT_EQ((RetryPlanError{K::already_complete, "write-install-plan", {}, {}}).display(),
              "retry_from_step 'write-install-plan' is already marked complete for the current draft");
    EXPECT_EQ((RetryPlanError{K::prior_step_incomplete, "verify-velmar-install", "write-config-preview", {}}).display(),
              "retry_from_step 'verify-velmar-install' cannot run yet because prior step 'write-config-preview' has "
              "not completed");
    EXPECT_EQ((RetryPlanError{K::checkpoints_unreadable, {}, {}, "I/O error: Permission denied (os error 13)"}).display(),
              "failed to read Phase 3 checkpoints: I/O error: Permission denied (os error 13)");
    // Callers map an unknown step to 400, the two conflicts with recorded progress to 409, and a
    // checkpoint read failure to 500.
    EXPECT_EQ((RetryPlanError{K::unknown_step, "", {}, {}}).http_status(), 400);
    EXPECT_EQ((RetryPlanError{K::already_complete, "", {}, {}}).http_status(), 409);
    EXPECT_EQ((RetryPlanError{K::prior_step_incomplete, "", {}, {}}).http_status(), 409);
    EXPECT_EQ((RetryPlanError{K::checkpoints_unreadable, "", {}, {}}).http_status(), 500);
}

TEST(ExecutionPlan, RetryCases) {
    using K = RetryPlanError::Kind;
    // Each case gets a fresh sandbox and a chosen checkpoint file, then compares either the whole
    // plan or the error kind and step names.
    const auto every = all_steps();
    const std::vector<S> all(every.begin(), every.end());
    // Steps 0 to 5, everything up to install_velmar_core, which is what a retry of
    // verify-velmar-install (step 6) needs completed before it.
    const std::initializer_list<S> zero_to_five = {S::prepare_workspace,    S::write_install_plan,
                                                   S::write_secret_bundle,  S::write_config_preview,
                                                   S::prepare_velmar_runtime, S::install_velmar_core};
    // zero_to_five_without_3 leaves out write_config_preview, zero_to_six adds
    // verify-velmar-install, other_draft records under a different fingerprint, and garbage is not
    // valid JSON.
    enum class File { none, zero_to_five, zero_to_five_without_3, zero_to_six, other_draft, zero_to_two, garbage };
    struct Case {
        const char* name;
        std::optional<std::string> retry;
        File file;
        std::optional<std::vector<S>> plan;
        K kind = K::unknown_step;
        std::string step;
        std::string prior;
    } cases[] = {
        {"no retry step", std::nullopt, File::none, all},
        {"empty retry step", "", File::garbage, all},
        {"blank retry step", "  \t ", File::garbage, all},
        {"blanks trimmed", " write-config-preview ", File::zero_to_two, steps_from(S::write_config_preview)},
        {"capital letters unknown", "WRITE-CONFIG-PREVIEW", File::zero_to_two, std::nullopt, K::unknown_step,
         "WRITE-CONFIG-PREVIEW"},
        {"unknown trimmed text", "  nope ", File::none, std::nullopt, K::unknown_step, "nope"},
        {"unknown before the file is read", "nope", File::garbage, std::nullopt, K::unknown_step, "nope"},
        {"resume after recorded steps", "verify-velmar-install", File::zero_to_five,
         steps_from(S::verify_velmar_install)},
        {"prior step incomplete", "verify-velmar-install", File::zero_to_five_without_3, std::nullopt,
         K::prior_step_incomplete, "verify-velmar-install", "write-config-preview"},
        {"already complete", "verify-velmar-install", File::zero_to_six, std::nullopt, K::already_complete,
         "verify-velmar-install"},
        {"first step without a checkpoint file", "prepare-workspace", File::none, all},
        {"later step without a checkpoint file", "write-install-plan", File::none, std::nullopt,
         K::prior_step_incomplete, "write-install-plan", "prepare-workspace"},
        {"checkpoints of another draft", "write-install-plan", File::other_draft, std::nullopt,
         K::prior_step_incomplete, "write-install-plan", "prepare-workspace"},
        {"unreadable checkpoints", "write-install-plan", File::garbage, std::nullopt, K::checkpoints_unreadable},
    };
    auto input = sample_input();
    auto fp = fingerprint_of(input);
    for (const auto& c : cases) {
        TempDir dir;
        auto p = sandboxed(dir);
        switch (c.file) {
            case File::none: break;
            case File::zero_to_five: record(p, fp, zero_to_five); break;
            case File::zero_to_five_without_3:
                record(p, fp, {S::prepare_workspace, S::write_install_plan, S::write_secret_bundle,
                               S::prepare_velmar_runtime, S::install_velmar_core});
                break;
            case File::zero_to_six:
                record(p, fp, zero_to_five);
                {
                    // The file just written is reloaded under the same fingerprint and given a
                    // verify-velmar-install stamp of 300, so that step counts as complete.
                    CheckpointFile f = *p.load_or_reset_checkpoints(p.paths.checkpoints_path, fp);
                    f.completed_steps["verify-velmar-install"] = 300;
                    ASSERT_TRUE(save_json(p.paths.checkpoints_path, f));
                }
                break;
            // fp + 1 stands for an older draft; its recorded steps count for nothing, so even
            // prepare-workspace is reported as the missing prior step.
            case File::other_draft: record(p, fp + 1, zero_to_five); break;
            case File::zero_to_two:
                record(p, fp, {S::prepare_workspace, S::write_install_plan, S::write_secret_bundle});
                break;
            // With no retry step or a blank one the plan is every step even over this file, so the
            // file is not read then; an unknown name is also reported before reading it.
            case File::garbage: testing::write_file(p.paths.checkpoints_path, "{not json"); break;
        }
        std::optional<std::string_view> retry;
        // The string_view points into the case's own string, which outlives the execution_plan
        // call.
        if (c.retry) retry = *c.retry;
        auto plan = p.execution_plan(input, retry);
        if (c.plan) {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().display();
            EXPECT_EQ(*plan, *c.plan) << c.name;
        } else {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().kind, c.kind) << c.name;
            // An unreadable-checkpoints error carries no step names, so only its kind is compared.
            if (c.kind != K::checkpoints_unreadable) {
                EXPECT_EQ(plan.error().step, c.step) << c.name;
                EXPECT_EQ(plan.error().prior_step, c.prior) << c.name;
            }
        }
    }
}

TEST(ExecutionPlan, UnreadableCheckpointsGiveTheReadError) {
    TempDir dir;
    auto p = sandboxed(dir);
    // Valid JSON that lacks the version field still counts as unreadable, and the read error text
    // is carried inside the retry error.
    testing::write_file(p.paths.checkpoints_path, "{\"draft_fingerprint\": 1, \"generated_at_unix\": 2}");
    auto plan = p.execution_plan(sample_input(), std::string_view("write-install-plan"));
    ASSERT_FALSE(plan);
    // rfind with position 0 tests whether the text starts with the expected prefix, since the rest
    // of the message may vary.
    EXPECT_EQ(plan.error().display().rfind("failed to read Phase 3 checkpoints: JSON error: missing field `version`", 0),
              0u)
        << plan.error().display();
    EXPECT_EQ(plan.error().http_status(), 500);
}

TEST(Checkpoints, LoadOrReset) {
    TempDir dir;
    auto p = sandboxed(dir);
    auto path = p.paths.checkpoints_path;

    // With no file, the call builds a fresh in-memory record with version 1, the given
    // fingerprint, a current time and no steps, and writes nothing.
    auto fresh = p.load_or_reset_checkpoints(path, 7);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->version, 1);
    EXPECT_EQ(fresh->draft_fingerprint, 7u);
    EXPECT_GT(fresh->generated_at_unix, 0u);
    EXPECT_TRUE(fresh->completed_steps.empty());
    EXPECT_FALSE(fs::exists(path));  // nothing is written

    // Read as it is: version and time kept, completed_steps may be absent, unknown keys ignored.
    testing::write_file(path, R"({"version": 9, "draft_fingerprint": 7, "generated_at_unix": 5, "extra": [1]})");
    auto read = p.load_or_reset_checkpoints(path, 7);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 9);
    EXPECT_EQ(read->generated_at_unix, 5u);
    EXPECT_TRUE(read->completed_steps.empty());

    // Another fingerprint: a fresh record, and the old file stays as it was.
    auto other = p.load_or_reset_checkpoints(path, 8);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->draft_fingerprint, 8u);
    EXPECT_NE(other->generated_at_unix, 5u);
    EXPECT_NE(read_file(path).find("\"generated_at_unix\": 5"), std::string::npos);

    // Each malformed text must fail with an error that starts as shown; missing and duplicate
    // fields, a wrong top-level type and trailing text all count as failures, not as a reset.
    struct Bad {
        const char* text;
        const char* starts;
    } bad[] = {
        {R"({"draft_fingerprint": 7, "generated_at_unix": 5})", "JSON error: missing field `version`"},
        {R"({"version": 1, "version": 1, "draft_fingerprint": 7, "generated_at_unix": 5})",
         "JSON error: duplicate field `version`"},
        {R"([])", "JSON error: invalid length 0, expected struct CheckpointFile"},
        {R"("x")", "JSON error: invalid type: string \"x\", expected struct CheckpointFile"},
        {"{} trailing", "JSON error: "},
    };
    for (const auto& b : bad) {
        testing::write_file(path, b.text);
        auto r = p.load_or_reset_checkpoints(path, 7);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().display().rfind(b.starts, 0), 0u) << r.error().display();
    }
}

TEST(CheckpointStatuses, AllStepsInOrder) {
    TempDir dir;
    auto p = sandboxed(dir);
    auto input = sample_input();
    record(p, fingerprint_of(input), {S::prepare_workspace, S::write_secret_bundle});
    // The file records steps 0 and 2 only, so step 1 must show as incomplete with no time even
    // though a later step is done.
    auto statuses = p.checkpoint_statuses(input);
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->size(), 11u);
    EXPECT_EQ((*statuses)[0].key, "prepare-workspace");
    EXPECT_EQ((*statuses)[0].title, "Prepare workspace");
    EXPECT_TRUE((*statuses)[0].completed);
    EXPECT_EQ((*statuses)[0].completed_at_unix, 200u);
    EXPECT_FALSE((*statuses)[1].completed);
    EXPECT_EQ((*statuses)[1].completed_at_unix, std::nullopt);
    EXPECT_TRUE((*statuses)[2].completed);
    EXPECT_EQ((*statuses)[2].completed_at_unix, 202u);
    EXPECT_EQ((*statuses)[10].key, "activate-managed-gateway");

    // Another draft: all incomplete, and the file still holds the old record.
    auto changed = input;
    changed.device_name = "other";
    std::string before = read_file(p.paths.checkpoints_path);
    auto fresh = p.checkpoint_statuses(changed);
    ASSERT_TRUE(fresh);
    for (const auto& s : *fresh) EXPECT_FALSE(s.completed) << s.key;
    EXPECT_EQ(read_file(p.paths.checkpoints_path), before);

    testing::write_file(p.paths.checkpoints_path, "nope");
    auto broken = p.checkpoint_statuses(input);
    ASSERT_FALSE(broken);
    // Unparseable checkpoints come back as a json ProvisionerError, not as a fresh record.
    EXPECT_EQ(broken.error().kind, ProvisionerError::Kind::json);
}

TEST(RunStep, StepZeroTwiceIsSkippedTheSecondTime) {
    TempDir dir;
    auto p = sandboxed(dir);
    auto input = sample_input();
    // The first run creates the Phase 3 root with mode 0750 and the checkpoint file with mode
    // 0640.
    auto first = p.run_step_internal(input, S::prepare_workspace);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(first->already_complete);
    EXPECT_EQ(first->blocked_reason, std::nullopt);
    EXPECT_EQ(first->step, S::prepare_workspace);
    EXPECT_EQ(mode_of(p.paths.phase3_root), 0750u);
    EXPECT_EQ(mode_of(p.paths.checkpoints_path), 0640u);
    std::string after_first = read_file(p.paths.checkpoints_path);

    auto second = p.run_step_internal(input, S::prepare_workspace);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->already_complete);
    // A skipped step leaves the checkpoint file byte for byte unchanged, so its completion time is
    // not refreshed.
    EXPECT_EQ(read_file(p.paths.checkpoints_path), after_first);

    auto file = p.load_or_reset_checkpoints(p.paths.checkpoints_path, fingerprint_of(input));
    EXPECT_EQ(file->completed_steps.size(), 1u);
    EXPECT_TRUE(file->completed_steps.contains("prepare-workspace"));
}

TEST(RunStep, AChangedDraftStartsAFreshRecord) {
    TempDir dir;
    auto p = sandboxed(dir);
    auto input = sample_input();
    ASSERT_TRUE(p.run_step_internal(input, S::prepare_workspace));
    ASSERT_TRUE(p.run_step_internal(input, S::write_install_plan));
    auto changed = input;
    // Changing only a secret changes the fingerprint. Running step 0 again then starts over,
    // dropping both earlier entries and leaving one completed step under the new fingerprint.
    changed.gateways[0].secrets["bot_token"] = "456:other";
    auto again = p.run_step_internal(changed, S::prepare_workspace);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->already_complete);
    auto file = p.load_or_reset_checkpoints(p.paths.checkpoints_path, fingerprint_of(changed));
    EXPECT_EQ(file->draft_fingerprint, fingerprint_of(changed));
    EXPECT_EQ(file->completed_steps.size(), 1u);
}

TEST(RunStep, UnreadableCheckpointsFailEveryStep) {
    TempDir dir;
    auto p = sandboxed(dir);
    testing::write_file(p.paths.checkpoints_path, "[1");
    // A broken checkpoint file fails the step with the bare JSON error, with no retry-plan prefix,
    // and the run writes no install plan.
    auto r = p.run_step_internal(sample_input(), S::prepare_workspace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("JSON error: ", 0), 0u);
    EXPECT_FALSE(fs::exists(p.paths.install_plan_path));
}

TEST(RunStep, StepsZeroToThreeEndToEnd) {
    TempDir dir;
    auto p = sandboxed(dir);
    // Steps 0 to 3 run in order against a machine-id file in the sandbox, each doing real work for
    // the first time.
    testing::write_file(dir / "machine-id", "0123456789abcdef\n");
    auto input = sample_input();
    for (S s : {S::prepare_workspace, S::write_install_plan, S::write_secret_bundle, S::write_config_preview}) {
        auto r = p.run_step_internal(input, s);
        ASSERT_TRUE(r) << checkpoint_key(s) << ": " << r.error().display();
        EXPECT_FALSE(r->already_complete);
    }
    EXPECT_EQ(mode_of(p.paths.phase3_root), 0750u);
    EXPECT_EQ(mode_of(p.paths.install_plan_path), 0640u);
    EXPECT_EQ(mode_of(p.paths.secret_bundle_path), 0640u);
    // The secret bundle's key file is the only output limited to 0600; the other outputs are 0640.
    EXPECT_EQ(mode_of(p.paths.secret_bundle_key_path), 0600u);
    EXPECT_EQ(mode_of(p.paths.config_preview_path), 0640u);
    EXPECT_EQ(mode_of(p.paths.checkpoints_path), 0640u);
    // No path with .tmp in it may remain anywhere in the sandbox after the writes.
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

    auto fp = fingerprint_of(input);
    auto file = p.load_or_reset_checkpoints(p.paths.checkpoints_path, fp);
    EXPECT_EQ(file->completed_steps.size(), 4u);
    // The install plan, config preview and checkpoint file must each carry the draft fingerprint
    // in this exact "key": value form.
    std::string fp_text = "\"draft_fingerprint\": " + std::to_string(fp);
    for (const auto& path : {p.paths.install_plan_path, p.paths.config_preview_path, p.paths.checkpoints_path})
        EXPECT_NE(read_file(path).find(fp_text), std::string::npos) << path;

    // No secret value in the clear anywhere under the setup root.
    for (auto& e : fs::recursive_directory_iterator(dir / "setup")) {
        if (!e.is_regular_file()) continue;
        std::string text = read_file(e.path());
        // Shorter pieces of each secret are searched for as well, so a secret split or partly
        // masked in the output would still be caught.
        for (const char* secret : {"123:tg-secret", "sk-provider-secret", "tg-secret", "provider-secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << e.path() << " holds " << secret;
    }
    // The steps after the bodies built here are not reported as complete by this test's setup.
    auto statuses = p.checkpoint_statuses(input);
    // Index 3 is write_config_preview, the last step run here; index 4, prepare_velmar_runtime,
    // must still be open.
    EXPECT_TRUE((*statuses)[3].completed);
    EXPECT_FALSE((*statuses)[4].completed);
}

TEST(RunStep, AFailedCheckpointSaveIsTheStepsError) {
    TempDir dir;
    auto p = sandboxed(dir);
    // A directory at the checkpoint writer's temporary path makes the checkpoint save fail after
    // the step body has run.
    fs::create_directories(p.paths.phase3_root / "checkpoints.json.tmp");  // the writer cannot open it
    auto r = p.run_step_internal(sample_input(), S::write_install_plan);
    ASSERT_FALSE(r);
    // The save failure is returned as the step's error with its raw I/O text, even though the body
    // succeeded.
    EXPECT_EQ(r.error().display(), "I/O error: Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(p.paths.install_plan_path));  // the body's work is done all the same
    EXPECT_FALSE(fs::exists(p.paths.checkpoints_path));
}

TEST(RunStep, ABlockedStepIsNotRecorded) {
    TempDir dir;
    auto p = sandboxed(dir);  // no install command and no hook inside the sandbox
    auto input = sample_input();
    // With no install command and no hook in the sandbox, the step returns success with a
    // blocked_reason naming TAVO_VELMAR_INSTALL_COMMAND rather than an error.
    auto r = p.run_step_internal(input, S::install_velmar_core);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->blocked_reason);
    EXPECT_NE(r->blocked_reason->find("TAVO_VELMAR_INSTALL_COMMAND"), std::string::npos) << *r->blocked_reason;
    EXPECT_FALSE(r->already_complete);
    EXPECT_EQ(r->step, S::install_velmar_core);
    // A blocked step is not marked complete, so a later run tries it again.
    auto record = p.load_or_reset_checkpoints(p.paths.checkpoints_path, fingerprint_of(input));
    EXPECT_FALSE(record->completed_steps.contains("install-velmar-core"));
}

class RepairTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir exists before sandboxed uses it, and
    // TAVO_VELMAR_CLI_GROUP is held unset by ScopedEnv while each test runs.
    TempDir dir;
    ScopedEnv group{"TAVO_VELMAR_CLI_GROUP", std::nullopt};
    Provisioner p = sandboxed(dir);
};

TEST_F(RepairTest, NothingWithoutTheRuntimeBinaryThenOnceWhenItExists) {
    auto input = sample_input();
    ASSERT_TRUE(p.run_step_internal(input, S::prepare_workspace));
    // Without a runtime binary the repair does nothing and leaves no state file.
    EXPECT_FALSE(fs::exists(p.paths.runtime_repair_state_path));

    auto binary = p.paths.runtime_binary_candidates()[0];
    testing::write_file(binary, "#!/bin/sh\n", 0700);
    ASSERT_TRUE(p.run_step_internal(input, S::prepare_workspace));
    // A binary alone is not enough; the repair also waits for the runtime .env file.
    EXPECT_FALSE(fs::exists(p.paths.runtime_repair_state_path));  // no .env yet

    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    // The step is already complete: the repair runs before the skip test all the same.
    auto skipped = p.run_step_internal(input, S::prepare_workspace);
    ASSERT_TRUE(skipped) << skipped.error().display();
    EXPECT_TRUE(skipped->already_complete);
    ASSERT_TRUE(fs::exists(p.paths.runtime_repair_state_path));
    EXPECT_EQ(mode_of(p.paths.runtime_repair_state_path), 0640u);
    std::string state = read_file(p.paths.runtime_repair_state_path);
    // The state file is pretty-printed JSON starting with version 1 and repaired_at_unix, written
    // with mode 0640.
    EXPECT_EQ(state.rfind("{\n  \"version\": 1,\n  \"repaired_at_unix\": ", 0), 0u) << state;

    // Once recorded it is not done again.
    auto before = fs::last_write_time(p.paths.runtime_repair_state_path);
    ASSERT_TRUE(p.run_step_internal(input, S::prepare_workspace));
    // A recorded repair with version 1 is not redone, which the unchanged modification time shows.
    EXPECT_EQ(fs::last_write_time(p.paths.runtime_repair_state_path), before);
}

TEST_F(RepairTest, VersionZeroMeansNotDoneAndAMalformedStateFailsTheStep) {
    auto input = sample_input();
    testing::write_file(p.paths.runtime_repair_state_path, R"({"version": 0, "repaired_at_unix": 3})");
    // Candidate index 2 is used to show that a binary at any candidate path, not only the first,
    // enables the repair.
    testing::write_file(p.paths.runtime_binary_candidates()[2], "x", 0700);
    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    ASSERT_TRUE(p.run_step_internal(input, S::prepare_workspace));
    // A stored version of 0 counts as not done, so the repair runs and rewrites the state with
    // version 1.
    EXPECT_NE(read_file(p.paths.runtime_repair_state_path).find("\"version\": 1"), std::string::npos);

    testing::write_file(p.paths.runtime_repair_state_path, R"({"version": 1})");
    // A state file missing repaired_at_unix fails the next step, even a different one, before its
    // body writes the install plan.
    auto r = p.run_step_internal(input, S::write_install_plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("JSON error: missing field `repaired_at_unix`", 0), 0u) << r.error().display();
    EXPECT_FALSE(fs::exists(p.paths.install_plan_path));

    // A record of the wrong shape is named by its record name.
    testing::write_file(p.paths.runtime_repair_state_path, "[]");
    auto shape = p.run_step_internal(input, S::write_install_plan);
    ASSERT_FALSE(shape);
    // The error names RuntimeRepairState, the record's type, as it does for the checkpoint file.
    EXPECT_EQ(shape.error().display().rfind("JSON error: invalid length 0, expected struct RuntimeRepairState", 0), 0u)
        << shape.error().display();
    EXPECT_FALSE(fs::exists(p.paths.install_plan_path));
}

TEST_F(RepairTest, AFailedRepairFailsTheStepBeforeItsBody) {
    // A group name that does not exist makes the repair fail once both the binary and the .env are
    // present.
    ScopedEnv missing_group("TAVO_VELMAR_CLI_GROUP", "zq-no-such-group-here");
    auto input = sample_input();
    testing::write_file(p.paths.runtime_binary_candidates()[0], "x", 0700);
    testing::write_file(p.paths.runtime_env_path(), "K=V\n", 0600);
    auto r = p.run_step_internal(input, S::prepare_workspace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Configured Velmar CLI group 'zq-no-such-group-here' from TAVO_VELMAR_CLI_GROUP does not exist on this "
              "device.");
    // The repair runs before the step body and before checkpoints are saved, so a failed repair
    // leaves neither a checkpoint file nor a repair state.
    EXPECT_FALSE(fs::exists(p.paths.checkpoints_path));
    EXPECT_FALSE(fs::exists(p.paths.runtime_repair_state_path));
}

}  // namespace
}  // namespace zq::provisioner
