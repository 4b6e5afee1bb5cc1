/*
 * Tests accept_install_start against a LocalApiService rooted in a temporary directory. Each test
 * stages a draft and secrets file, calls the function through accept(), and compares a one-line
 * verdict string. They pin the order of refusals: write header, missing draft, invalid draft,
 * running job, then the retry plan. They also check that a refusal publishes nothing, and that an
 * accepted start publishes queued progress and holds a job mark until its AcceptedInstall is
 * destroyed.
 */
#include "zq-local-api/install/install_start.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using zq::testing::TempDir;
using zq::testing::write_file;

// The header accept() sends by default; passing an empty Headers instead yields the 401.
const Headers write_access = {{"x-tavo-local-write", "setup-ui"}};
const ApiError already_running = ApiError::conflict("setup orchestration is already running for the current draft");
const ApiError no_draft = ApiError::conflict("setup draft is required before installation can be requested");

// One enabled webhook gateway and a provider, paired with ready_secrets holding that gateway's
// secret; invalid_draft parses but has no gateways, so it fails with a 400.
const std::string ready_draft =
    R"({"version":1,"updated_at_unix":1,"gateways":[{"id":"hooks","kind":"webhook","enabled":true,)"
    R"("settings":{"route_name":"alerts"}}],"llm_provider":{"kind":"open-ai-compatible",)"
    R"("settings":{"base_url":"http://127.0.0.1:9","model":"m"}}})";
const std::string ready_secrets = R"({"updated_at_unix":1,"gateways":{"hooks":{"secret":"s"}}})";
const std::string invalid_draft = R"({"version":1,"updated_at_unix":1,"gateways":[]})";

class InstallStart : public ::testing::Test {
protected:
    // Each call overwrites both staged files, so one test can move from an invalid draft to a
    // ready one.
    void stage(const std::string& draft) {
        fs::create_directories(tmp / "setup");
        write_file(tmp / "setup/staged-config.json", draft);
        write_file(tmp / "setup/staged-secrets.json", ready_secrets);
    }
    // With nullopt no body is sent at all; any string, even an empty one, sends a body carrying it
    // as the retry step.
    Expected<AcceptedInstall, ApiError> accept(std::optional<std::string> retry = std::nullopt,
                                               const Headers& headers = write_access) {
        std::optional<InstallStartRequest> body;
        if (retry) body = InstallStartRequest{std::move(*retry)};
        return accept_install_start(service, headers, body);
    }
    // Folds either outcome into one string, so a failed comparison prints the error status and
    // message.
    static std::string verdict(const Expected<AcceptedInstall, ApiError>& r) {
        return r ? "accepted" : std::to_string(r.error().status) + " " + r.error().message;
    }
    static std::string text(const ApiError& e) { return std::to_string(e.status) + " " + e.message; }

    TempDir tmp;
    // These paths are the ones stage() writes under tmp.
    LocalApiService service{tmp / "state.json", tmp / "setup/staged-config.json", tmp / "setup/staged-secrets.json",
                            tmp / "setup/install-progress.json", std::nullopt};
};

TEST_F(InstallStart, TheDraftChecksComeBeforeTheJobCheck) {
    // This job mark is held for the whole test, so only checks made ahead of the job check can
    // give a different answer.
    auto job = service.try_start_job(InstallProgress::make(InstallState::queued, "runtime-cleanup-queued", "q"),
                                     ApiError::conflict("busy"));
    ASSERT_TRUE(job);
    EXPECT_EQ(verdict(accept(std::nullopt, {})), "401 missing local setup write header");
    EXPECT_EQ(verdict(accept()), text(no_draft));
    stage(invalid_draft);
    EXPECT_EQ(verdict(accept()), "400 enable at least one gateway before starting setup orchestration");
    stage(ready_draft);
    EXPECT_EQ(verdict(accept()), text(already_running));
    // "nope" is no known step, yet the answer stays the 409, so the plan is only built after the
    // job check passes.
    EXPECT_EQ(verdict(accept("nope")), text(already_running)) << "the job check comes before the plan";

    // A draft save publishes "idle" during the job: the job's mark still refuses.
    service.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
    // The mark refuses even though the published state is no longer queued.
    EXPECT_EQ(verdict(accept()), text(already_running));
    EXPECT_EQ(service.current_install_progress().step, "draft-saved") << "a refusal publishes nothing";
}

