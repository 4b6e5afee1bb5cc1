/*
 * Checks how the troubleshooting record types serialize to JSON: key names and order, null for
 * unset optional fields, empty lists for unset vectors and the string forms of enum values.
 * Records are built directly and written with the compact or pretty writer, so no files are
 * involved. The export bundle test pins the whole pretty layout, with every collector's record
 * nested under a fixed key. The diagnostics response test checks the order of the same sections in
 * compact form.
 */
#include "zq-local-api/troubleshooting/troubleshooting_records.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zq::api {
namespace {

TEST(TroubleshootingRecords, ServiceDiagnosticsWritesNullNoteAndEmptyList) {
    // Fields are given by position in declaration order; an empty log list writes [] and an unset
    // note writes null.
    ServiceDiagnostics s{"nginx.service", "Nginx", "active", "enabled", true, {}, std::nullopt};
    EXPECT_EQ(json::write_compact(s),
              R"({"unit":"nginx.service","label":"Nginx","active_state":"active","enabled_state":"enabled",)"
              R"("restart_supported":true,"recent_logs":[],"note":null})");
}

// Enum values are written as lowercase hyphenated strings, so retry_required becomes
// "retry-required" and idle becomes "idle". Default flags write false and optional fields write
// null.
TEST(TroubleshootingRecords, DeviceSnapshotKeysAndStageString) {
    TroubleshootingDeviceSnapshot d;
    d.provisioning = common::ProvisioningStage::retry_required;
    // The braced values go to state, step, detail and updated time, matching the written key
    // order.
    d.install_progress = {InstallState::idle, "draft-saved", "Saved.", 7};
    EXPECT_EQ(json::write_compact(d),
              R"({"bootstrap_state_present":false,"local_hostname":null,"hardware_model":null,"supported":null,)"
              R"("provisioning":"retry-required","wifi_ssid_present":false,"wifi_hidden":null,"wifi_country":null,)"
              R"("wifi_ip_address":null,"wifi_last_error":null,"setup_complete":null,"staged_draft_present":false,)"
              R"("install_progress":{"state":"idle","step":"draft-saved","detail":"Saved.","updated_at_unix":7},)"
              R"("setup_token_required":false})");
}

// Text fields are written as JSON strings even when their content looks numeric, like "2".
TEST(TroubleshootingRecords, HealthSnapshotTextsStayText) {
    TroubleshootingRuntimeHealthSnapshot s;
    s.velmar_version = "2";
    s.provisioning = "connected";
    std::string out = json::write_compact(s);
    EXPECT_NE(out.find(R"("provisioning":"connected")"), std::string::npos);
    EXPECT_NE(out.find(R"("velmar_version":"2")"), std::string::npos);
}

// Only paths and notes are set, and everything else shows its default. The install checkpoints
// note is written exactly as set.
TEST(TroubleshootingRecords, ExportBundlePrettyForm) {
    TroubleshootingExportBundle b;
    b.generated_at_unix = 12;
    b.runtime_health.history_path = "/h.json";
    b.runtime_health.note = "Runtime health history has not been written yet.";
    b.install_checkpoints.note = "none";
    b.update_status.status_path = "/u.json";
    b.update_history.history_path = "/uh.json";
    b.cloud_bridge.state_path = "/c.json";
    b.cloud_bridge.outbox_path = "/o.json";
    b.device.install_progress = {InstallState::running, "s", "d", 3};
    const std::string expected = R"({
  "generated_at_unix": 12,
  "device": {
    "bootstrap_state_present": false,
    "local_hostname": null,
    "hardware_model": null,
    "supported": null,
    "provisioning": null,
    "wifi_ssid_present": false,
    "wifi_hidden": null,
    "wifi_country": null,
    "wifi_ip_address": null,
    "wifi_last_error": null,
    "setup_complete": null,
    "staged_draft_present": false,
    "install_progress": {
      "state": "running",
      "step": "s",
      "detail": "d",
      "updated_at_unix": 3
    },
    "setup_token_required": false
  },
  "services": [],
  "runtime_health": {
    "history_path": "/h.json",
    "history_present": false,
    "snapshot_count": 0,
    "latest": null,
    "recent": [],
    "note": "Runtime health history has not been written yet."
  },
  "install_checkpoints": {
    "checkpoints": [],
    "note": "none"
  },
  "update_status": {
    "status_path": "/u.json",
    "status_present": false,
    "latest": null,
    "note": null
  },
  "update_history": {
    "history_path": "/uh.json",
    "history_present": false,
    "entry_count": 0,
    "latest": null,
    "recent": [],
    "note": null
  },
  "cloud_bridge": {
    "state_path": "/c.json",
    "state_present": false,
    "device_id": null,
    "device_name": null,
    "claim_state": null,
    "registered_at_unix": null,
    "last_registration_attempt_unix": null,
    "last_telemetry_attempt_unix": null,
    "last_telemetry_accepted_unix": null,
    "last_error": null,
    "outbox_path": "/o.json",
    "outbox_present": false,
    "pending_entry_count": 0,
    "pending_kinds": [],
    "oldest_queued_at_unix": null,
    "newest_queued_at_unix": null,
    "retrying_entry_count": 0,
    "oldest_retry_not_before_unix": null,
    "newest_retry_not_before_unix": null,
    "notes": []
  }
})";
    // The pretty writer uses two-space indentation and ": " after keys. Comparing one whole string
    // means any change in key order, indentation or defaults fails here.
    EXPECT_EQ(json::write_pretty(b), expected);
}

TEST(TroubleshootingRecords, DiagnosticsResponseKeyOrder) {
    TroubleshootingDiagnosticsResponse r;
    r.generated_at_unix = 1;
    std::string out = json::write_compact(r);
    // The response begins with generated_at_unix, services and runtime_health, with no device
    // section between them as in the export bundle.
    EXPECT_EQ(out.find(R"({"generated_at_unix":1,"services":[],"runtime_health":{)"), 0u);
    std::size_t a = out.find(R"("install_checkpoints":{"checkpoints":[],"note":null})");
    std::size_t b = out.find(R"("update_status":)");
    std::size_t c = out.find(R"("update_history":)");
    std::size_t d = out.find(R"("cloud_bridge":)");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    // Compact output has no spaces at all here, since none of the strings that were set contains
    // one.
    EXPECT_EQ(out.find(' '), std::string::npos);
}

}  // namespace
}  // namespace zq::api
