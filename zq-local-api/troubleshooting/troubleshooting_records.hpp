/*
 * Plain structs that the troubleshooting readers fill and that the diagnostics reply and the
 * export file serialise. Each struct's json_fields tuple binds a JSON key string to every member:
 * a member held in std::optional is listed with json::optional, and every other member with
 * json::required, and new members keep that pairing. The reply and the export bundle hold the same
 * sections, one per source, each with its file path, a present flag, summarised snapshots or
 * entries and a note, so a section added to one belongs in the other.
 */
#pragma once
// The troubleshooting report: the diagnostics answer and the export file. Only ever
// written, never read back. Every key is written every time, in declaration order: an
// absent value as null, an empty list as [].

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zq-common/device_state.hpp"
#include "zq-common/json.hpp"
#include "zq-local-api/install/checkpoints.hpp"
#include "zq-local-api/state/install_progress.hpp"

namespace zq::api {

// One watched systemd unit.
struct ServiceDiagnostics {
    std::string unit;
    std::string label;
    // Plain strings, not an enum, so no fixed set of state values is imposed here.
    std::string active_state;
    std::string enabled_state;
    // Defaults to false, so a row left unset reports restart as not offered.
    bool restart_supported = false;
    std::vector<std::string> recent_logs;
    // The only member of this struct that may be written as null.
    std::optional<std::string> note;

    // Matches the struct's own name, as json_name does in every struct here.
    static constexpr std::string_view json_name = "ServiceDiagnostics";
    static constexpr auto json_fields() {
        // Key strings are spelled apart from the member names, so renaming a member leaves its
        // JSON key, and so the report's format, unchanged.
        return std::tuple{json::required("unit", &ServiceDiagnostics::unit),
                          json::required("label", &ServiceDiagnostics::label),
                          json::required("active_state", &ServiceDiagnostics::active_state),
                          json::required("enabled_state", &ServiceDiagnostics::enabled_state),
                          json::required("restart_supported", &ServiceDiagnostics::restart_supported),
                          json::required("recent_logs", &ServiceDiagnostics::recent_logs),
                          json::optional("note", &ServiceDiagnostics::note)};
    }
};

// One service entry of a health snapshot.
struct TroubleshootingRuntimeServiceHealth {
    std::string unit;
    std::string label;
    // The key "required" belongs to the health file's service entry and is unrelated to
    // json::required.
    bool required = false;
    std::string active_state;
    std::string enabled_state;
    // Both flags default to false, so an entry built without them reads as not required and not
    // ok.
    bool ok = false;
    // Not optional: with nothing set it is written as an empty string, not null.
    std::string detail;

    static constexpr std::string_view json_name = "TroubleshootingRuntimeServiceHealth";
    static constexpr auto json_fields() {
        return std::tuple{json::required("unit", &TroubleshootingRuntimeServiceHealth::unit),
                          json::required("label", &TroubleshootingRuntimeServiceHealth::label),
                          json::required("required", &TroubleshootingRuntimeServiceHealth::required),
                          json::required("active_state", &TroubleshootingRuntimeServiceHealth::active_state),
                          json::required("enabled_state", &TroubleshootingRuntimeServiceHealth::enabled_state),
                          json::required("ok", &TroubleshootingRuntimeServiceHealth::ok),
                          json::required("detail", &TroubleshootingRuntimeServiceHealth::detail)};
    }
};

// One health snapshot, summarised. `provisioning` is the health file's own text.
struct TroubleshootingRuntimeHealthSnapshot {
    // Nearly every scalar is std::optional because the reader takes each known key and drops a
    // value of the wrong type, so a key missing or mistyped in the health file is written as null
    // instead of an invented default.
    std::optional<std::uint64_t> generated_at_unix;
    std::optional<std::string> overall;
    std::optional<bool> bootstrap_state_present;
    std::optional<bool> setup_complete;
    // Kept as text, unlike the device section's ProvisioningStage, so no enum limits what it can
    // hold.
    std::optional<std::string> provisioning;
    std::optional<std::string> network_default_route_interface;
    std::optional<std::string> network_link_state;
    std::optional<std::string> network_probe_target;
    // Three-state: null means the snapshot did not say, which is distinct from false; the other
    // optional<bool> flags follow the same rule.
    std::optional<bool> network_reachable;
    std::optional<std::string> network_detail;
    // Lists are not optional: when no value is taken the vector stays empty, so the report never
    // holds null for a list.
    std::vector<std::string> network_warnings;
    std::optional<bool> phase3_state_present;
    std::optional<std::string> velmar_version;
    std::optional<bool> install_success;
    std::optional<bool> verification_success;
    std::optional<std::string> provider_kind;
    std::optional<bool> provider_validation_success;
    std::optional<bool> gateway_validation_success;
    std::vector<std::string> runtime_artifact_warnings;
    // Each service row is written with all seven keys of TroubleshootingRuntimeServiceHealth.
    std::vector<TroubleshootingRuntimeServiceHealth> services;
    std::vector<std::string> resource_warnings;
    std::vector<std::string> remediation_hints;

