/*
 * Reads the JSON files the runtime daemon writes, which are the health history, update status,
 * update history, cloud bridge state and cloud replay outbox, and turns each into a report
 * section. Each file goes through read_other_file, which yields either a parsed value or one of
 * that file's fixed notes. The lenient accessors then treat a missing key or a wrong type as
 * absent, and every text copied from a file is passed through staged-secret redaction. The two
 * histories share summarise_history and put_history, which keep the list's length and its newest
 * eight entries. The update history and the cloud files are looked up in the same directory as the
 * update status file, through runtime_files_dir.
 */
#include "zq-local-api/troubleshooting/history_readers.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq-common/atomic_file.hpp"
#include "zq-common/redaction.hpp"
#include "zq-local-api/troubleshooting/detail/staged_secrets.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-local-api/service.hpp"
#include "zq-common/environment.hpp"
#include "zq-common/path_rules.hpp"

namespace zq::api {

namespace fs = std::filesystem;

namespace {

// How many summaries a history section lists, newest first.
constexpr std::size_t recent_limit = 8;

// One note per failure stage of read_other_file: the file is absent, it cannot be read, or it does
// not parse.
struct FileNotes {
    std::string_view absent;
    std::string_view read_error;   // followed by the error's text
    std::string_view parse_error;  // followed by the parser's message
};

constexpr FileNotes health_history_notes{"Runtime health history has not been written yet.",
                                         "Unable to read runtime health history: ",
                                         "Runtime health history is not valid JSON: "};
constexpr FileNotes update_status_notes{"Update status has not been written yet.", "Unable to read update status: ",
                                        "Update status is not valid JSON: "};
constexpr FileNotes update_history_notes{"Update history has not been written yet.",
                                         "Unable to read update history: ", "Update history is not valid JSON: "};
constexpr FileNotes cloud_state_notes{"Cloud bridge state has not been written yet.",
                                      "Unable to read cloud bridge state: ", "Cloud bridge state is not valid JSON: "};
constexpr FileNotes cloud_outbox_notes{"Cloud replay outbox has not been written yet.",
                                       "Unable to read cloud replay outbox: ",
                                       "Cloud replay outbox is not valid JSON: "};

// One of the daemon's files as read just now: the value, or the note saying why not.
struct OtherFile {
    // Set once the file's metadata is readable, even if the read or the parse then fails. A
    // present file without a value therefore means unreadable or invalid, never absent.
    bool present = false;
    std::optional<json::Value> value;
    std::string note;
};

// The stages run in order (metadata, UTF-8 read, JSON parse), and the first failure returns with
// that stage's note. On success the note is left empty.
OtherFile read_other_file(const fs::path& path, const FileNotes& notes) {
    if (!common::metadata_readable(path)) return {false, std::nullopt, std::string(notes.absent)};
    auto text = common::read_file_utf8(path);
    if (!text) return {true, std::nullopt, std::string(notes.read_error) + text.error().text};
    auto value = json::read_document<json::Value>(*text);
    if (!value) return {true, std::nullopt, std::string(notes.parse_error) + value.error().to_string()};
    return {true, std::move(*value), {}};
}

// Lookups in a generic value: a value that is not an object has no keys, and a value of
// another type than asked for counts as absent.
const json::Value* member(const json::Value& v, std::string_view key) {
    // Because a non-object has no keys, chained lookups through object_at on missing parents
    // simply end in nullptr.
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const json::Value& object_at(const json::Value& v, std::string_view key) {
    // A default-constructed value is not an object, so a missing or mistyped parent section
    // behaves like an empty one. The callers' chains such as network then reachability then need
    // no null checks.
    static const json::Value none;
    const json::Value* m = member(v, key);
    return m ? *m : none;
}

std::optional<std::string> text_at(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// A text the health daemon took from elsewhere: "<redacted>" when it holds a staged secret.
std::optional<std::string> shown_text_at(const json::Value& v, std::string_view key, const common::SecretSet& staged) {
    auto text = text_at(v, key);
    // Only the staged secrets are matched here, not secret-like words. Errors go through
    // redact_report_text instead.
    if (text) *text = common::redact_known_secrets(*text, staged);
    return text;
}

// A non-negative whole number written without fraction or exponent, within 64 bits: the
// reader keeps exactly those as unsigned integers.
std::optional<std::uint64_t> integer_value(const json::Value* m) {
    // Worked example: 5 is kept, while -5, 5.0, 1e3 and "5" all give nullopt, so such a timestamp
    // shows as absent.
    if (!m || !m->is_number_unsigned()) return std::nullopt;
    return m->get<std::uint64_t>();
}

std::optional<std::uint64_t> integer_at(const json::Value& v, std::string_view key) {
    return integer_value(member(v, key));
}

std::optional<bool> bool_at(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

std::vector<std::string> texts_at(const json::Value& v, std::string_view key, const common::SecretSet& staged) {
    std::vector<std::string> out;
    const json::Value* m = member(v, key);
    if (!m || !m->is_array()) return out;
    for (const auto& item : *m)
        if (item.is_string()) out.push_back(common::redact_known_secrets(item.get_ref<const std::string&>(), staged));
    return out;
}

const json::Value* array_at(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_array() ? m : nullptr;
}

std::optional<TroubleshootingRuntimeServiceHealth> runtime_service_summary(const json::Value& v,
                                                                           const common::SecretSet& staged) {
    auto unit = shown_text_at(v, "unit", staged);
    auto label = shown_text_at(v, "label", staged);
    // An entry needs both unit and label; without either it is dropped from the services list. The
    // remaining fields fall back to false, "unknown" or "".
    if (!unit || !label) return std::nullopt;
    return TroubleshootingRuntimeServiceHealth{std::move(*unit),
                                               std::move(*label),
                                               bool_at(v, "required").value_or(false),
                                               shown_text_at(v, "active_state", staged).value_or("unknown"),
                                               shown_text_at(v, "enabled_state", staged).value_or("unknown"),
                                               bool_at(v, "ok").value_or(false),
                                               shown_text_at(v, "detail", staged).value_or("")};
}

// A history file's list: its length, the last element, and the last eight newest first.
template <class Entry>
struct History {
    std::uint64_t count = 0;
    std::optional<Entry> latest;
    std::vector<Entry> recent;
    std::optional<std::string> note;
};

// The outcomes are: no value gives the file's own note; no array under list_key gives
// missing_note; an empty array gives empty_note with count 0. Otherwise count is the full length
// and recent holds at most recent_limit entries, newest first.
template <class Entry>
History<Entry> summarise_history(OtherFile file, std::string_view list_key, std::string_view missing_note,
                                 std::string_view empty_note,
                                 Entry (*summarise)(const json::Value&, const common::SecretSet&),
                                 const common::SecretSet& staged) {
    History<Entry> out;
    if (!file.value) {
        out.note = std::move(file.note);
        return out;
    }
    const json::Value* list = array_at(*file.value, list_key);
    if (!list) {
        out.note = std::string(missing_note);
        return out;
    }
    out.count = list->size();
    if (list->empty()) {
        out.note = std::string(empty_note);
        return out;
    }
    const std::size_t shown = std::min(list->size(), recent_limit);
    out.recent.reserve(shown);
    // Worked example: with 20 entries, shown is 8 and the loop takes indices 19 down to 12. The
    // file's last element is treated as the newest.
    for (std::size_t i = 0; i < shown; ++i) out.recent.push_back(summarise((*list)[list->size() - 1 - i], staged));
    // latest is a copy of the first summarised entry, that is, the file's last element.
    out.latest = out.recent.front();
    return out;
}

// The count is passed as a member pointer because its name differs per section (snapshot_count,
// entry_count). The other three members share their names across sections.
template <class Section, class Entry>
void put_history(Section& out, std::uint64_t Section::*count, History<Entry> history) {
    out.*count = history.count;
    out.latest = std::move(history.latest);
    out.recent = std::move(history.recent);
    out.note = std::move(history.note);
}

// The first value sets both bounds, and later values only widen them. Worked example: 30, 10, 20
// gives low 10 and high 30.
void widen(std::optional<std::uint64_t>& low, std::optional<std::uint64_t>& high, std::uint64_t value) {
    if (!low || value < *low) low = value;
    if (!high || value > *high) high = value;
}

}  // namespace

fs::path runtime_files_dir(const fs::path& update_status_path) {
    // The fixed runtime directory is used only when parent_directory yields nothing for the update
    // status path.
    return common::parent_directory(update_status_path).value_or("/var/lib/tavo-velmar/runtime");
}

TroubleshootingRuntimeHealthSnapshot runtime_health_snapshot_summary(const json::Value& v,
                                                                     const common::SecretSet& staged) {
    // Missing sections resolve to the shared empty value, so their fields come out nullopt or as
    // empty lists rather than failing the snapshot.
    const json::Value& bootstrap = object_at(v, "bootstrap");
    const json::Value& network = object_at(v, "network");
    const json::Value& reachability = object_at(network, "reachability");
    const json::Value& artifacts = object_at(v, "runtime_artifacts");
    TroubleshootingRuntimeHealthSnapshot out;
    out.generated_at_unix = integer_at(v, "generated_at_unix");
    out.overall = shown_text_at(v, "overall", staged);
    out.bootstrap_state_present = bool_at(bootstrap, "state_present");
    out.setup_complete = bool_at(bootstrap, "setup_complete");
    out.provisioning = shown_text_at(bootstrap, "provisioning", staged);
    out.network_default_route_interface = shown_text_at(network, "default_route_interface", staged);
    out.network_link_state = shown_text_at(network, "link_state", staged);
    out.network_probe_target = shown_text_at(network, "probe_target", staged);
    out.network_reachable = bool_at(reachability, "ok");
    out.network_detail = shown_text_at(reachability, "detail", staged);
    out.network_warnings = texts_at(network, "warnings", staged);
    out.phase3_state_present = bool_at(artifacts, "phase3_state_present");
    out.velmar_version = shown_text_at(artifacts, "velmar_version", staged);
    out.install_success = bool_at(artifacts, "install_success");
    out.verification_success = bool_at(artifacts, "verification_success");
    out.provider_kind = shown_text_at(artifacts, "provider_kind", staged);
    out.provider_validation_success = bool_at(artifacts, "provider_validation_success");
    out.gateway_validation_success = bool_at(artifacts, "gateway_validation_success");
    out.runtime_artifact_warnings = texts_at(artifacts, "warnings", staged);
    // Service entries without a unit or label are left out, so services can be shorter than the
    // file's array.
    if (const json::Value* services = array_at(v, "services"))
        for (const auto& item : *services)
            if (auto service = runtime_service_summary(item, staged)) out.services.push_back(std::move(*service));
    out.resource_warnings = texts_at(object_at(v, "resources"), "warnings", staged);
    out.remediation_hints = texts_at(v, "remediation_hints", staged);
    return out;
}

TroubleshootingUpdateComponent update_component_summary(const json::Value& v, const common::SecretSet& staged) {
    // A component without a name shows as "unknown", and one without a boolean "available" counts
    // as not available.
    return {shown_text_at(v, "component", staged).value_or("unknown"), shown_text_at(v, "current_version", staged),
            shown_text_at(v, "latest_version", staged), bool_at(v, "available").value_or(false),
            shown_text_at(v, "integrity", staged)};
}

TroubleshootingUpdateHistoryEntry update_history_entry_summary(const json::Value& v,
                                                               const common::SecretSet& staged) {
    TroubleshootingUpdateHistoryEntry out;
    out.recorded_at_unix = integer_at(v, "recorded_at_unix");
    out.action = shown_text_at(v, "action", staged);
    out.state = shown_text_at(v, "state", staged);
    out.summary = shown_text_at(v, "summary", staged);
    out.manifest_source = shown_text_at(v, "manifest_source", staged);
    out.manifest_trust = shown_text_at(v, "manifest_trust", staged);
    out.signing_key_id = shown_text_at(v, "signing_key_id", staged);
    out.trust_summary = shown_text_at(v, "trust_summary", staged);
    // A missing or non-integer count shows as 0, not as absent.
    out.available_update_count = integer_at(v, "available_update_count").value_or(0);
    out.target_components = texts_at(v, "target_components", staged);
    out.applied_components = texts_at(v, "applied_components", staged);
    out.unsupported_components = texts_at(v, "unsupported_components", staged);
    out.warnings = texts_at(v, "warnings", staged);
    out.rollback_performed = bool_at(v, "rollback_performed");
    out.note = shown_text_at(v, "note", staged);
    return out;
}

TroubleshootingRuntimeHealth collect_runtime_health_history(const fs::path& path, const common::SecretSet& staged) {
    TroubleshootingRuntimeHealth out;
    // The path is recorded before reading, so the section names the file even when it is absent.
    out.history_path = path.string();
    OtherFile file = read_other_file(path, health_history_notes);
    out.history_present = file.present;
    put_history(out, &TroubleshootingRuntimeHealth::snapshot_count,
                summarise_history(std::move(file), "snapshots", "Runtime health history is missing its snapshots array.",
                                  "Runtime health history is empty.", &runtime_health_snapshot_summary, staged));
    return out;
}

TroubleshootingUpdateStatus collect_update_status(const fs::path& update_status_path,
                                                  const common::SecretSet& staged) {
    TroubleshootingUpdateStatus out;
    out.status_path = update_status_path.string();
    OtherFile file = read_other_file(update_status_path, update_status_notes);
    out.status_present = file.present;
    // When the file is absent, unreadable or not JSON, only the note is set and latest stays
    // empty.
    if (!file.value) {
        out.note = std::move(file.note);
        return out;
    }
    const json::Value& v = *file.value;
    TroubleshootingUpdateStatusSnapshot latest;
    latest.checked_at_unix = integer_at(v, "checked_at_unix");
    latest.status = shown_text_at(v, "status", staged);
    latest.summary = shown_text_at(v, "summary", staged);
    latest.manifest_source = shown_text_at(v, "manifest_source", staged);
    // Every component item is kept, even a non-object, which then shows as "unknown" and not
    // available.
    if (const json::Value* components = array_at(v, "components"))
        for (const auto& item : *components) latest.components.push_back(update_component_summary(item, staged));
    // Counted from the components, whatever the file's own count says.
    latest.available_update_count = static_cast<std::uint64_t>(std::count_if(
        latest.components.begin(), latest.components.end(), [](const auto& c) { return c.available; }));
    latest.warnings = texts_at(v, "warnings", staged);
    latest.note = shown_text_at(v, "note", staged);
    out.latest = std::move(latest);
    return out;
}

TroubleshootingUpdateHistory collect_update_history(const fs::path& update_status_path,
                                                    const common::SecretSet& staged) {
    TroubleshootingUpdateHistory out;
    // Worked example: an update status at /x/y/status.json puts the history at
    // /x/y/update-history.json.
    const fs::path path = runtime_files_dir(update_status_path) / "update-history.json";
    out.history_path = path.string();
    OtherFile file = read_other_file(path, update_history_notes);
    out.history_present = file.present;
    put_history(out, &TroubleshootingUpdateHistory::entry_count,
                summarise_history(std::move(file), "entries", "Update history is missing its entries array.",
                                  "Update history is empty.", &update_history_entry_summary, staged));
    return out;
}

TroubleshootingCloudBridge collect_cloud_bridge(const fs::path& update_status_path, const common::SecretSet& staged) {
    // The current time becomes the cut-off for which pending retries still count.
    return collect_cloud_bridge(update_status_path, common::unix_now(), staged);
}

TroubleshootingCloudBridge collect_cloud_bridge(const fs::path& update_status_path, std::uint64_t now_unix,
                                                const common::SecretSet& staged) {
    TroubleshootingCloudBridge out;
    const fs::path dir = runtime_files_dir(update_status_path);
    const fs::path state_path = dir / "cloud-bridge-state.json";
    const fs::path outbox_path = dir / "cloud-outbox.json";
    out.state_path = state_path.string();
    out.outbox_path = outbox_path.string();

    // The state file and the outbox are read independently. A failing state file still lets the
    // outbox be read, and notes collect in that order: state first, then outbox.
    OtherFile state = read_other_file(state_path, cloud_state_notes);
    out.state_present = state.present;
    if (!state.value) {
        out.notes.push_back(std::move(state.note));
    } else {
        const json::Value& v = *state.value;
        out.device_id = shown_text_at(v, "device_id", staged);
        out.device_name = shown_text_at(v, "device_name", staged);
        out.claim_state = shown_text_at(v, "claim_state", staged);
        out.registered_at_unix = integer_at(v, "registered_at_unix");
        out.last_registration_attempt_unix = integer_at(v, "last_registration_attempt_unix");
        out.last_telemetry_attempt_unix = integer_at(v, "last_telemetry_attempt_unix");
        out.last_telemetry_accepted_unix = integer_at(v, "last_telemetry_accepted_unix");
        // Like the Wi-Fi error in the export, this error also has secret-like words redacted, not
        // only the staged secrets.
        if (auto error = text_at(v, "last_error")) out.last_error = redact_report_text(*error, staged);
    }

    OtherFile outbox = read_other_file(outbox_path, cloud_outbox_notes);
    out.outbox_present = outbox.present;
    if (!outbox.value) {
        out.notes.push_back(std::move(outbox.note));
        return out;
    }
    const json::Value& doc = *outbox.value;
    const json::Value* entries = array_at(doc, "entries");
    if (!entries) {
        out.notes.emplace_back("Cloud replay outbox is missing its entries array.");
        return out;
    }
    // Every entry counts as pending, including those with no usable queued time or kind.
    out.pending_entry_count = entries->size();
    std::set<std::string> kinds;  // distinct, in byte order
    for (const auto& entry : *entries) {
        // The queue bounds come only from entries whose queued_at_unix is a plain unsigned
        // integer. If there are none, both bounds stay absent.
        if (auto queued = integer_at(entry, "queued_at_unix"))
            widen(out.oldest_queued_at_unix, out.newest_queued_at_unix, *queued);
        if (auto kind = shown_text_at(entry, "kind", staged)) kinds.insert(std::move(*kind));
    }
    out.pending_kinds.assign(kinds.begin(), kinds.end());

    // A missing retry member, or one that is not an object, leaves the retry count at 0 and its
    // bounds absent.
    const json::Value* retry = member(doc, "retry");
    if (retry && retry->is_object()) {
        for (const auto& [key, item] : retry->items()) {
            // The camel-case key wins when present, whatever it holds.
            const json::Value* next = member(item, "nextAttemptUnix");
            // A camel-case key holding a string hides a valid snake-case key, and the item is then
            // skipped.
            if (!next) next = member(item, "next_attempt_unix");
            auto at = integer_value(next);
            // Only retries strictly in the future count. Worked example: with now 100, a next
            // attempt at 100 is skipped and one at 101 is counted.
            if (!at || *at <= now_unix) continue;
            ++out.retrying_entry_count;
            widen(out.oldest_retry_not_before_unix, out.newest_retry_not_before_unix, *at);
        }
    }
    return out;
}

}  // namespace zq::api
