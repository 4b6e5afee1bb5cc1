/*
 * Tests the troubleshooting readers. Each reader takes a runtime file path, reads one or two JSON
 * files from that directory and returns a summary record. The record holds a present flag, counts,
 * the newest items and either a note or a list of notes saying why nothing could be read. The
 * Readers fixture owns a temporary runtime directory: tests write files into it, call the
 * collectors and compare the compact JSON of the result, so key order and null or empty defaults
 * are checked along with values. Update history and cloud bridge files are found beside the update
 * status path, and a staged secret set drives redaction of cloud errors.
 */
#include "zq-local-api/troubleshooting/history_readers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"
#include "zq-common/compiler.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using zq::testing::TempDir;
using zq::testing::write_file;

json::Value parse(const std::string& text) { return json::Value::parse(text); }

// Serializes any record a collector returns in compact form, so a whole record, key order
// included, can be compared against one string.
std::string compact(const auto& record) { return json::write_compact(record); }

// Empty secret set, passed wherever a test does not exercise redaction of staged values.
const common::SecretSet nothing_staged;

class Readers : public ::testing::Test {
protected:
    TempDir tmp;
    // Never created by the fixture itself, so a test that writes nothing sees a runtime directory
    // that does not exist.
    fs::path dir = tmp / "runtime";
    fs::path history = dir / "health-history.json";
    // Only this path is handed to the update history and cloud readers; they locate their own
    // files in its directory.
    fs::path status = dir / "update-status.json";

    void put(const std::string& name, const std::string& text) { write_file(dir / name, text); }
};

// With the runtime directory absent, every collector still returns a full record: present false,
// counts zero, latest null, empty lists and a "not been written yet" note. The cloud reader gives
// one note per missing file, state first.
TEST_F(Readers, NoFileWrittenYet) {
    auto health = collect_runtime_health_history(history, nothing_staged);
    EXPECT_EQ(compact(health), R"({"history_path":")" + history.string() +
                                   R"(","history_present":false,"snapshot_count":0,"latest":null,"recent":[],)"
                                   R"("note":"Runtime health history has not been written yet."})");
    auto update = collect_update_status(status, nothing_staged);
    EXPECT_EQ(compact(update), R"({"status_path":")" + status.string() +
                                   R"(","status_present":false,"latest":null,)"
                                   R"("note":"Update status has not been written yet."})");
    // The history path is derived from the status path's directory, not passed in.
    auto updates = collect_update_history(status, nothing_staged);
    EXPECT_EQ(compact(updates), R"({"history_path":")" + (dir / "update-history.json").string() +
                                    R"(","history_present":false,"entry_count":0,"latest":null,"recent":[],)"
                                    R"("note":"Update history has not been written yet."})");
    // 100 is the current time that the cloud reader compares retry times against; it has no effect
    // when both files are missing.
    auto cloud = collect_cloud_bridge(status, 100, nothing_staged);
    EXPECT_EQ(compact(cloud),
              R"({"state_path":")" + (dir / "cloud-bridge-state.json").string() +
                  R"(","state_present":false,"device_id":null,"device_name":null,"claim_state":null,)"
                  R"("registered_at_unix":null,"last_registration_attempt_unix":null,)"
                  R"("last_telemetry_attempt_unix":null,"last_telemetry_accepted_unix":null,"last_error":null,)"
                  R"("outbox_path":")" +
                  (dir / "cloud-outbox.json").string() +
                  R"(","outbox_present":false,"pending_entry_count":0,"pending_kinds":[],)"
                  R"("oldest_queued_at_unix":null,"newest_queued_at_unix":null,"retrying_entry_count":0,)"
                  R"("oldest_retry_not_before_unix":null,"newest_retry_not_before_unix":null,)"
                  R"("notes":["Cloud bridge state has not been written yet.",)"
                  R"("Cloud replay outbox has not been written yet."]})");
}