    static constexpr std::string_view json_name = "TroubleshootingRuntimeHealthSnapshot";
    static constexpr auto json_fields() {
        // The network keys stay together in this order; network_warnings is the one required list
        // inside that group.
        return std::tuple{json::optional("generated_at_unix", &TroubleshootingRuntimeHealthSnapshot::generated_at_unix),
                          json::optional("overall", &TroubleshootingRuntimeHealthSnapshot::overall),
                          json::optional("bootstrap_state_present", &TroubleshootingRuntimeHealthSnapshot::bootstrap_state_present),
                          json::optional("setup_complete", &TroubleshootingRuntimeHealthSnapshot::setup_complete),
                          json::optional("provisioning", &TroubleshootingRuntimeHealthSnapshot::provisioning),
                          json::optional("network_default_route_interface", &TroubleshootingRuntimeHealthSnapshot::network_default_route_interface),
                          json::optional("network_link_state", &TroubleshootingRuntimeHealthSnapshot::network_link_state),
                          json::optional("network_probe_target", &TroubleshootingRuntimeHealthSnapshot::network_probe_target),
                          json::optional("network_reachable", &TroubleshootingRuntimeHealthSnapshot::network_reachable),
                          json::optional("network_detail", &TroubleshootingRuntimeHealthSnapshot::network_detail),
                          json::required("network_warnings", &TroubleshootingRuntimeHealthSnapshot::network_warnings),
                          json::optional("phase3_state_present", &TroubleshootingRuntimeHealthSnapshot::phase3_state_present),
                          json::optional("velmar_version", &TroubleshootingRuntimeHealthSnapshot::velmar_version),
                          json::optional("install_success", &TroubleshootingRuntimeHealthSnapshot::install_success),
                          json::optional("verification_success", &TroubleshootingRuntimeHealthSnapshot::verification_success),
                          json::optional("provider_kind", &TroubleshootingRuntimeHealthSnapshot::provider_kind),
                          json::optional("provider_validation_success", &TroubleshootingRuntimeHealthSnapshot::provider_validation_success),
                          json::optional("gateway_validation_success", &TroubleshootingRuntimeHealthSnapshot::gateway_validation_success),
                          json::required("runtime_artifact_warnings", &TroubleshootingRuntimeHealthSnapshot::runtime_artifact_warnings),
                          json::required("services", &TroubleshootingRuntimeHealthSnapshot::services),
                          json::required("resource_warnings", &TroubleshootingRuntimeHealthSnapshot::resource_warnings),
                          json::required("remediation_hints", &TroubleshootingRuntimeHealthSnapshot::remediation_hints)};
    }
};

struct TroubleshootingRuntimeHealth {
    // Written even when the file is absent, so the report shows where it looked.
    std::string history_path;
    // False when the file is absent; per history_readers.hpp an unreadable or malformed file still
    // gives a report, with note saying why instead of an error.
    bool history_present = false;
    // Not optional: stays 0 unless the reader sets it, so a missing file reads as zero snapshots.
    std::uint64_t snapshot_count = 0;
    // Null when unset; otherwise the same summary shape as each element of recent.
    std::optional<TroubleshootingRuntimeHealthSnapshot> latest;
    // Each element is built by runtime_health_snapshot_summary, which accepts any JSON value, so
    // one odd element does not stop the others.
    std::vector<TroubleshootingRuntimeHealthSnapshot> recent;
    std::optional<std::string> note;

