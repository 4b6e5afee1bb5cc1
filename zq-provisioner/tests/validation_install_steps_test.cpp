// Steps 7 to 9 through the step runner and the recovery wrapper, on the sim/ stand-ins with
// a provider peer on loopback.

#include <gtest/gtest.h>

#include "http_client_test_peer.hpp"
#include "sim_setup.hpp"
#include "test_support.hpp"
#include "zq-provisioner/validation/detail/provider.hpp"

namespace zq::provisioner::testing {
namespace {

using test::PeerReply;
using test::PeerRequest;
using test::TestHttpPeer;

// Fixture for the install steps; each test runs the earlier steps first and then checks the
// checkpoint file, the report and the runtime's stored files.
class InstallSteps : public SimProvisionerTest {
protected:
    // One enabled webhook gateway with a secret and a keyless ollama provider at base_url; the
    // webhook secret value is searched for in the logged calls, and the empty provider secrets are
    // why the stored key line is empty.
    static ProvisioningInput input_for(const std::string& base_url) {
        ProvisioningInput input;
        input.device_name = "kitchen-pi";
        input.timezone = "Europe/Berlin";
        GatewayInput hook;
        hook.id = "hook-1";
        hook.kind = GatewayKind::webhook;
        hook.enabled = true;
        hook.settings = {{"route_name", "orders"}, {"events", "push"}};
        hook.secrets = {{"secret", "whsec-123"}};
        input.gateways.push_back(hook);
        input.llm_provider = LlmProviderInput{LlmProviderKind::ollama, {{"base_url", base_url}, {"default", "llama3"}}, {}};
        return input;
    }

    // Reads the step runner's checkpoint file; when it is missing or unparsable the failure is
    // recorded and an empty map is returned, so later contains() checks fail instead of
    // dereferencing an empty optional.
    std::map<std::string, std::uint64_t> completed_steps() const {
        auto record = json::read_document<CheckpointFile>(read_file(setup_root() / "phase3" / "checkpoints.json"));
        EXPECT_TRUE(record.has_value());
        return record.has_value() ? record->completed_steps : std::map<std::string, std::uint64_t>{};
    }
};

TEST_F(InstallSteps, ProviderGatewaysAndRuntimeConfigComplete) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"llama3"}]})"); });
    Provisioner p = provisioner();
    ProvisioningInput input = input_for(peer.base_url() + "/v1");
    // Steps 0 to 6 prepare the ground; 7 to 9 are the steps whose checkpoint keys are checked
    // next.
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

    auto steps = completed_steps();
    for (const char* key : {"validate-configured-provider", "validate-configured-gateways", "materialize-managed-runtime-config"})
        EXPECT_TRUE(steps.contains(key)) << key;

    auto report = json::read_document<ProviderValidationReport>(read_file(p.paths.provider_validation_path));
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->success);
    // The peer answers every path alike, so target_url is what shows /models was appended to the
    // /v1 base.
    EXPECT_EQ(report->target_url, peer.base_url() + "/v1/models");

    // The stand-in runtime stored what step 9 set, and logged no value.
    std::string env = read_file(p.paths.runtime_env_path());
    EXPECT_NE(env.find("OLLAMA_API_KEY=\n"), std::string::npos) << env;
    auto config = json::read_document<json::Value>(read_file(p.paths.runtime_data_dir / "config.json"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)["model.provider"], "custom");
    EXPECT_EQ((*config)["platforms.webhook.enabled"], "true");
    EXPECT_TRUE(fs::exists(p.paths.runtime_webhook_subscriptions_path()));
    // Every logged call line is scanned: lines with "config set" are counted against a fixed
    // total, and no line may carry the webhook secret.
    std::size_t config_sets = 0;
    for (const auto& line : calls()) {
        if (line.find("config set") != std::string::npos) ++config_sets;
        EXPECT_EQ(line.find("whsec-123"), std::string::npos) << line;
    }
    EXPECT_EQ(config_sets, 10u + 19u);
}

// The report is written before the step fails, and the rollback then restores the runtime
// root as it was, which takes the report away again. The report itself
// is tested by calling the step body directly (validation_provider_test).
TEST_F(InstallSteps, FailedProviderStepRollsItsReportBack) {
    // The peer answers 401 to every request, so the provider step fails after reaching the
    // endpoint.
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"error":"nope"})", 401); });
    Provisioner p = provisioner();
    ProvisioningInput input = input_for(peer.base_url());
    // Stops before step 7 so that step alone runs through run_step_with_recovery.
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6});

    auto outcome = p.run_step_with_recovery(input, ProvisionerStepId::validate_configured_provider);
    ASSERT_FALSE(outcome.has_value());
    // The base has no /v1 here, so the URL in the message is the base followed by /models.
    EXPECT_EQ(outcome.error().message, "Ollama validation failed against " + peer.base_url() + "/models with HTTP 401");
    EXPECT_FALSE(fs::exists(p.paths.provider_validation_path));
    EXPECT_FALSE(completed_steps().contains("validate-configured-provider"));

    // Running the step body directly with the same path leaves the report in place, which shows
    // the absence above comes from the rollback.
    auto direct = run_provider_validation(p.paths.provider_validation_path, input.llm_provider, 1);
    ASSERT_FALSE(direct.has_value());
    EXPECT_TRUE(fs::exists(p.paths.provider_validation_path));
}

TEST_F(InstallSteps, FailedRuntimeConfigStepIsRolledBack) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"llama3"}]})"); });
    Provisioner p = provisioner();
    ProvisioningInput input = input_for(peer.base_url());
    // Stops before step 9 so that step alone runs through the recovery wrapper.
    run_steps(p, input, {0, 1, 2, 3, 4, 5, 6, 7, 8});

    // The variable names a runtime command to fail and its exit code, here the config set of
    // OLLAMA_API_KEY with 4, as the message checks below confirm.
    ScopedEnv fail("ZQ_SIM_FAIL", "velmar:config:set:OLLAMA_API_KEY=4");
    auto outcome = p.run_step_with_recovery(input, ProvisionerStepId::materialize_managed_runtime_config);
    ASSERT_FALSE(outcome.has_value());
    const std::string& message = outcome.error().message;
    EXPECT_TRUE(message.starts_with("Velmar managed env key 'OLLAMA_API_KEY' command failed: ")) << message;
    EXPECT_NE(message.find(" config set OLLAMA_API_KEY (exit code 4)"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(p.paths.runtime_data_dir / "config.json"));  // the snapshot had none
    // The webhook subscriptions file goes with the rollback too, and no checkpoint is recorded for
    // the step.
    EXPECT_FALSE(fs::exists(p.paths.runtime_webhook_subscriptions_path()));
    EXPECT_FALSE(completed_steps().contains("materialize-managed-runtime-config"));
}

}  // namespace
}  // namespace zq::provisioner::testing