TEST_F(InstallStart, AcceptedStartPublishesQueuedAndHoldsTheMark) {
    stage(ready_draft);
    auto accepted = accept();
    ASSERT_TRUE(accepted) << verdict(accepted);
    // A full plan has eleven steps; the retries accepted below keep eleven as well.
    EXPECT_EQ(accepted->plan.size(), 11u);
    EXPECT_EQ(json::write_compact(accepted->response).rfind(
                  R"({"accepted":true,"progress":{"state":"queued","step":"preflight-queued","detail":"Queued staged )"
                  R"(configuration for Phase 3 provisioner planning and preflight validation.","updated_at_unix":)",
                  0),
              0u);
    EXPECT_EQ(accepted->response.message, "Phase 3 provisioning orchestration has started.");
    EXPECT_EQ(service.current_install_progress(), accepted->response.progress);
    EXPECT_EQ(verdict(accept()), text(already_running));
    {
        // Destroying the AcceptedInstall here drops the job mark.
        AcceptedInstall done = std::move(*accepted);
    }
    // The mark is gone with the guard; the "queued" value alone still refuses.
    EXPECT_EQ(verdict(accept()), text(already_running));
    // With a blocked state and no mark, a new start is accepted.
    service.set_install_progress(InstallProgress::make(InstallState::blocked, "x-blocked", "b"));
    EXPECT_EQ(verdict(accept()), "accepted");
}

TEST_F(InstallStart, RetryStepTexts) {
    stage(ready_draft);
    struct Row {
        std::string retry;
        std::string verdict;
        std::string detail;
        std::string message;
        std::size_t steps;
    };
    const std::string full_detail = "Queued staged configuration for Phase 3 provisioner planning and preflight validation.";
    const std::string full_message = "Phase 3 provisioning orchestration has started.";
    // A whitespace-only retry, including the ideographic space, counts as none; a named step is
    // trimmed but matched case-sensitively, and a step whose prior step has not completed is
    // refused with 409.
    for (const Row& row : std::vector<Row>{
             {"", "accepted", full_detail, full_message, 11},
             {" \t\u3000", "accepted", full_detail, full_message, 11},
             {" prepare-workspace ", "accepted",
              "Queued staged configuration to resume Phase 3 provisioner execution from 'prepare-workspace'.",
              "Phase 3 provisioning orchestration has started from checkpoint 'prepare-workspace'.", 11},
             {"Prepare-Workspace", "400 retry_from_step 'Prepare-Workspace' is not a known checkpoint step", "", "", 0},
             {"write-secret-bundle",
              "409 retry_from_step 'write-secret-bundle' cannot run yet because prior step 'prepare-workspace' has not "
              "completed",
              "", "", 0},
         }) {
        SCOPED_TRACE(row.retry);
        auto r = accept(row.retry);
        EXPECT_EQ(verdict(r), row.verdict);
        if (!r) continue;
        EXPECT_EQ(r->response.progress.detail, row.detail);
        EXPECT_EQ(r->response.message, row.message);
        EXPECT_EQ(r->plan.size(), row.steps);
        // Dropping the mark and resetting progress to initial lets the next row start from a state
        // that accepts.
        AcceptedInstall done = std::move(*r);
        service.set_install_progress(InstallProgress::initial());
    }
}

TEST_F(InstallStart, UnreadableCheckpointsRefuseARetryBeforeAnythingIsPublished) {
    stage(ready_draft);
    fs::create_directories(tmp / "setup/phase3");
    // A checkpoints file lacking draft_fingerprint; only a retry reads it, as the last check of
    // this test shows.
    write_file(tmp / "setup/phase3/checkpoints.json", R"({"version":1})");
    InstallProgress before = service.current_install_progress();
    EXPECT_EQ(verdict(accept("write-install-plan")),
              "500 failed to read Phase 3 checkpoints: JSON error: missing field `draft_fingerprint` at line 1 column 13");
    // The 500 left both the published progress and the job mark untouched.
    EXPECT_EQ(service.current_install_progress(), before);
    EXPECT_FALSE(service.job_in_progress());
    EXPECT_EQ(verdict(accept()), "accepted") << "a full plan reads nothing";
}

TEST_F(InstallStart, StoredDraftThatDoesNotParseIsA500) {
    stage(R"({"version":1})");
    // A stored draft that fails to parse gives a 500 carrying the parser's message, unlike a
    // parsed but invalid draft, which gives a 400.
    EXPECT_EQ(verdict(accept()), "500 missing field `updated_at_unix` at line 1 column 13");
}

}  // namespace
}  // namespace zq::api