// Every file's three failure notes; the present flag says whether the file was there.
TEST_F(Readers, FailureNotesPerFile) {
    struct Row {
        const char* name;
        std::string file;
        std::string content;  // "<dir>" makes a directory; "" leaves the file absent
        bool present;
        std::string note;
    };
    // A path that is a directory counts as present yet yields a read-error note. JSON of the wrong
    // shape yields a "missing its ... array" note, and an empty array yields an "is empty" note.
    const std::vector<Row> rows = {
        {"health absent", "health-history.json", "", false, "Runtime health history has not been written yet."},
        {"health a directory", "health-history.json", "<dir>", true,
         "Unable to read runtime health history: Is a directory (os error 21)"},
        {"health not UTF-8", "health-history.json", "{\"snapshots\":[\"\xff\"]}", true,
         "Unable to read runtime health history: stream did not contain valid UTF-8"},
        {"health not JSON", "health-history.json", "{\"snapshots\":", true,
         "Runtime health history is not valid JSON: EOF while parsing a value at line 1 column 13"},
        {"health trailing text", "health-history.json", "{} x", true,
         "Runtime health history is not valid JSON: trailing characters at line 1 column 4"},
        {"health an array", "health-history.json", "[1,2]", true,
         "Runtime health history is missing its snapshots array."},
        {"health snapshots not an array", "health-history.json", R"({"snapshots":{}})", true,
         "Runtime health history is missing its snapshots array."},
        {"health empty", "health-history.json", R"({"snapshots":[]})", true, "Runtime health history is empty."},
        {"status a directory", "update-status.json", "<dir>", true,
         "Unable to read update status: Is a directory (os error 21)"},
        {"status not JSON", "update-status.json", "nope", true,
         "Update status is not valid JSON: expected ident at line 1 column 2"},
        {"history absent", "update-history.json", "", false, "Update history has not been written yet."},
        {"history a directory", "update-history.json", "<dir>", true,
         "Unable to read update history: Is a directory (os error 21)"},
        {"history not JSON", "update-history.json", "[", true,
         "Update history is not valid JSON: EOF while parsing a list at line 1 column 1"},
        {"history without entries", "update-history.json", R"({"snapshots":[]})", true,
         "Update history is missing its entries array."},
        {"history empty", "update-history.json", R"({"entries":[]})", true, "Update history is empty."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // Wipes the directory between rows; the error_code overload keeps the first row, where the
        // directory may not exist yet, from throwing.
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        if (row.content == "<dir>")
            fs::create_directories(dir / row.file);
        else if (!row.content.empty())
            put(row.file, row.content);
        std::optional<std::string> note;
        bool present = false;
        // Dispatches on the file name to the collector that reads that file; update history is
        // reached through the status path.
        if (row.file == "health-history.json") {
            auto s = collect_runtime_health_history(history, nothing_staged);
            note = s.note, present = s.history_present;
            // On every failure the count, latest and recent stay empty, so a note never comes with
            // partial data.
            EXPECT_EQ(s.snapshot_count, 0u);
            EXPECT_FALSE(s.latest);
            EXPECT_TRUE(s.recent.empty());
        } else if (row.file == "update-status.json") {
            auto s = collect_update_status(status, nothing_staged);
            note = s.note, present = s.status_present;
            EXPECT_FALSE(s.latest);
        } else {
            auto s = collect_update_history(status, nothing_staged);
            note = s.note, present = s.history_present;
            EXPECT_EQ(s.entry_count, 0u);
            EXPECT_FALSE(s.latest);
            EXPECT_TRUE(s.recent.empty());
        }
        EXPECT_EQ(present, row.present);
        EXPECT_EQ(note, row.note);
    }
}

// The cloud reader reads two files and collects one note per failed file, the state note before
// the outbox note. A state file holding a JSON array raises no note, and an outbox with an empty
// entries array raises none either.
TEST_F(Readers, CloudFailureNotesStateFirst) {
    struct Row {
        const char* name;
        std::string state;   // "" absent, "<dir>" a directory
        std::string outbox;
        std::vector<std::string> notes;
    };
    const std::vector<Row> rows = {
        {"both broken", "<dir>", "{", {"Unable to read cloud bridge state: Is a directory (os error 21)",
                                        "Cloud replay outbox is not valid JSON: EOF while parsing an object at line 1 column 1"}},
        {"state not JSON, outbox absent", "x", "", {"Cloud bridge state is not valid JSON: expected value at line 1 column 1",
                                                     "Cloud replay outbox has not been written yet."}},
        {"outbox unreadable", "{}", "<dir>", {"Unable to read cloud replay outbox: Is a directory (os error 21)"}},
        {"outbox without entries but with retry", "{}", R"({"retry":{"a":{"next_attempt_unix":999}}})",
         {"Cloud replay outbox is missing its entries array."}},
        {"outbox entries not an array", "[]", R"({"entries":{}})", {"Cloud replay outbox is missing its entries array."}},
        {"both understood", "[]", R"({"entries":[]})", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        // An empty content string leaves the file absent, and "<dir>" puts a directory at the
        // path.
        auto make = [&](const std::string& name, const std::string& content) {
            if (content == "<dir>") fs::create_directories(dir / name);
            else if (!content.empty()) put(name, content);
        };
        make("cloud-bridge-state.json", row.state);
        make("cloud-outbox.json", row.outbox);
        auto cloud = collect_cloud_bridge(status, 100, nothing_staged);
        EXPECT_EQ(cloud.notes, row.notes);
        // Present means the path exists, so a directory still counts as present.
        EXPECT_EQ(cloud.state_present, !row.state.empty());
        EXPECT_EQ(cloud.outbox_present, !row.outbox.empty());
        // In the "without entries but with retry" row, a retry time of 999 lies after now=100, yet
        // nothing is counted because the entries array is missing.
        EXPECT_EQ(cloud.retrying_entry_count, 0u);
        EXPECT_EQ(cloud.pending_entry_count, 0u);
    }
}

// Ten snapshots stamped 1 to 10: the count reports all ten, latest is the last array element, and
// recent holds at most eight in reverse array order, so 10 down to 3.
TEST_F(Readers, HealthHistoryKeepsTheLastEightNewestFirst) {
    std::string text = R"({"snapshots":[)";
    ZQ_GCC_BUG_105651_BEGIN
    for (int i = 1; i <= 10; ++i) text += (i > 1 ? "," : "") + std::string(R"({"generated_at_unix":)") + std::to_string(i) + "}";
    ZQ_GCC_BUG_105651_END
    put("health-history.json", text + "]}");
    auto s = collect_runtime_health_history(history, nothing_staged);
    EXPECT_TRUE(s.history_present);
    EXPECT_EQ(s.snapshot_count, 10u);
    ASSERT_TRUE(s.latest);
    EXPECT_EQ(s.latest->generated_at_unix, 10u);
    std::vector<std::uint64_t> times;
    for (const auto& r : s.recent) times.push_back(*r.generated_at_unix);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{10, 9, 8, 7, 6, 5, 4, 3}));
    EXPECT_EQ(s.note, std::nullopt);

    // With fewer than eight snapshots, recent holds them all, still newest first: 2, then 1.
    put("health-history.json", R"({"snapshots":[{"generated_at_unix":1},{"generated_at_unix":2}]})");
    s = collect_runtime_health_history(history, nothing_staged);
    EXPECT_EQ(s.snapshot_count, 2u);
    ASSERT_EQ(s.recent.size(), 2u);
    EXPECT_EQ(s.recent[0].generated_at_unix, 2u);
    EXPECT_EQ(s.recent[1].generated_at_unix, 1u);
}

