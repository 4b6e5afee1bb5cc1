/*
 * Tests the troubleshooting export: the filename built from the host name, the device snapshot
 * built from the device status, and the full JSON file served by the export route. The fixture
 * points a service at a temporary directory and replaces systemctl and journalctl with fake
 * scripts, so each test controls the state file, host name and journal text. Several cases check
 * that identifying values and staged secrets never reach the file, in plain or partial form.
 */
#include "zq-local-api/troubleshooting/export.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/secret_leaks.hpp"
#include "tests/support/staged_secret_lines.hpp"
#include "tests/support/test_files.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"
#include "zq-local-api/setup/setup_routes.hpp"
#include "zq-local-api/tests/command_support.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using command_test::Fakes;
using command_test::run_async;
using zq::testing::TempDir;
using zq::testing::write_file;

// Empty secret set, so any redaction seen with it comes from the snapshot's own rules, not from
// matching staged values.
const common::SecretSet nothing_staged;

// Every byte outside the kept set becomes one "-". A multi-byte UTF-8 character also becomes a
// single "-", and a "-" already in the host stays. For example, "a/../b\"c" maps its two slashes,
// two dots and quote to five dashes.
TEST(ExportFilename, HostCleanedCharacterByCharacter) {
    struct Row {
        std::optional<std::string> host;
        std::string name;
    };
    // A missing host falls back to "tavohub", but an empty host gives an empty prefix, so the name
    // starts with "-diagnostics".
    const std::vector<Row> rows = {
        {std::nullopt, "tavohub-diagnostics-42.json"},
        {"", "-diagnostics-42.json"},
        {"TavoHub01", "TavoHub01-diagnostics-42.json"},
        {"my.host name_x", "my-host-name-x-diagnostics-42.json"},
        {"a..b", "a--b-diagnostics-42.json"},
        {"pi-\xc3\x84" "b", "pi--b-diagnostics-42.json"},          // Ä: two bytes, one "-"
        {"\xe2\x82\xac" "x\xf0\x9f\x98\x80", "-x--diagnostics-42.json"},  // € and an emoji
        {"a/../b\"c", "a----b-c-diagnostics-42.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string_view> host;
        if (row.host) host = *row.host;
        EXPECT_EQ(troubleshooting_export_filename(host, 42), row.name);
    }
    // A zero timestamp is still written as "0".
    EXPECT_EQ(troubleshooting_export_filename("h", 0), "h-diagnostics-0.json");
}

// Fills every field a snapshot reads, using values that must not reach the export (SSID, serial,
// MAC, device host name) next to ones that should.
common::BootstrapState sample_state() {
    common::BootstrapState s;
    s.version = 1;
    s.device = {"device-host", "Raspberry Pi 5", "SERIAL-123", "aa:bb:cc:dd:ee:ff", true};
    s.provisioning = common::ProvisioningStage::connected;
    s.wifi = {"HomeNet", false, "DE", "192.168.1.20", "wrong PSK for network"};
    s.setup_complete = true;
    return s;
}

// Without bootstrap state, every state-derived field is null and wifi_ssid_present is false. The
// hostname, draft flag, install progress and token flag come straight from the status.
TEST(ExportDevice, SnapshotFromTheDeviceStatus) {
    DeviceStatusResponse status;
    status.local_hostname = "pi";
    status.staged_draft_present = true;
    status.install_progress = {InstallState::completed, "phase-3-managed-gateway-active", "Done.", 9};
    status.setup_token_required = true;
    TroubleshootingDeviceSnapshot none = build_troubleshooting_device_snapshot(status, nothing_staged);
    EXPECT_EQ(json::write_compact(none),
              R"({"bootstrap_state_present":false,"local_hostname":"pi","hardware_model":null,"supported":null,)"
              R"("provisioning":null,"wifi_ssid_present":false,"wifi_hidden":null,"wifi_country":null,)"
              R"("wifi_ip_address":null,"wifi_last_error":null,"setup_complete":null,"staged_draft_present":true,)"
              R"("install_progress":{"state":"completed","step":"phase-3-managed-gateway-active","detail":"Done.",)"
              R"("updated_at_unix":9},"setup_token_required":true})");

    // Only the prefix before the status-derived fields is compared, so the check covers just the
    // state-derived part.
    status.bootstrap_state = sample_state();
    const DeviceStatusResponse before = status;
    std::string full = json::write_compact(build_troubleshooting_device_snapshot(status, nothing_staged));
    // The Wi-Fi error is redacted even though the secret set is empty.
    EXPECT_EQ(full.substr(0, full.find(R"(,"staged_draft_present")")),
              R"({"bootstrap_state_present":true,"local_hostname":"pi","hardware_model":"Raspberry Pi 5",)"
              R"("supported":true,"provisioning":"connected","wifi_ssid_present":true,"wifi_hidden":false,)"
              R"("wifi_country":"DE","wifi_ip_address":"192.168.1.20","wifi_last_error":"<redacted>",)"
              R"("setup_complete":true)");
    for (const char* hidden : {"HomeNet", "SERIAL-123", "aa:bb:cc", "device-host"})
        EXPECT_EQ(full.find(hidden), std::string::npos) << hidden;
    // Building the snapshot must leave the status it reads unchanged.
    EXPECT_EQ(json::write_compact(status), json::write_compact(before));

    // A hidden network with no SSID reports false for wifi_ssid_present, while a plain error text
    // passes through untouched.
    status.bootstrap_state->wifi = {std::nullopt, true, std::nullopt, std::nullopt, "timed out"};
    auto odd = build_troubleshooting_device_snapshot(status, nothing_staged);
    EXPECT_FALSE(odd.wifi_ssid_present);
    EXPECT_EQ(odd.wifi_hidden, true);
    EXPECT_EQ(odd.wifi_last_error, "timed out");
}

// The second case expects redaction even though its text does not contain the staged value; only
// the plain timeout text survives.
TEST(ExportDevice, WifiErrorHoldingAStagedSecretIsRedacted) {
    common::SecretSet staged;
    staged.add(zq::testing::StagedSecretLines::smtp_value);
    DeviceStatusResponse status;
    status.bootstrap_state = sample_state();
    const std::pair<std::string, std::string> cases[] = {
        {std::string("association failed: ") + zq::testing::StagedSecretLines::smtp_value, "<redacted>"},
        {"association failed: enEgUHcvNCs3eDk6YyE=", "<redacted>"},
        {"association timed out", "association timed out"},
    };
    for (const auto& [error, shown] : cases) {
        status.bootstrap_state->wifi.last_error = error;
        EXPECT_EQ(build_troubleshooting_device_snapshot(status, staged).wifi_last_error, shown) << error;
    }
}

// Fake programs live under tmp/bin. The journalctl fake prints a token line, so each service's log
// must come back redacted.
class Export : public ::testing::Test {
protected:
    TempDir tmp;
    Fakes fakes{tmp / "bin"};
    RecoveryConfig config = [&] {
        RecoveryConfig c;
        c.runtime_health_history_path = tmp / "runtime/health-history.json";
        c.update_status_path = tmp / "runtime/update-status.json";
        c.systemctl_program = fakes.add("systemctl", "echo active");
        c.journalctl_program = fakes.add("journalctl", "echo 'token=abc'");
        c.hostname_path = tmp / "hostname";
        return c;
    }();
    // The recovery config is applied once at construction; tests that change config later must
    // apply it again.
    LocalApiService service = LocalApiService(tmp / "state.json", tmp / "setup/staged-config.json",
                                              tmp / "setup/staged-secrets.json", tmp / "setup/install-progress.json",
                                              std::nullopt)
                                  .with_recovery_config(config);
};

// With no state and no hostname file, the filename uses the default prefix and carries the same
// timestamp as the body.
TEST_F(Export, FileWithoutStateOrHostName) {
    Reply r = run_async(get_troubleshooting_export(service));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("content-type"), "application/json");
    auto parsed = json::Value::parse(r->body);
    const std::uint64_t at = parsed["generated_at_unix"].get<std::uint64_t>();
    EXPECT_EQ(r->header("content-disposition"),
              "attachment; filename=\"tavohub-diagnostics-" + std::to_string(at) + ".json\"");
    EXPECT_EQ(r->body.front(), '{');
    EXPECT_EQ(r->body.back(), '}');
    // The body is pretty-printed with a two-space indent and starts with the timestamp key.
    EXPECT_EQ(r->body.rfind("{\n  \"generated_at_unix\": ", 0), 0u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    // Top-level keys must appear in exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_at_unix", "device", "services", "runtime_health",
                                              "install_checkpoints", "update_status", "update_history",
                                              "cloud_bridge"}));
    EXPECT_EQ(parsed["device"]["bootstrap_state_present"], false);
    EXPECT_TRUE(parsed["device"]["local_hostname"].is_null());
    EXPECT_TRUE(parsed["device"]["provisioning"].is_null());
    EXPECT_EQ(parsed["device"]["wifi_ssid_present"], false);
    EXPECT_EQ(parsed["services"].size(), 6u);
    EXPECT_EQ(parsed["services"][0]["recent_logs"][0], "<redacted>");
    // An empty list is written inline as "[]".
    EXPECT_NE(r->body.find("\n    \"recent\": [],\n"), std::string::npos);
    // The body must match a re-dump of its own parse, so the output is in canonical pretty form.
    EXPECT_EQ(r->body, json::dump_pretty(parsed));
}