    static constexpr std::string_view json_name = "TroubleshootingRuntimeHealth";
    static constexpr auto json_fields() {
        return std::tuple{json::required("history_path", &TroubleshootingRuntimeHealth::history_path),
                          json::required("history_present", &TroubleshootingRuntimeHealth::history_present),
                          json::required("snapshot_count", &TroubleshootingRuntimeHealth::snapshot_count),
                          json::optional("latest", &TroubleshootingRuntimeHealth::latest),
                          json::required("recent", &TroubleshootingRuntimeHealth::recent),
                          json::optional("note", &TroubleshootingRuntimeHealth::note)};
    }
};

struct TroubleshootingUpdateComponent {
    // Required: a component with no name taken is written as an empty string.
    std::string component;
    // Versions are optional, so an unknown version is null rather than an empty string.
    std::optional<std::string> current_version;
    std::optional<std::string> latest_version;
    // Defaults to false, so a component built without it reports no update available.
    bool available = false;
    std::optional<std::string> integrity;

    static constexpr std::string_view json_name = "TroubleshootingUpdateComponent";
    static constexpr auto json_fields() {
        // component is the one required text key; the version and integrity keys may be null.
        return std::tuple{json::required("component", &TroubleshootingUpdateComponent::component),
                          json::optional("current_version", &TroubleshootingUpdateComponent::current_version),
                          json::optional("latest_version", &TroubleshootingUpdateComponent::latest_version),
                          json::required("available", &TroubleshootingUpdateComponent::available),
                          json::optional("integrity", &TroubleshootingUpdateComponent::integrity)};
    }
};

struct TroubleshootingUpdateStatusSnapshot {
    // Null when the status file gives no usable check time, distinct from a time of 0.
    std::optional<std::uint64_t> checked_at_unix;
    std::optional<std::string> status;
    std::optional<std::string> summary;
    std::optional<std::string> manifest_source;
    // Not optional, unlike its neighbours: left unset it is written as 0, not null.
    std::uint64_t available_update_count = 0;
    // Each element comes from update_component_summary, which accepts any JSON value.
    std::vector<TroubleshootingUpdateComponent> components;
    std::vector<std::string> warnings;
    // A note on this snapshot, separate from the enclosing TroubleshootingUpdateStatus's note;
    // both may be written.
    std::optional<std::string> note;

    static constexpr std::string_view json_name = "TroubleshootingUpdateStatusSnapshot";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("checked_at_unix", &TroubleshootingUpdateStatusSnapshot::checked_at_unix),
                          json::optional("status", &TroubleshootingUpdateStatusSnapshot::status),
                          json::optional("summary", &TroubleshootingUpdateStatusSnapshot::summary),
                          json::optional("manifest_source", &TroubleshootingUpdateStatusSnapshot::manifest_source),
                          json::required("available_update_count", &TroubleshootingUpdateStatusSnapshot::available_update_count),
                          json::required("components", &TroubleshootingUpdateStatusSnapshot::components),
                          json::required("warnings", &TroubleshootingUpdateStatusSnapshot::warnings),
                          json::optional("note", &TroubleshootingUpdateStatusSnapshot::note)};
    }
};

// No list of recent values: the status file holds one.
struct TroubleshootingUpdateStatus {
    // The path passed to collect_update_status; runtime_files_dir takes its parent as the
    // directory of the other files, falling back to a fixed directory when it has no parent.
    std::string status_path;
    // Read with note: an absent, unreadable or malformed status file is reported through this flag
    // and note, not as an error.
    bool status_present = false;
    // At most one snapshot, null when unset.
    std::optional<TroubleshootingUpdateStatusSnapshot> latest;
    std::optional<std::string> note;

    static constexpr std::string_view json_name = "TroubleshootingUpdateStatus";
    static constexpr auto json_fields() {
        return std::tuple{json::required("status_path", &TroubleshootingUpdateStatus::status_path),
                          json::required("status_present", &TroubleshootingUpdateStatus::status_present),
                          json::optional("latest", &TroubleshootingUpdateStatus::latest),
                          json::optional("note", &TroubleshootingUpdateStatus::note)};
    }
};

