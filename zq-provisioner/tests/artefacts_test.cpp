#include "zq-provisioner/artefacts.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;

std::vector<std::string> keys_of(const zq::json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

ProvisioningInput two_gateways() {
    ProvisioningInput in;
    in.device_name = "pi";
    in.gateways.push_back({"b", GatewayKind::discord, false, {{"channel_id", "9"}}, {{"bot_token", "d-secret"}}});
    in.gateways.push_back({"a", GatewayKind::webhook, true, {{"route_name", "r"}}, {{"secret", "w-secret"}}});
    return in;
}

TEST(InstallPlan, KeysAndValues) {
    auto plan = build_install_plan(two_gateways(), 99);
    auto v = zq::json::to_value(plan);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"version", "draft_fingerprint", "generated_at_unix", "device_name",
                                                    "timezone", "gateways", "llm_provider", "planned_steps"}));
    EXPECT_EQ(v["version"], 1);
    EXPECT_EQ(v["draft_fingerprint"], 99);
    EXPECT_EQ(v["device_name"], "pi");
    EXPECT_TRUE(v["timezone"].is_null());
    EXPECT_TRUE(v["llm_provider"].is_null());
    EXPECT_EQ(zq::json::dump_compact(v["gateways"]),
              R"([{"id":"b","kind":"discord","enabled":false,"settings":{"channel_id":"9"}},)"
              R"({"id":"a","kind":"webhook","enabled":true,"settings":{"route_name":"r"}}])");
    ASSERT_EQ(v["planned_steps"].size(), 11u);
    EXPECT_EQ(zq::json::dump_compact(v["planned_steps"][0]),
              R"({"id":"prepare-workspace","label":"Prepare workspace","detail":"Preparing the persisted Phase 3 )"
              R"(workspace for idempotent Velmar setup steps."})");
    EXPECT_EQ(v["planned_steps"][10]["id"], "activate-managed-gateway");

    ProvisioningInput with_provider;
    with_provider.llm_provider = LlmProviderInput{LlmProviderKind::open_ai_compatible, {{"base_url", "http://x"}}, {{"api_key", "k"}}};
    auto p2 = zq::json::to_value(build_install_plan(with_provider, 1));
    EXPECT_EQ(zq::json::dump_compact(p2["llm_provider"]),
              R"({"kind":"open-ai-compatible","settings":{"base_url":"http://x"}})");
    EXPECT_EQ(zq::json::dump_compact(p2["gateways"]), "[]");
}

TEST(ConfigPreview, KeysAndValues) {
    auto preview = zq::json::to_value(build_config_preview(two_gateways(), 5));
    EXPECT_EQ(keys_of(preview), (std::vector<std::string>{"version", "draft_fingerprint", "generated_at_unix", "runtime",
                                                          "gateways", "llm_provider"}));
    EXPECT_EQ(zq::json::dump_compact(preview["runtime"]), R"({"device_name":"pi"})");
    EXPECT_EQ(zq::json::dump_compact(preview["gateways"]),
              R"({"a":{"kind":"webhook","settings":{"route_name":"r"}},"b":{"kind":"discord","settings":{"channel_id":"9"}}})");
    EXPECT_TRUE(preview["llm_provider"].is_null());
    EXPECT_EQ(preview["draft_fingerprint"], 5);

    auto empty = zq::json::to_value(build_config_preview(ProvisioningInput{}, 5));
    EXPECT_EQ(zq::json::dump_compact(empty["runtime"]), "{}");

    // Two gateways with one id: the later wins.
    ProvisioningInput twice;
    twice.timezone = "UTC";
    twice.gateways.push_back({"x", GatewayKind::telegram, true, {{"chat_id", "1"}}, {}});
    twice.gateways.push_back({"x", GatewayKind::email, true, {{"smtp_host", "h"}}, {}});
    auto t = zq::json::to_value(build_config_preview(twice, 5));
    EXPECT_EQ(zq::json::dump_compact(t["gateways"]), R"({"x":{"kind":"email","settings":{"smtp_host":"h"}}})");
    EXPECT_EQ(zq::json::dump_compact(t["runtime"]), R"({"timezone":"UTC"})");
}

TEST(InstallContext, PathsOfTheLayout) {
    ProvisionerPaths paths("/srv/setup/phase3");
    auto v = zq::json::to_value(VelmarRuntimeInstallContext::from_paths(paths, 3));
    EXPECT_EQ(zq::json::dump_pretty(v).rfind("{\n  \"version\": 1,\n  \"draft_fingerprint\": 3,\n", 0), 0u);
    EXPECT_EQ(keys_of(v),
              (std::vector<std::string>{"version", "draft_fingerprint", "generated_at_unix", "runtime_root_dir",
                                        "generated_config_path", "phase3_plan_path", "phase3_secret_bundle_path",
                                        "phase3_secret_key_path", "phase3_config_preview_path", "install_receipt_path",
                                        "install_verification_path", "provider_validation_path",
                                        "gateway_validation_path"}));
    EXPECT_EQ(v["runtime_root_dir"], "/srv/setup/runtime/velmar");
    EXPECT_EQ(v["phase3_secret_key_path"], "/srv/setup/phase3/install-secrets.key");
    EXPECT_EQ(v["gateway_validation_path"], "/srv/setup/runtime/velmar/config/gateway-validation.json");
}

TEST(InstallReceipt, FromCommand) {
    auto spec = CommandSpec::shell("configured installer command", "true");
    CommandResult result{"exit code 0", "", "", true};
    auto v = zq::json::to_value(VelmarInstallReceipt::from_command(8, spec, result, "install"));
    EXPECT_EQ(zq::json::dump_compact(v).substr(zq::json::dump_compact(v).find("\"phase\"")),
              R"("phase":"install","command_source":"configured installer command","command":"true",)"
              R"("success":true,"status":"exit code 0","stdout_excerpt":"","stderr_excerpt":""})");
    EXPECT_EQ(keys_of(v)[2], "executed_at_unix");
    EXPECT_EQ(v["draft_fingerprint"], 8);
}

TEST(ArtefactWriters, PlanAndPreviewFiles) {
    TempDir dir;
    Provisioner p(ProvisionerPaths(dir / "fresh" / "phase3"), ProvisionerConfig{});
    ASSERT_TRUE(p.write_install_plan(p.paths.install_plan_path, build_install_plan(two_gateways(), 1)));
    EXPECT_EQ(mode_of(p.paths.phase3_root), 0750u);
    EXPECT_EQ(mode_of(p.paths.install_plan_path), 0640u);
    ASSERT_TRUE(p.write_config_preview(p.paths.config_preview_path, build_config_preview(two_gateways(), 1)));
    for (const auto& f : {p.paths.install_plan_path, p.paths.config_preview_path}) {
        std::string text = read_file(f);
        EXPECT_EQ(text.find("d-secret"), std::string::npos) << f;
        EXPECT_EQ(text.find("w-secret"), std::string::npos) << f;
        EXPECT_NE(text.back(), '\n');
    }
}

}  // namespace
}  // namespace zq::provisioner
