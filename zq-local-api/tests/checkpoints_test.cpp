/*
 * Tests the troubleshooting view of Phase 3 install checkpoints and how retry-plan errors map to
 * API errors. The fixture builds a LocalApiService over files in a temporary directory, and
 * stage() writes the draft and secrets files it reads. For each failure, get_install_checkpoints
 * gives a status and message, and collect_install_checkpoints gives an empty list with a note that
 * carries the same cause. A ready draft gives eleven checkpoints in step order with a null note,
 * and reading them creates nothing on disk.
 */
#include "zq-local-api/install/checkpoints.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"
#include "zq-local-api/install/install_start.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using zq::testing::TempDir;
using zq::testing::write_file;

// Has one enabled webhook gateway, which the readiness check needs; the row with an empty gateways
// list fails with "enable at least one gateway".
const std::string ready_draft =
    R"({"version":1,"updated_at_unix":1,"device_name":null,"timezone":null,)"
    R"("gateways":[{"id":"hooks","kind":"webhook","enabled":true,"settings":{"route_name":"alerts"}}],)"
    R"("llm_provider":{"kind":"open-ai-compatible","settings":{"base_url":"http://127.0.0.1:9","model":"m"}}})";
// The secrets are keyed by the gateway id "hooks" used in ready_draft.
const std::string ready_secrets = R"({"updated_at_unix":1,"gateways":{"hooks":{"secret":"s"}}})";

class CheckpointViews : public ::testing::Test {
protected:
    // stage() writes into setup/, so the directory has to exist before each test.
    void SetUp() override { fs::create_directories(tmp / "setup"); }

    TempDir tmp;
    // Declared after tmp, so the temporary directory already exists when these paths are built
    // from it.
    LocalApiService service{tmp / "state.json", tmp / "setup/staged-config.json", tmp / "setup/staged-secrets.json",
                            tmp / "setup/install-progress.json", std::nullopt};

    void stage(const std::string& draft, const std::string& secrets = ready_secrets) {
        write_file(tmp / "setup/staged-config.json", draft);
        write_file(tmp / "setup/staged-secrets.json", secrets);
    }
    // Flattens a success or an error into "status text", so one string comparison covers both;
    // with no draft, for example, it gives "200 []".
    std::string answer() {
        Reply r = get_install_checkpoints(service);
        return r ? std::to_string(r->status) + " " + r->body
                 : std::to_string(r.error().status) + " " + r.error().message;
    }
};

TEST_F(CheckpointViews, NotesAndAnswers) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string answer;  // status and body or message
        std::string note;    // "" for the full list
    };
    // Every row checks one condition in both views: the reply from get_install_checkpoints and the
    // note from collect_install_checkpoints.
    const std::vector<Row> rows = {
        {"no staged draft", [] {}, "200 []",
         "No staged setup draft is present, so Phase 3 checkpoint status is unavailable."},
        {"draft file is a directory",
         [&] { fs::create_directories(tmp / "setup/staged-config.json"); },
         "500 Is a directory (os error 21)",
         "Unable to read the staged setup draft for Phase 3 checkpoints: Is a directory (os error 21)"},
        {"draft file does not parse", [&] { stage(R"({"version":1,"updated_at_unix":1})"); },
         "500 missing field `gateways` at line 1 column 33",
         "Unable to parse the staged setup draft for Phase 3 checkpoints: missing field `gateways` at line 1 column 33"},
        {"draft not ready",
         [&] { stage(R"({"version":1,"updated_at_unix":1,"gateways":[]})"); },
         "400 enable at least one gateway before starting setup orchestration",
         "The staged setup draft is not yet ready for Phase 3 checkpoints: enable at least one gateway before starting "
         "setup orchestration"},
        {"checkpoint file not JSON",
         [&] {
             stage(ready_draft);
             fs::create_directories(tmp / "setup/phase3");
             // A lone "[" is truncated JSON, so the reader reports EOF inside a list.
             write_file(tmp / "setup/phase3/checkpoints.json", "[");
         },
         "500 failed to read Phase 3 checkpoints: JSON error: EOF while parsing a list at line 1 column 1",
         "Unable to read Phase 3 checkpoints: JSON error: EOF while parsing a list at line 1 column 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Resets setup/ between rows so files from one row cannot change the outcome of the next.
        fs::remove_all(tmp / "setup");
        fs::create_directories(tmp / "setup");
        row.arrange();
        EXPECT_EQ(answer(), row.answer);
        TroubleshootingInstallCheckpoints t = collect_install_checkpoints(service);
        // No failure row yields even a partial list; only the note differs.
        EXPECT_TRUE(t.checkpoints.empty());
        EXPECT_EQ(t.note, row.note);
    }
}

TEST_F(CheckpointViews, FullListInStepOrderWithANullNote) {
    stage(ready_draft);
    TroubleshootingInstallCheckpoints t = collect_install_checkpoints(service);
    // Eleven steps, with write-config-preview at index 3.
    ASSERT_EQ(t.checkpoints.size(), 11u);
    EXPECT_FALSE(t.note);
    EXPECT_EQ(t.checkpoints[3].name, "write-config-preview");
    EXPECT_EQ(t.checkpoints[3].label, "Write config preview");
    std::string compact = json::write_compact(t);
    // rfind(..., 0) == 0 is a prefix test: the first entry is prepare-workspace, not completed,
    // with a null timestamp.
    EXPECT_EQ(compact.rfind(R"({"checkpoints":[{"name":"prepare-workspace","label":"Prepare workspace","completed":false,"completed_at_unix":null},)", 0), 0u);
    // The last 14 characters show that an absent note is written as an explicit null, not left
    // out.
    EXPECT_EQ(compact.substr(compact.size() - 14), R"(],"note":null})");
    EXPECT_EQ(json::write_compact(TroubleshootingInstallCheckpoints{{}, "x"}), R"({"checkpoints":[],"note":"x"})");
    // The checkpoint file would live under setup/phase3, and that directory is still absent after
    // a read.
    EXPECT_FALSE(fs::exists(tmp / "setup/phase3")) << "reading writes nothing";
}

TEST(RetryPlanAnswer, StatusByKind) {
    using K = provisioner::RetryPlanError::Kind;
    struct Row {
        provisioner::RetryPlanError error;
        ApiError expected;
    };
    // An unknown step maps to 400, the two ordering conflicts map to 409, and unreadable
    // checkpoints map to 500 with the detail appended.
    for (const Row& row : std::vector<Row>{
             {{K::unknown_step, "x", "", ""}, {400, "retry_from_step 'x' is not a known checkpoint step"}},
             {{K::already_complete, "write-install-plan", "", ""},
              {409, "retry_from_step 'write-install-plan' is already marked complete for the current draft"}},
             {{K::prior_step_incomplete, "verify-velmar-install", "write-config-preview", ""},
              {409, "retry_from_step 'verify-velmar-install' cannot run yet because prior step 'write-config-preview' "
                    "has not completed"}},
             {{K::checkpoints_unreadable, "write-install-plan", "", "I/O error: Permission denied (os error 13)"},
              {500, "failed to read Phase 3 checkpoints: I/O error: Permission denied (os error 13)"}},
         })
        EXPECT_EQ(api_error_for_retry_plan(row.error), row.expected);
}

}  // namespace
}  // namespace zq::api