struct TroubleshootingUpdateHistoryEntry {
    // Built by update_history_entry_summary from one element, which may be any JSON value; a
    // mistyped field stays null.
    std::optional<std::uint64_t> recorded_at_unix;
    std::optional<std::string> action;
    std::optional<std::string> state;
    std::optional<std::string> summary;
    std::optional<std::string> manifest_source;
    // The trust fields are texts from the file and, like every text from the files, become
    // "<redacted>" when they hold a staged secret.
    std::optional<std::string> manifest_trust;
    std::optional<std::string> signing_key_id;
    std::optional<std::string> trust_summary;
    // Written as 0 when left unset, as in the status snapshot.
    std::uint64_t available_update_count = 0;
    // The three component lists are separate vectors with no link enforced between them here; each
    // is written as its own key.
    std::vector<std::string> target_components;
    std::vector<std::string> applied_components;
    std::vector<std::string> unsupported_components;
    std::vector<std::string> warnings;
    // Null when the entry does not say, so it is distinct from a recorded false.
    std::optional<bool> rollback_performed;
    std::optional<std::string> note;

    static constexpr std::string_view json_name = "TroubleshootingUpdateHistoryEntry";
    static constexpr auto json_fields() {
        // Ordered as the members are: optional texts first, then the count and the lists, then
        // rollback and note.
        return std::tuple{json::optional("recorded_at_unix", &TroubleshootingUpdateHistoryEntry::recorded_at_unix),
                          json::optional("action", &TroubleshootingUpdateHistoryEntry::action),
                          json::optional("state", &TroubleshootingUpdateHistoryEntry::state),
                          json::optional("summary", &TroubleshootingUpdateHistoryEntry::summary),
                          json::optional("manifest_source", &TroubleshootingUpdateHistoryEntry::manifest_source),
                          json::optional("manifest_trust", &TroubleshootingUpdateHistoryEntry::manifest_trust),
                          json::optional("signing_key_id", &TroubleshootingUpdateHistoryEntry::signing_key_id),
                          json::optional("trust_summary", &TroubleshootingUpdateHistoryEntry::trust_summary),
                          json::required("available_update_count", &TroubleshootingUpdateHistoryEntry::available_update_count),
                          json::required("target_components", &TroubleshootingUpdateHistoryEntry::target_components),
                          json::required("applied_components", &TroubleshootingUpdateHistoryEntry::applied_components),
                          json::required("unsupported_components", &TroubleshootingUpdateHistoryEntry::unsupported_components),
                          json::required("warnings", &TroubleshootingUpdateHistoryEntry::warnings),
                          json::optional("rollback_performed", &TroubleshootingUpdateHistoryEntry::rollback_performed),
                          json::optional("note", &TroubleshootingUpdateHistoryEntry::note)};
    }
};

struct TroubleshootingUpdateHistory {
    // Found through the update-status path passed to collect_update_history, in the directory that
    // runtime_files_dir derives from it.
    std::string history_path;
    bool history_present = false;
    // Not optional: stays 0 unless set, so an absent file reads as no entries.
    std::uint64_t entry_count = 0;
    // Null when unset; same shape as each element of recent.
    std::optional<TroubleshootingUpdateHistoryEntry> latest;
    std::vector<TroubleshootingUpdateHistoryEntry> recent;
    std::optional<std::string> note;

    static constexpr std::string_view json_name = "TroubleshootingUpdateHistory";
    static constexpr auto json_fields() {
        return std::tuple{json::required("history_path", &TroubleshootingUpdateHistory::history_path),
                          json::required("history_present", &TroubleshootingUpdateHistory::history_present),
                          json::required("entry_count", &TroubleshootingUpdateHistory::entry_count),
                          json::optional("latest", &TroubleshootingUpdateHistory::latest),
                          json::required("recent", &TroubleshootingUpdateHistory::recent),
                          json::optional("note", &TroubleshootingUpdateHistory::note)};
    }
};