TEST_F(Export, HostNameAndStateGoIntoTheFile) {
    // Surrounding whitespace is trimmed. The snapshot keeps "Tavo_Hub.local" as read, while the
    // filename maps "_" and "." to "-".
    write_file(tmp / "hostname", "  Tavo_Hub.local \n");
    write_file(tmp / "state.json", json::write_pretty(sample_state()));
    Reply r = run_async(get_troubleshooting_export(service));
    ASSERT_TRUE(r) << r.error().message;
    auto parsed = json::Value::parse(r->body);
    EXPECT_EQ(r->header("content-disposition"),
              "attachment; filename=\"Tavo-Hub-local-diagnostics-" +
                  std::to_string(parsed["generated_at_unix"].get<std::uint64_t>()) + ".json\"");
    EXPECT_EQ(parsed["device"]["local_hostname"], "Tavo_Hub.local");
    EXPECT_EQ(parsed["device"]["provisioning"], "connected");
    EXPECT_EQ(parsed["device"]["wifi_last_error"], "<redacted>");
    EXPECT_EQ(parsed["device"]["setup_complete"], true);
}

// The file that goes to support: no form of a staged secret anywhere in it.
TEST_F(Export, StagedSecretsLeaveTheFileInNoForm) {
    using zq::testing::StagedSecretLines;
    // Secrets are staged both in the draft and in the secrets file, which is written with mode
    // 0600.
    write_file(tmp / "setup/staged-config.json", StagedSecretLines::draft_file());
    write_file(tmp / "setup/staged-secrets.json", StagedSecretLines::secrets_file(), 0600);
    std::string journal;
    for (const auto& line : StagedSecretLines::secret_lines()) journal += line.text + "\n";
    for (const auto& line : StagedSecretLines::control_lines()) journal += line + "\n";
    write_file(tmp / "journal.txt", journal);
    // The journal now replays every secret line followed by the control lines. Because config
    // changed after the fixture built the service, it is re-applied at the call below.
    config.journalctl_program = fakes.add("journalctl", "cat '" + (tmp / "journal.txt").string() + "'");
    common::BootstrapState state = sample_state();
    // Secrets are also planted in the Wi-Fi error and the cloud bridge error, so every free-text
    // source in the export is covered.
    state.wifi.last_error = std::string("EAP failure for ") + StagedSecretLines::bot_value;
    write_file(tmp / "state.json", json::write_pretty(state));
    write_file(tmp / "runtime/cloud-bridge-state.json",
               R"({"last_error":"claim refused: Bearer )" + std::string(StagedSecretLines::provider_value) + "\"}");

    Reply r = run_async(get_troubleshooting_export(service.with_recovery_config(config)));
    ASSERT_TRUE(r) << r.error().message;
    auto parsed = json::Value::parse(r->body);
    EXPECT_EQ(parsed["device"]["wifi_last_error"], "<redacted>");
    EXPECT_EQ(parsed["cloud_bridge"]["last_error"], "<redacted>");
    for (const auto& row : parsed["services"]) {
        std::vector<std::string> logs = row["recent_logs"].get<std::vector<std::string>>();
        // Every unit gets the whole journal: one entry per secret line plus the two control lines,
        // which must survive unchanged at the end.
        ASSERT_EQ(logs.size(), StagedSecretLines::secret_lines().size() + 2) << row["unit"];
        EXPECT_EQ(std::vector<std::string>(logs.end() - 2, logs.end()), StagedSecretLines::control_lines());
        for (std::size_t i = 0; i + 2 < logs.size(); ++i) EXPECT_EQ(logs[i], "<redacted>");
    }
    // The text after ": " on each secret line must not appear anywhere in the body, not only in
    // the logs.
    for (const auto& line : StagedSecretLines::secret_lines())
        EXPECT_EQ(r->body.find(line.text.substr(line.text.find(": ") + 2)), std::string::npos) << line.form;
    // No fragment of any staged value may leak, as judged by leaks_part_of.
    for (const auto& value : StagedSecretLines::values())
        EXPECT_FALSE(zq::testing::leaks_part_of(r->body, value)) << value;
}

TEST_F(Export, UnreadableStateFailsTheExportButNotTheDiagnostics) {
    // A malformed state file makes the device status fail.
    write_file(tmp / "state.json", "{not json");
    auto status = build_device_status_response(service);
    ASSERT_FALSE(status);
    Reply r = run_async(get_troubleshooting_export(service));
    ASSERT_FALSE(r);
    // The export returns the very same error. No fake program was called, so the state is read
    // before any service command runs.
    EXPECT_EQ(r.error(), status.error());
    EXPECT_TRUE(fakes.calls().empty());  // nothing else ran
    // Diagnostics still answers 200 from the same broken state.
    Reply diagnostics = run_async(get_troubleshooting_diagnostics(service));
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->status, 200u);
}

}  // namespace
}  // namespace zq::api