// Nine object entries followed by one string element; entry_count counts all ten array elements,
// the non-object included.
TEST_F(Readers, UpdateHistoryKeepsTheLastEightNewestFirst) {
    std::string text = R"({"entries":[)";
    ZQ_GCC_BUG_105651_BEGIN
    for (int i = 1; i <= 9; ++i) text += (i > 1 ? "," : "") + std::string(R"({"recorded_at_unix":)") + std::to_string(i) + "}";
    ZQ_GCC_BUG_105651_END
    put("update-history.json", text + ",\"not an object\"]}");
    auto s = collect_update_history(status, nothing_staged);
    EXPECT_EQ(s.entry_count, 10u);
    ASSERT_TRUE(s.latest);
    // The last element is the string, so latest is its summary: every field null, the count 0 and
    // the lists empty, rather than the element being skipped.
    EXPECT_EQ(compact(*s.latest),
              R"({"recorded_at_unix":null,"action":null,"state":null,"summary":null,"manifest_source":null,)"
              R"("manifest_trust":null,"signing_key_id":null,"trust_summary":null,"available_update_count":0,)"
              R"("target_components":[],"applied_components":[],"unsupported_components":[],"warnings":[],)"
              R"("rollback_performed":null,"note":null})");
    // recent[0] is that same string entry, which shifts the objects down: recent[1] is 9 and
    // recent[7] is 3.
    ASSERT_EQ(s.recent.size(), 8u);
    EXPECT_EQ(s.recent[1].recorded_at_unix, 9u);
    EXPECT_EQ(s.recent[7].recorded_at_unix, 3u);
}