// The cloud bridge's state file and its outbox, summarised.
struct TroubleshootingCloudBridge {
    // Both paths come from the update-status path given to collect_cloud_bridge, through the
    // directory runtime_files_dir derives.
    std::string state_path;
    // The state file and the outbox each have their own present flag, so either can be reported
    // without the other.
    bool state_present = false;
    // Device fields are null when the state file gives no value of the right type.
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> claim_state;
    // Times are optional, so a missing one is null rather than 0.
    std::optional<std::uint64_t> registered_at_unix;
    std::optional<std::uint64_t> last_registration_attempt_unix;
    std::optional<std::uint64_t> last_telemetry_attempt_unix;
    std::optional<std::uint64_t> last_telemetry_accepted_unix;
    // Besides the staged-value check every text gets, this one is also hidden when it holds a
    // secret-like word.
    std::optional<std::string> last_error;
    std::string outbox_path;
    bool outbox_present = false;
    // Not optional: stays 0 unless set, so an absent outbox reads as no pending entries.
    std::uint64_t pending_entry_count = 0;
    std::vector<std::string> pending_kinds;
    std::optional<std::uint64_t> oldest_queued_at_unix;
    std::optional<std::uint64_t> newest_queued_at_unix;
    // The retry fields depend on the now_unix passed to collect_cloud_bridge: a retry time counts
    // as still ahead only when strictly later, so with now 1000 a time of 1000 is past and 1001 is
    // ahead.
    std::uint64_t retrying_entry_count = 0;
    // The oldest and newest retry times are null when unset, distinct from a time of 0.
    std::optional<std::uint64_t> oldest_retry_not_before_unix;
    std::optional<std::uint64_t> newest_retry_not_before_unix;
    // A list rather than one note, since the section reads two files.
    std::vector<std::string> notes;

    static constexpr std::string_view json_name = "TroubleshootingCloudBridge";
    static constexpr auto json_fields() {
        return std::tuple{json::required("state_path", &TroubleshootingCloudBridge::state_path),
                          json::required("state_present", &TroubleshootingCloudBridge::state_present),
                          json::optional("device_id", &TroubleshootingCloudBridge::device_id),
                          json::optional("device_name", &TroubleshootingCloudBridge::device_name),
                          json::optional("claim_state", &TroubleshootingCloudBridge::claim_state),
                          json::optional("registered_at_unix", &TroubleshootingCloudBridge::registered_at_unix),
                          json::optional("last_registration_attempt_unix", &TroubleshootingCloudBridge::last_registration_attempt_unix),
                          json::optional("last_telemetry_attempt_unix", &TroubleshootingCloudBridge::last_telemetry_attempt_unix),
                          json::optional("last_telemetry_accepted_unix", &TroubleshootingCloudBridge::last_telemetry_accepted_unix),
                          json::optional("last_error", &TroubleshootingCloudBridge::last_error),
                          json::required("outbox_path", &TroubleshootingCloudBridge::outbox_path),
                          json::required("outbox_present", &TroubleshootingCloudBridge::outbox_present),
                          json::required("pending_entry_count", &TroubleshootingCloudBridge::pending_entry_count),
                          json::required("pending_kinds", &TroubleshootingCloudBridge::pending_kinds),
                          json::optional("oldest_queued_at_unix", &TroubleshootingCloudBridge::oldest_queued_at_unix),
                          json::optional("newest_queued_at_unix", &TroubleshootingCloudBridge::newest_queued_at_unix),
                          json::required("retrying_entry_count", &TroubleshootingCloudBridge::retrying_entry_count),
                          json::optional("oldest_retry_not_before_unix", &TroubleshootingCloudBridge::oldest_retry_not_before_unix),
                          json::optional("newest_retry_not_before_unix", &TroubleshootingCloudBridge::newest_retry_not_before_unix),
                          json::required("notes", &TroubleshootingCloudBridge::notes)};
    }
};

// Body of GET /api/v1/troubleshooting/diagnostics (written compact).
struct TroubleshootingDiagnosticsResponse {
    std::uint64_t generated_at_unix = 0;
    // Same element type and key as the export's services, so unit rows have one shape in both
    // outputs.
    std::vector<ServiceDiagnostics> services;
    TroubleshootingRuntimeHealth runtime_health;
    TroubleshootingInstallCheckpoints install_checkpoints;
    TroubleshootingUpdateStatus update_status;
    TroubleshootingUpdateHistory update_history;
    // Sections follow the same order as in TroubleshootingExportBundle, after device.
    TroubleshootingCloudBridge cloud_bridge;

    static constexpr std::string_view json_name = "TroubleshootingDiagnosticsResponse";
    static constexpr auto json_fields() {
        // Key order matches the members; the export writes the same keys with device second.
        return std::tuple{json::required("generated_at_unix", &TroubleshootingDiagnosticsResponse::generated_at_unix),
                          json::required("services", &TroubleshootingDiagnosticsResponse::services),
                          json::required("runtime_health", &TroubleshootingDiagnosticsResponse::runtime_health),
                          json::required("install_checkpoints", &TroubleshootingDiagnosticsResponse::install_checkpoints),
                          json::required("update_status", &TroubleshootingDiagnosticsResponse::update_status),
                          json::required("update_history", &TroubleshootingDiagnosticsResponse::update_history),
                          json::required("cloud_bridge", &TroubleshootingDiagnosticsResponse::cloud_bridge)};
    }
};