// Only non-negative whole numbers that fit in 64 bits are read. 18446744073709551616 is 2^64 and
// fails, as do -0, 1.0, exponents, quoted numbers, booleans and null.
TEST(ReaderValues, IntegersAreNonNegativeWholeNumbersWithin64Bits) {
    struct Row {
        std::string literal;
        std::optional<std::uint64_t> read;
    };
    const std::vector<Row> rows = {
        {"0", 0},
        {"17", 17},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1.0", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.literal);
        // The project's reader, as the collectors use it, decides what counts as an integer.
        auto v = json::read_document<json::Value>(R"({"generated_at_unix":)" + row.literal +
                                                  R"(,"available_update_count":)" + row.literal + "}");
        // Every literal forms valid JSON, so each rejection comes from the reader's integer rule,
        // not from a syntax error.
        ASSERT_TRUE(v);
        EXPECT_EQ(runtime_health_snapshot_summary(*v, nothing_staged).generated_at_unix, row.read);
        // Where the timestamp reads as null, the count falls back to 0.
        EXPECT_EQ(update_history_entry_summary(*v, nothing_staged).available_update_count, row.read.value_or(0));
    }
}

// Nested sections such as bootstrap, network and runtime_artifacts are flattened into one record
// with prefixed keys.
TEST(ReaderValues, SnapshotSummaryTakesNestedKeysAndDropsWrongTypes) {
    auto full = runtime_health_snapshot_summary(parse(R"({
        "generated_at_unix": 5, "overall": "degraded", "extra": 1,
        "bootstrap": {"state_present": true, "setup_complete": false, "provisioning": "connected"},
        "network": {"default_route_interface": "wlan0", "link_state": "up", "probe_target": "1.1.1.1",
                    "reachability": {"ok": true, "detail": "reachable"}, "warnings": ["w1", 3, null, "w2"]},
        "runtime_artifacts": {"phase3_state_present": true, "velmar_version": "1.2.3", "install_success": true,
                              "verification_success": false, "provider_kind": "ollama",
                              "provider_validation_success": true, "gateway_validation_success": false,
                              "warnings": ["a"]},
        "services": [{"unit": "a.service", "label": "A", "required": true, "active_state": "active",
                      "enabled_state": "enabled", "ok": true, "detail": "fine"},
                     {"unit": "b.service"},
                     {"unit": "c.service", "label": "C"},
                     {"label": "D"},
                     {"unit": 4, "label": "E"},
                     "junk"],
        "resources": {"warnings": ["disk"]},
        "remediation_hints": ["reboot"]})"), nothing_staged);
    // Services keep only object entries with a string unit and a string label. b lacks a label, D
    // lacks a unit, E has a numeric unit and "junk" is not an object, so all four are dropped.
    // Kept services fill missing fields with false, "unknown" or an empty string. Warning lists
    // keep only strings, dropping 3 and null, and unknown keys such as "extra" are ignored.
    EXPECT_EQ(compact(full),
              R"({"generated_at_unix":5,"overall":"degraded","bootstrap_state_present":true,"setup_complete":false,)"
              R"("provisioning":"connected","network_default_route_interface":"wlan0","network_link_state":"up",)"
              R"("network_probe_target":"1.1.1.1","network_reachable":true,"network_detail":"reachable",)"
              R"("network_warnings":["w1","w2"],"phase3_state_present":true,"velmar_version":"1.2.3",)"
              R"("install_success":true,"verification_success":false,"provider_kind":"ollama",)"
              R"("provider_validation_success":true,"gateway_validation_success":false,)"
              R"("runtime_artifact_warnings":["a"],"services":[)"
              R"({"unit":"a.service","label":"A","required":true,"active_state":"active","enabled_state":"enabled","ok":true,"detail":"fine"},)"
              R"({"unit":"c.service","label":"C","required":false,"active_state":"unknown","enabled_state":"unknown","ok":false,"detail":""}],)"
              R"("resource_warnings":["disk"],"remediation_hints":["reboot"]})");

    // Every value here has the wrong type: strings for numbers, numbers for strings, an array or a
    // string where an object belongs, and an object for the services list. Each becomes null or an
    // empty list.
    auto odd = runtime_health_snapshot_summary(parse(R"({
        "generated_at_unix": "5", "overall": 1, "bootstrap": [], "network": "down",
        "runtime_artifacts": {"velmar_version": 2, "install_success": "yes", "warnings": "w"},
        "services": {"unit": "a", "label": "b"}, "resources": {"warnings": [1]}, "remediation_hints": null})"), nothing_staged);
    EXPECT_EQ(compact(odd),
              R"({"generated_at_unix":null,"overall":null,"bootstrap_state_present":null,"setup_complete":null,)"
              R"("provisioning":null,"network_default_route_interface":null,"network_link_state":null,)"
              R"("network_probe_target":null,"network_reachable":null,"network_detail":null,"network_warnings":[],)"
              R"("phase3_state_present":null,"velmar_version":null,"install_success":null,"verification_success":null,)"
              R"("provider_kind":null,"provider_validation_success":null,"gateway_validation_success":null,)"
              R"("runtime_artifact_warnings":[],"services":[],"resource_warnings":[],"remediation_hints":[]})");
    // A document that is not an object gives the same all-empty summary.
    EXPECT_EQ(compact(runtime_health_snapshot_summary(parse("42"), nothing_staged)), compact(odd));
    // "reachability" counts only inside "network".
    auto flat = runtime_health_snapshot_summary(parse(R"({"reachability":{"ok":true},"network":{"reachability":"x"}})"),
                                                nothing_staged);
    // Inside network, a reachability that is a string rather than an object also leaves the flag
    // null.
    EXPECT_EQ(flat.network_reachable, std::nullopt);
}

// The stored available_update_count of 7 is ignored; the count is recomputed from components whose
// available flag is true, core and the nameless third, giving 2.
TEST_F(Readers, UpdateStatusCountsAvailableComponents) {
    put("update-status.json", R"({"checked_at_unix":9,"status":"available","summary":"two","manifest_source":"m",
        "available_update_count":7,"components":[
          {"component":"core","current_version":"1","latest_version":"2","available":true,"integrity":"ok"},
          {"component":"ui","available":false},
          {"available":true,"current_version":3},
          7],
        "warnings":["w",false],"note":"n"})");
    auto s = collect_update_status(status, nothing_staged);
    EXPECT_TRUE(s.status_present);
    EXPECT_EQ(s.note, std::nullopt);
    ASSERT_TRUE(s.latest);
    // A component without a string name becomes "unknown". The bare element 7 still yields an
    // entry with available false, the numeric current_version 3 becomes null, and warnings keep
    // only strings.
    EXPECT_EQ(compact(*s.latest),
              R"({"checked_at_unix":9,"status":"available","summary":"two","manifest_source":"m",)"
              R"("available_update_count":2,"components":[)"
              R"({"component":"core","current_version":"1","latest_version":"2","available":true,"integrity":"ok"},)"
              R"({"component":"ui","current_version":null,"latest_version":null,"available":false,"integrity":null},)"
              R"({"component":"unknown","current_version":null,"latest_version":null,"available":true,"integrity":null},)"
              R"({"component":"unknown","current_version":null,"latest_version":null,"available":false,"integrity":null}],)"
              R"("warnings":["w"],"note":"n"})");
}