// The export's device section (written pretty). No SSID, serial, MAC or device host name: only the SSID's presence.
struct TroubleshootingDeviceSnapshot {
    // Required, unlike the optional device facts below it, so the section always says whether
    // bootstrap state existed.
    bool bootstrap_state_present = false;
    std::optional<std::string> local_hostname;
    std::optional<std::string> hardware_model;
    std::optional<bool> supported;
    std::optional<common::ProvisioningStage> provisioning;
    bool wifi_ssid_present = false;
    std::optional<bool> wifi_hidden;
    std::optional<std::string> wifi_country;
    std::optional<std::string> wifi_ip_address;
    std::optional<std::string> wifi_last_error;
    std::optional<bool> setup_complete;
    // A plain flag: the draft's contents are not part of the section.
    bool staged_draft_present = false;
    // Required, so it is written even when nothing else in the section is set.
    InstallProgress install_progress;
    bool setup_token_required = false;

    static constexpr std::string_view json_name = "TroubleshootingDeviceSnapshot";
    static constexpr auto json_fields() {
        return std::tuple{json::required("bootstrap_state_present", &TroubleshootingDeviceSnapshot::bootstrap_state_present),
                          json::optional("local_hostname", &TroubleshootingDeviceSnapshot::local_hostname),
                          json::optional("hardware_model", &TroubleshootingDeviceSnapshot::hardware_model),
                          json::optional("supported", &TroubleshootingDeviceSnapshot::supported),
                          json::optional("provisioning", &TroubleshootingDeviceSnapshot::provisioning),
                          json::required("wifi_ssid_present", &TroubleshootingDeviceSnapshot::wifi_ssid_present),
                          json::optional("wifi_hidden", &TroubleshootingDeviceSnapshot::wifi_hidden),
                          json::optional("wifi_country", &TroubleshootingDeviceSnapshot::wifi_country),
                          json::optional("wifi_ip_address", &TroubleshootingDeviceSnapshot::wifi_ip_address),
                          json::optional("wifi_last_error", &TroubleshootingDeviceSnapshot::wifi_last_error),
                          json::optional("setup_complete", &TroubleshootingDeviceSnapshot::setup_complete),
                          json::required("staged_draft_present", &TroubleshootingDeviceSnapshot::staged_draft_present),
                          json::required("install_progress", &TroubleshootingDeviceSnapshot::install_progress),
                          json::required("setup_token_required", &TroubleshootingDeviceSnapshot::setup_token_required)};
    }
};

// The export file (written pretty): the diagnostics with the device section added.
struct TroubleshootingExportBundle {
    std::uint64_t generated_at_unix = 0;
    // The one section the diagnostics reply lacks, placed second, after generated_at_unix.
    TroubleshootingDeviceSnapshot device;
    std::vector<ServiceDiagnostics> services;
    TroubleshootingRuntimeHealth runtime_health;
    TroubleshootingInstallCheckpoints install_checkpoints;
    TroubleshootingUpdateStatus update_status;
    TroubleshootingUpdateHistory update_history;
    TroubleshootingCloudBridge cloud_bridge;

    static constexpr std::string_view json_name = "TroubleshootingExportBundle";
    static constexpr auto json_fields() {
        // Keep this order in step with TroubleshootingDiagnosticsResponse's, with device second,
        // so both outputs list their shared sections alike.
        return std::tuple{json::required("generated_at_unix", &TroubleshootingExportBundle::generated_at_unix),
                          json::required("device", &TroubleshootingExportBundle::device),
                          json::required("services", &TroubleshootingExportBundle::services),
                          json::required("runtime_health", &TroubleshootingExportBundle::runtime_health),
                          json::required("install_checkpoints", &TroubleshootingExportBundle::install_checkpoints),
                          json::required("update_status", &TroubleshootingExportBundle::update_status),
                          json::required("update_history", &TroubleshootingExportBundle::update_history),
                          json::required("cloud_bridge", &TroubleshootingExportBundle::cloud_bridge)};
    }
};

}  // namespace zq::api