// A valid JSON file that is not an object still counts as present and gives a latest snapshot of
// nulls with no note, whereas the history readers report a missing array in that case.
TEST_F(Readers, UpdateStatusThatIsNoObjectStillGivesASnapshot) {
    put("update-status.json", "42");
    auto s = collect_update_status(status, nothing_staged);
    EXPECT_EQ(compact(s), R"({"status_path":")" + status.string() +
                              R"(","status_present":true,"latest":{"checked_at_unix":null,"status":null,)"
                              R"("summary":null,"manifest_source":null,"available_update_count":0,"components":[],)"
                              R"("warnings":[],"note":null},"note":null})");
}

// Each entry key maps to the field of the same name; component lists drop non-string elements such
// as 1.
TEST_F(Readers, UpdateHistoryEntryKeys) {
    put("update-history.json", R"({"entries":[{"recorded_at_unix":3,"action":"apply","state":"done","summary":"s",
        "manifest_source":"ms","manifest_trust":"signed","signing_key_id":"k1","trust_summary":"ts",
        "available_update_count":2,"target_components":["a",1,"b"],"applied_components":["a"],
        "unsupported_components":["c"],"warnings":["w"],"rollback_performed":false,"note":"n"}]})");
    auto s = collect_update_history(status, nothing_staged);
    EXPECT_EQ(s.entry_count, 1u);
    EXPECT_EQ(s.note, std::nullopt);
    ASSERT_EQ(s.recent.size(), 1u);
    EXPECT_EQ(compact(s.recent[0]),
              R"({"recorded_at_unix":3,"action":"apply","state":"done","summary":"s","manifest_source":"ms",)"
              R"("manifest_trust":"signed","signing_key_id":"k1","trust_summary":"ts","available_update_count":2,)"
              R"("target_components":["a","b"],"applied_components":["a"],"unsupported_components":["c"],)"
              R"("warnings":["w"],"rollback_performed":false,"note":"n"})");
}

TEST_F(Readers, CloudBridgeStateAndOutbox) {
    // Timestamps must be non-negative integers, so -12 and 13.0 read as null; api_base_url does
    // not appear in the summary.
    put("cloud-bridge-state.json", R"({"device_id":"dev-1","device_name":"Pi","claim_state":"registered",
        "registered_at_unix":10,"last_registration_attempt_unix":11,"last_telemetry_attempt_unix":-12,
        "last_telemetry_accepted_unix":13.0,"last_error":"upstream said Bad TOKEN","api_base_url":"x"})");
    // All five outbox elements count as pending, the kindless one and "junk" included. Kinds are
    // deduplicated and sorted. Queue times are read only from integers, so "30" is skipped,
    // leaving oldest 20 and newest 50.
    put("cloud-outbox.json", R"({"entries":[
          {"kind":"telemetry","queued_at_unix":50},
          {"kind":"telemetry","queued_at_unix":20},
          {"kind":"heartbeat","queued_at_unix":"30"},
          {"queued_at_unix":40},
          "junk"],
        "retry":{
          "b":{"nextAttemptUnix":"200","next_attempt_unix":300},
          "a":{"nextAttemptUnix":150},
          "c":{"next_attempt_unix":400},
          "d":{"next_attempt_unix":100},
          "e":{"nextAttemptUnix":99},
          "f":{"next_attempt_unix":-5},
          "g":7}})");
    // With now=100, a retry counts only when its time is strictly later: d at 100, e at 99 and f
    // at -5 do not count, and g is not an object. b does not count although its next_attempt_unix
    // of 300 is valid; its nextAttemptUnix is the string "200". Only a (150) and c (400) remain,
    // giving count 2, oldest 150 and newest 400.
    auto c = collect_cloud_bridge(status, 100, nothing_staged);
    // last_error is redacted here even though no secret is staged.
    EXPECT_EQ(compact(c),
              R"({"state_path":")" + (dir / "cloud-bridge-state.json").string() +
                  R"(","state_present":true,"device_id":"dev-1","device_name":"Pi","claim_state":"registered",)"
                  R"("registered_at_unix":10,"last_registration_attempt_unix":11,"last_telemetry_attempt_unix":null,)"
                  R"("last_telemetry_accepted_unix":null,"last_error":"<redacted>","outbox_path":")" +
                  (dir / "cloud-outbox.json").string() +
                  R"(","outbox_present":true,"pending_entry_count":5,"pending_kinds":["heartbeat","telemetry"],)"
                  R"("oldest_queued_at_unix":20,"newest_queued_at_unix":50,"retrying_entry_count":2,)"
                  R"("oldest_retry_not_before_unix":150,"newest_retry_not_before_unix":400,"notes":[]})");

    // An error with nothing matching passes through unchanged.
    put("cloud-bridge-state.json", R"({"last_error":"connection refused"})");
    put("cloud-outbox.json", R"({"entries":[{"kind":"b"},{"kind":"B"},{"kind":"a"}],"retry":[]})");
    c = collect_cloud_bridge(status, 100, nothing_staged);
    EXPECT_EQ(c.last_error, "connection refused");
    // Sorting is by byte value, so uppercase "B" comes before "a".
    EXPECT_EQ(c.pending_kinds, (std::vector<std::string>{"B", "a", "b"}));
    // No entry has queued_at_unix, so both bounds are null.
    EXPECT_EQ(c.oldest_queued_at_unix, std::nullopt);
    EXPECT_EQ(c.newest_queued_at_unix, std::nullopt);
    // A retry value that is an array rather than an object gives no retrying entries.
    EXPECT_EQ(c.retrying_entry_count, 0u);
    EXPECT_EQ(c.oldest_retry_not_before_unix, std::nullopt);
}

// A staged secret is redacted whether it appears raw, percent-encoded or after a Bearer prefix; an
// error without it is kept verbatim.
TEST_F(Readers, CloudBridgeErrorHoldingAStagedSecretIsRedacted) {
    common::SecretSet staged;
    staged.add("zq-cloud/9f2c+7d1e");
    const std::pair<std::string, std::string> cases[] = {
        {"upload refused for zq-cloud/9f2c+7d1e", "<redacted>"},
        {"GET /claim?c=zq-cloud%2F9f2c%2B7d1e failed", "<redacted>"},
        {"refused: Bearer zq-cloud/9f2c+7d1e", "<redacted>"},
        {"upload refused: 503 Service Unavailable", "upload refused: 503 Service Unavailable"},
        {"upstream said Bad TOKEN", "<redacted>"},
    };
    for (const auto& [error, shown] : cases) {
        // Building the file through the JSON writer escapes the error text correctly.
        put("cloud-bridge-state.json", json::write_compact(json::Value::object({{"last_error", error}})));
        // Streaming the error names the failing case in the test output.
        EXPECT_EQ(collect_cloud_bridge(status, 100, staged).last_error, shown) << error;
    }
}

// The runtime directory is the parent of the status path, and a bare file name gives an empty
// directory. A trailing separator is dropped before taking the parent, so "a/b/" gives "a". A path
// with no usable parent, "/" or empty, falls back to a fixed default runtime directory.
TEST(ReaderPaths, SiblingFilesSitBesideTheStatusFile) {
    struct Row {
        fs::path status;
        fs::path dir;
    };
    const std::vector<Row> rows = {
        {"/var/lib/tavo-velmar/runtime/update-status.json", "/var/lib/tavo-velmar/runtime"},
        {"/x/update-status.json", "/x"},
        {"update-status.json", ""},
        {"a/b/", "a"},
        {"/", "/var/lib/tavo-velmar/runtime"},
        {"", "/var/lib/tavo-velmar/runtime"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status.string());
        EXPECT_EQ(runtime_files_dir(row.status), row.dir);
    }
    // The history path follows that directory even when the directory does not exist.
    EXPECT_EQ(collect_update_history("/nowhere-zq/update-status.json", nothing_staged).history_path,
              "/nowhere-zq/update-history.json");
    // The fallback for "/" also sets the cloud reader's outbox path.
    EXPECT_EQ(collect_cloud_bridge("/", 0, nothing_staged).outbox_path, "/var/lib/tavo-velmar/runtime/cloud-outbox.json");
}

}  // namespace
}  // namespace zq::api
