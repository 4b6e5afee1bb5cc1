/*
 * Tests the troubleshooting diagnostics report and the service-restart endpoint by pointing
 * systemctl, systemd-run and journalctl at fake shell scripts, whose invocations are read back
 * through fakes.calls(). The Diagnostics fixture keeps a RecoveryConfig under a temp dir and
 * attaches it to a LocalApiService on each call. probe collects one service row, and restart posts
 * through a ServiceRestarts shared by the whole test. The cases cover the fixed six-unit table,
 * how state and journal output are read, redaction by keyword and by staged secrets, the output
 * cap, per-command deadlines, the order and serialization of restarts, cancelled askers, and row
 * scrubbing on the blocking pool.
 */
#include "zq-local-api/troubleshooting/diagnostics.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tests/support/secret_leaks.hpp"
#include "tests/support/staged_secret_lines.hpp"
#include "tests/support/test_files.hpp"
#include "zq-common/redaction.hpp"
#include "zq-common/spawn.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/tests/command_support.hpp"
#include "zq-local-api/troubleshooting/history_readers.hpp"
#include "zq-local-api/troubleshooting/service_restarts.hpp"
#include "zq-local-api/troubleshooting/detail/staged_secrets.hpp"
#include "zq-common/environment.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using command_test::CapturedLog;
using command_test::Fakes;
using command_test::reply_text;
using command_test::run_async;
using zq::testing::StagedSecretLines;
using zq::testing::TempDir;

// The write header that restarts must carry. The refusal rows show that a missing header and one
// differing only in letter case both answer 401.
const Headers write_headers = {{"x-tavo-local-write", "setup-ui"}};

using OJ = nlohmann::ordered_json;

// A health snapshot that holds `text` in each of its text fields.
OJ health_snapshot_with(const std::string& text) {
    // operator[] on the ordered object creates the nested network keys. The tests read these
    // places back as overall, network_detail, network_warnings, services[0].detail and
    // remediation_hints.
    OJ service = OJ::object();
    service["unit"] = "a.service";
    service["label"] = "A";
    service["detail"] = text;
    OJ snapshot = OJ::object();
    snapshot["overall"] = text;
    snapshot["network"]["reachability"]["detail"] = text;
    snapshot["network"]["warnings"] = OJ::array({text});
    snapshot["services"] = OJ::array({service});
    snapshot["remediation_hints"] = OJ::array({text});
    return snapshot;
}

// Every program path starts as a file under bin that does not exist. A test that installs no fake
// for a command therefore sees "No such file or directory (os error 2)" for it.
class Diagnostics : public ::testing::Test {
protected:
    TempDir tmp;
    // fakes.add writes a script under tmp/bin and returns its path. The systemctl, journalctl and
    // systemd_run helpers store that path in config.
    Fakes fakes{tmp / "bin"};
    RecoveryConfig config = [&] {
        RecoveryConfig c;
        c.runtime_health_history_path = tmp / "runtime/health-history.json";
        c.update_status_path = tmp / "runtime/update-status.json";
        c.systemctl_program = (tmp / "bin/missing-systemctl").string();
        c.systemd_run_program = (tmp / "bin/missing-systemd-run").string();
        c.journalctl_program = (tmp / "bin/missing-journalctl").string();
        return c;
    }();
    // The progress and job state that the refusal tests set through `plain` is what service()
    // builds on. That is why set_install_progress and try_start_job on this instance change how
    // later restarts answer.
    LocalApiService plain{tmp / "state.json", tmp / "setup/staged-config.json", tmp / "setup/staged-secrets.json",
                          tmp / "setup/install-progress.json", std::nullopt};

    // Passed to probe as the staged secret forms. While it stays empty, only the secret-like
    // keyword rule redacts anything.
    common::SecretSet staged;  // none unless a test stages some

    // Builds from config as it stands at each call, so a fake installed mid-test applies to the
    // next probe or restart.
    LocalApiService service() const { return plain.with_recovery_config(config); }
    void systemctl(const std::string& body) { config.systemctl_program = fakes.add("systemctl", body); }
    void journalctl(const std::string& body) { config.journalctl_program = fakes.add("journalctl", body); }
    void systemd_run(const std::string& body) { config.systemd_run_program = fakes.add("systemd-run", body); }

    // The spec lookup is dereferenced without a check, so `unit` must be one of the six table
    // units. run_async drives the coroutine to its end.
    ServiceDiagnostics probe(std::string_view unit = "nginx.service") {
        return run_async(
            collect_single_service_diagnostics(service(), *troubleshooting_service_spec_by_unit(unit), staged));
    }
    // The request carries only the given headers. The shared `restarts` lets concurrent askers in
    // one test see each other's queued restarts.
    asio::awaitable<Reply> post_restart(std::string unit, Headers headers = write_headers) {
        Request req;
        req.headers = std::move(headers);
        return post_restart_troubleshooting_service(service(), req, {std::move(unit)}, restarts);
    }
    // The expectations show reply_text as the status code, a space, then the body.
    std::string restart(const std::string& unit, const Headers& headers = write_headers) {
        return reply_text(run_async(post_restart(unit, headers)));
    }

    // Declared after the methods, but it is an ordinary member. Sharing it is what lets the
    // one-turn test observe askers joining a waiting restart.
    ServiceRestarts restarts;  // shared by every restart of the test
};

// The table order is fixed: spec i must match row i, and every unit supports restart. Lookup
// returns the address of the table entry itself.
TEST(ServiceTable, SixUnitsInOrderWithHints) {
    struct Row {
        std::string_view unit, label, hint;
    };
    const std::vector<Row> rows = {
        {"tavo-velmar-ble.service", "BLE onboarding",
         "Restarting BLE onboarding re-reads bootstrap state and resumes advertising while the browser stays on the "
         "current LAN path."},
        {"tavo-velmar-local-api.service", "Local setup API",
         "Restarting the local setup API uses a delayed reconnect handoff, so this page may briefly lose contact "
         "before diagnostics reconnect."},
        {"tavo-velmar-daemon.service", "Runtime health daemon",
         "Restarting the runtime health daemon resumes service, resource, and bootstrap health history collection."},
        {"tavo-velmar-gateway.service", "Velmar gateway",
         "Restarting the managed Velmar gateway reloads the persisted runtime config and reconnects the configured "
         "provider and gateway surfaces."},
        {"nginx.service", "Nginx",
         "Restarting Nginx refreshes the browser-facing reverse proxy and any active requests may retry once."},
        {"avahi-daemon.service", "Local discovery",
         "Restarting local discovery refreshes the .local advertisement and name resolution may take a moment to "
         "settle."},
    };
    ASSERT_EQ(troubleshooting_service_specs.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].unit);
        EXPECT_EQ(troubleshooting_service_specs[i].unit, rows[i].unit);
        EXPECT_EQ(troubleshooting_service_specs[i].label, rows[i].label);
        EXPECT_TRUE(troubleshooting_service_specs[i].restart_supported);
        EXPECT_EQ(troubleshooting_service_restart_hint(rows[i].unit), rows[i].hint);
        EXPECT_EQ(troubleshooting_service_spec_by_unit(rows[i].unit), &troubleshooting_service_specs[i]);
    }
    // Lookup is an exact match. Surrounding spaces, other letter case, a bare name, an empty
    // string or an unknown unit all give nullptr.
    for (std::string_view odd : {" nginx.service", "nginx.service ", "NGINX.service", "nginx", "", "sshd.service"})
        EXPECT_EQ(troubleshooting_service_spec_by_unit(odd), nullptr) << odd;
    // A unit outside the table has an empty hint rather than an error.
    EXPECT_EQ(troubleshooting_service_restart_hint("sshd.service"), "");
}

// read_service_state takes the first stdout line that is still filled after trimming spaces and
// CR, and ignores the exit status. For example, "\n  inactive \r\n" with exit 3 reads as
// "inactive". If stdout is blank it falls back to the first filled stderr line, and if both are
// blank it gives "unknown". The note stays empty as long as the program ran.
TEST_F(Diagnostics, ServiceStateFromEitherStream) {
    struct Row {
        const char* name;
        std::string body;
        std::string state;
    };
    const std::vector<Row> rows = {
        {"active", "echo active", "active"},
        {"stopped unit exits 3", "printf '\\n  inactive \\r\\n'; exit 3", "inactive"},
        {"first filled line", "printf '\\n\\nfailed\\nsecond\\n'; exit 3", "failed"},
        {"stderr when stdout is blank",
         "printf '  \\n'; echo ' ' >&2; echo 'Failed to get unit file state for x.service: No such file' >&2; exit 1",
         "Failed to get unit file state for x.service: No such file"},
        {"nothing at all", "exit 4", "unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        systemctl(row.body);
        ServiceState s = run_async(read_service_state(config.systemctl_program, "is-active", "x.service"));
        EXPECT_EQ(s.state, row.state);
        EXPECT_EQ(s.note, std::nullopt);
    }
    // A program that cannot be executed reads as "unknown", and the note names the verb, the unit
    // and the OS error.
    ServiceState missing = run_async(read_service_state((tmp / "bin/none").string(), "is-enabled", "x.service"));
    EXPECT_EQ(missing.state, "unknown");
    EXPECT_EQ(missing.note, "is-enabled unavailable for x.service: No such file or directory (os error 2)");
    // The last recorded call is still the final is-active row, which shows the missing program
    // left no entry in the fakes log.
    EXPECT_EQ(fakes.calls().back(), "systemctl is-active x.service");
}

// Journal lines are trimmed and blank ones are dropped. A secret-like word in any letter case
// replaces its whole line with <redacted>, and stdout wins over stderr. The note is always the
// unit's restart hint. When there are no logs, a sentence follows it: "No recent logs" if both
// streams are silent, otherwise "Recent logs unavailable" with the first filled stderr line or the
// OS error.
TEST_F(Diagnostics, JournalLinesAndNotes) {
    const std::string hint(troubleshooting_service_restart_hint("nginx.service"));
    struct Row {
        const char* name;
        std::string body;  // "" leaves journalctl missing
        std::vector<std::string> logs;
        std::string note;
    };
    const std::vector<Row> rows = {
        {"healthy unit", "printf 'l1\\r\\n\\n   \\r\\n  l2  \\nl3\\n'", {"l1", "l2", "l3"}, hint},
        {"secret-like lines in any case",
         "printf 'ok line\\nusing PassWord=hunter2\\nbearer ToKeN abc\\napi_KEY set\\npsk\\n'",
         {"ok line", "<redacted>", "<redacted>", "<redacted>", "<redacted>"}, hint},
        {"logs win over stderr", "echo line; echo 'warning: partial' >&2", {"line"}, hint},
        {"nothing on either stream", "exit 0", {}, hint + " No recent logs available for nginx.service."},
        {"only an error line", "printf '\\n  No journal files were found.  \\r\\nmore\\n' >&2; exit 1", {},
         hint + " Recent logs unavailable for nginx.service: No journal files were found."},
        {"journalctl missing", "", {},
         hint + " Recent logs unavailable for nginx.service: No such file or directory (os error 2)"},
    };
    // The same fake answers both is-active and is-enabled, which is why enabled_state also reads
    // "active" below.
    systemctl("echo active");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.body.empty())
            config.journalctl_program = (tmp / "bin/none").string();
        else
            journalctl(row.body);
        ServiceDiagnostics d = probe();
        EXPECT_EQ(d.unit, "nginx.service");
        EXPECT_EQ(d.label, "Nginx");
        EXPECT_EQ(d.active_state, "active");
        EXPECT_EQ(d.enabled_state, "active");
        EXPECT_TRUE(d.restart_supported);
        EXPECT_EQ(d.recent_logs, row.logs);
        EXPECT_EQ(d.note, row.note);
    }
    // Removing the log first keeps the earlier rows' calls out of the list. The row must run
    // is-active, then is-enabled, then journalctl asking for six short-iso lines, in that order.
    journalctl("echo l");
    fs::remove(fakes.log());
    probe("avahi-daemon.service");
    EXPECT_EQ(fakes.calls(), (std::vector<std::string>{
                                 "systemctl is-active avahi-daemon.service",
                                 "systemctl is-enabled avahi-daemon.service",
                                 "journalctl --unit avahi-daemon.service --lines 6 --no-pager --quiet --output short-iso",
                             }));
}

// With systemctl missing, both states read "unknown". Each failed query appends its own sentence
// after the hint in query order, while journal lines are still collected.
TEST_F(Diagnostics, SystemctlMissingGivesBothNotes) {
    journalctl("echo one");
    ServiceDiagnostics d = probe("tavo-velmar-ble.service");
    EXPECT_EQ(d.active_state, "unknown");
    EXPECT_EQ(d.enabled_state, "unknown");
    EXPECT_EQ(d.recent_logs, std::vector<std::string>{"one"});
    EXPECT_EQ(d.note, std::string(troubleshooting_service_restart_hint("tavo-velmar-ble.service")) +
                          " is-active unavailable for tavo-velmar-ble.service: No such file or directory (os error 2)"
                          " is-enabled unavailable for tavo-velmar-ble.service: No such file or directory (os error 2)");
}

// The fake systemctl answers by verb, and journalctl echoes its second argument, the unit after
// --unit. Six rows of three calls each give the 18 recorded calls.
TEST_F(Diagnostics, ReportHasSixServicesInOrderAndEverySection) {
    systemctl("case \"$1\" in is-active) echo active;; is-enabled) echo enabled;; esac");
    journalctl("echo \"log of $2\"");
    // generated_at_unix must fall between two clock reads taken around the build.
    const std::uint64_t before = common::unix_now();
    TroubleshootingDiagnosticsResponse r = run_async(build_troubleshooting_diagnostics_response(service()));
    EXPECT_GE(r.generated_at_unix, before);
    EXPECT_LE(r.generated_at_unix, common::unix_now());
    ASSERT_EQ(r.services.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r.services[i].unit, troubleshooting_service_specs[i].unit);
        EXPECT_EQ(r.services[i].enabled_state, "enabled");
        EXPECT_EQ(r.services[i].recent_logs, std::vector<std::string>{"log of " + r.services[i].unit});
        EXPECT_EQ(r.services[i].note, std::string(troubleshooting_service_restart_hint(r.services[i].unit)));
    }
    EXPECT_EQ(r.runtime_health.history_path, config.runtime_health_history_path.string());
    // With no history file, no update status and no staged draft, each section still appears and
    // carries a fixed note rather than failing the report.
    EXPECT_EQ(r.runtime_health.note, "Runtime health history has not been written yet.");
    EXPECT_EQ(r.install_checkpoints.note,
              "No staged setup draft is present, so Phase 3 checkpoint status is unavailable.");
    EXPECT_EQ(r.update_status.note, "Update status has not been written yet.");
    EXPECT_EQ(r.update_history.history_path, (tmp / "runtime/update-history.json").string());
    EXPECT_EQ(r.cloud_bridge.notes.size(), 2u);
    EXPECT_EQ(fakes.calls().size(), 18u);

    // The HTTP handler answers the same report as 200 application/json. Its body must begin with
    // generated_at_unix and list the service fields in this order, so the serialized field order
    // is part of the contract.
    Reply reply = run_async(get_troubleshooting_diagnostics(service()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->body.rfind(R"({"generated_at_unix":)", 0), 0u);
    EXPECT_NE(reply->body.find(R"(,"services":[{"unit":"tavo-velmar-ble.service","label":"BLE onboarding",)"
                               R"("active_state":"active","enabled_state":"enabled","restart_supported":true,)"
                               R"("recent_logs":["log of tavo-velmar-ble.service"],"note":"Restarting BLE)"),
              std::string::npos);
}

// A gateway that logs its credentials as gateways do: each form of each staged secret
// hides its whole line, in every row of the report; lines without one stay.
TEST_F(Diagnostics, StagedSecretsHideJournalLinesInEveryForm) {
    // The secrets file is written 0600 beside the draft.
    zq::testing::write_file(tmp / "setup/staged-config.json", StagedSecretLines::draft_file());
    zq::testing::write_file(tmp / "setup/staged-secrets.json", StagedSecretLines::secrets_file(), 0600);
    std::string journal;
    std::vector<std::string> expected;
    for (const auto& line : StagedSecretLines::secret_lines()) {
        // Each secret line first passes the keyword rule unchanged, so only the staged-secret rule
        // can hide it in the report.
        ASSERT_EQ(common::redact_secret_like_text(line.text), line.text) << line.form;  // the keyword rule keeps it
        journal += line.text + "\n";
        expected.push_back("<redacted>");
    }
    for (const auto& line : StagedSecretLines::control_lines()) {
        journal += line + "\n";
        // Control lines carry no staged secret and must come back verbatim, in order after the
        // redacted ones.
        expected.push_back(line);
    }
    zq::testing::write_file(tmp / "journal.txt", journal);
    systemctl("echo active");
    journalctl("cat '" + (tmp / "journal.txt").string() + "'");

    TroubleshootingDiagnosticsResponse r = run_async(build_troubleshooting_diagnostics_response(service()));
    ASSERT_EQ(r.services.size(), 6u);
    // The fake journal ignores its unit argument, so every row shows the same lines and must be
    // redacted the same way.
    for (const auto& row : r.services) EXPECT_EQ(row.recent_logs, expected) << row.unit;
    // The serialized body is searched too, so no secret text reaches the reply by another field.
    const std::string body = json::write_compact(r);
    for (const auto& line : StagedSecretLines::secret_lines())
        EXPECT_EQ(body.find(line.text), std::string::npos) << line.form;

    // journalctl's own complaint on stderr: a staged secret hides it; a secret-like word
    // alone does not.
    const std::string hint(troubleshooting_service_restart_hint("nginx.service"));
    // The same forms the report builds are passed directly, to test one row whose journalctl fails
    // with the secret on stderr.
    const common::SecretSet forms = read_staged_secret_forms(service());
    for (const auto& line : StagedSecretLines::secret_lines()) {
        SCOPED_TRACE(line.form);
        zq::testing::write_file(tmp / "complaint.txt", line.text + "\n");
        journalctl("cat '" + (tmp / "complaint.txt").string() + "' >&2; exit 1");
        ServiceDiagnostics d = run_async(
            collect_single_service_diagnostics(service(), *troubleshooting_service_spec_by_unit("nginx.service"), forms));
        EXPECT_TRUE(d.recent_logs.empty());
        // Only the complaint is replaced. The hint and the "Recent logs unavailable" prefix stay.
        EXPECT_EQ(d.note, hint + " Recent logs unavailable for nginx.service: <redacted>");
    }
    // A complaint that holds no staged secret is shown whole, even though it contains the word
    // token.
    journalctl("echo 'journal token store is locked' >&2; exit 1");
    EXPECT_EQ(probe().note, hint + " Recent logs unavailable for nginx.service: journal token store is locked");
}

// The forms logging and encoding code gives a staged secret (JSON escapes, Python's and the
// shell's backslash escapes, percent-encoding of other kinds and twice over, URL-safe
// Base64, a password after a login of any length) hide the journal line and every text the
// health daemon's files hold; the short secret inside words, Base64, percent-encoding and
// escapes of other text stay.
TEST_F(Diagnostics, StagedSecretsInDecodedFormsHideEveryOutsideText) {
    // Same staging as above, but the journal lines now hold the secrets in encoded or escaped
    // forms.
    zq::testing::write_file(tmp / "setup/staged-config.json", StagedSecretLines::draft_file());
    zq::testing::write_file(tmp / "setup/staged-secrets.json", StagedSecretLines::secrets_file(), 0600);
    const auto lines = StagedSecretLines::decoded_lines();
    auto kept = StagedSecretLines::decoded_control_lines();
    // Kept lines are the decoded control lines followed by the plain control lines. None may be
    // hidden.
    for (const auto& line : StagedSecretLines::control_lines()) kept.push_back(line);
    std::string journal;
    std::vector<std::string> expected;
    for (const auto& line : lines) {
        ASSERT_EQ(common::redact_secret_like_text(line.text), line.text) << line.form;
        journal += line.text + "\n";
        expected.push_back("<redacted>");
    }
    for (const auto& line : kept) {
        journal += line + "\n";
        expected.push_back(line);
    }
    zq::testing::write_file(tmp / "journal.txt", journal);
    systemctl("echo active");
    journalctl("cat '" + (tmp / "journal.txt").string() + "'");

    // Each text once in each of the daemon's text fields: one snapshot, one status, one
    // history entry per line.
    std::vector<std::string> texts;
    // Secret texts come first and kept texts follow, so an index below lines.size() marks a text
    // that must read <redacted>.
    for (const auto& line : lines) texts.push_back(line.text);
    texts.insert(texts.end(), kept.begin(), kept.end());
    OJ snapshots = OJ::array();
    OJ entries = OJ::array();
    // Each text becomes one health snapshot and one update-history entry, with the text in every
    // text field.
    for (const std::string& text : texts) {
        snapshots.push_back(health_snapshot_with(text));
        OJ entry = OJ::object();
        entry["summary"] = text;
        entry["warnings"] = OJ::array({text});
        entry["note"] = text;
        entries.push_back(entry);
    }
    OJ history = OJ::object();
    history["snapshots"] = snapshots;
    zq::testing::write_file(config.runtime_health_history_path, history.dump());
    OJ updates = OJ::object();
    updates["entries"] = entries;
    zq::testing::write_file(tmp / "runtime/update-history.json", updates.dump());

    const common::SecretSet forms = read_staged_secret_forms(service());
    // The status file is rewritten for each text in turn. collect_update_status must redact
    // summary, component integrity, warnings and note alike for a secret text, and keep every
    // other text verbatim.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string shown = i < lines.size() ? "<redacted>" : texts[i];
        SCOPED_TRACE(i < lines.size() ? lines[i].form : texts[i].c_str());
        OJ component = OJ::object();
        component["component"] = "velmar";
        component["integrity"] = texts[i];
        OJ update = OJ::object();
        update["summary"] = texts[i];
        update["components"] = OJ::array({component});
        update["warnings"] = OJ::array({texts[i]});
        update["note"] = texts[i];
        zq::testing::write_file(config.update_status_path, update.dump());
        const TroubleshootingUpdateStatus status = collect_update_status(config.update_status_path, forms);
        ASSERT_TRUE(status.latest);
        EXPECT_EQ(status.latest->summary, shown);
        EXPECT_EQ(status.latest->components.at(0).integrity, shown);
        EXPECT_EQ(status.latest->warnings, std::vector<std::string>{shown});
        EXPECT_EQ(status.latest->note, shown);
    }

    TroubleshootingDiagnosticsResponse r = run_async(build_troubleshooting_diagnostics_response(service()));
    ASSERT_EQ(r.services.size(), 6u);
    for (const auto& row : r.services) EXPECT_EQ(row.recent_logs, expected) << row.unit;
    // Newest first, eight of them: the last eight texts, all kept but the first.
    ASSERT_EQ(r.runtime_health.recent.size(), 8u);
    ASSERT_EQ(r.update_history.recent.size(), 8u);
    // k counts from the newest entry, so with n texts recent[0] pairs with texts[n-1] and
    // recent[7] with texts[n-8].
    for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t i = texts.size() - 1 - k;
        const std::string shown = i < lines.size() ? "<redacted>" : texts[i];
        const auto& snapshot = r.runtime_health.recent[k];
        EXPECT_EQ(snapshot.overall, shown) << i;
        EXPECT_EQ(snapshot.network_detail, shown) << i;
        EXPECT_EQ(snapshot.network_warnings, std::vector<std::string>{shown}) << i;
        EXPECT_EQ(snapshot.services.at(0).detail, shown) << i;
        EXPECT_EQ(snapshot.remediation_hints, std::vector<std::string>{shown}) << i;
        const auto& entry = r.update_history.recent[k];
        EXPECT_EQ(entry.summary, shown) << i;
        EXPECT_EQ(entry.warnings, std::vector<std::string>{shown}) << i;
        EXPECT_EQ(entry.note, shown) << i;
    }
    // The rows of the secrets: each one the newest health snapshot in turn.
    for (const auto& line : lines) {
        // Only the newest eight snapshots are shown and the secret texts come first. So each
        // secret is written alone as the newest snapshot to check redaction in latest.
        SCOPED_TRACE(line.form);
        OJ one = OJ::object();
        one["snapshots"] = OJ::array({health_snapshot_with(line.text)});
        zq::testing::write_file(config.runtime_health_history_path, one.dump());
        const TroubleshootingRuntimeHealth health = collect_runtime_health_history(config.runtime_health_history_path, forms);
        ASSERT_TRUE(health.latest);
        EXPECT_EQ(health.latest->services.at(0).detail, "<redacted>");
    }
    // leaks_part_of looks for any fragment of each staged value in the body, not only the whole
    // value.
    const std::string body = json::write_compact(r);
    for (const auto& value : StagedSecretLines::values())
        EXPECT_FALSE(zq::testing::leaks_part_of(body, value)) << value;
}

// A journal the cap cuts one byte before the end of a staged secret, in the widest form
// last (the longest form, an AUTH PLAIN line, in Base64 written in \u escapes): the cut
// line keeps its head, up to the tail the report's secrets hold back, and shows no part of
// the secret.
TEST_F(Diagnostics, AJournalLineCutByTheCapKeepsItsHeadAndNoPartOfASecret) {
    zq::testing::write_file(tmp / "setup/staged-config.json", StagedSecretLines::draft_file());
    zq::testing::write_file(tmp / "setup/staged-secrets.json", StagedSecretLines::secrets_file(), 0600);
    const common::SecretSet forms = read_staged_secret_forms(service());
    // cut_tail_bytes is how many trailing bytes the set withholds from output that the cap has
    // cut. A secret straddling the cut therefore cannot be partly shown.
    const std::size_t held_back = forms.cut_tail_bytes();
    const std::pair<const char*, std::string> cases[] = {
        {"raw", StagedSecretLines::provider_value},
        {"a bytes repr", R"(b'Gr\xc3\xbc\xc3\x9f it\'s "Mine" 7zq')"},
        {"AUTH PLAIN in \\u escapes",
         zq::testing::each_byte_as("AGluYm94QHpxLWV4YW1wbGUudGVzdAB6cSBQdy80Kzd4OTpjIQ==", "\\u%04x")},
    };
    systemctl("echo active");
    for (const auto& [name, form] : cases) {
        SCOPED_TRACE(name);
        // The form plus its head must fit in the held-back tail and the 50 bytes of head the row
        // must keep.
        ASSERT_LT(form.size(), held_back + 50);
        const std::string head = zq::testing::head_of_a_cut_line(form.size(), held_back, 50);
        // The uncut line does contain a staged form, so showing the cut tail would show part of a
        // secret.
        EXPECT_TRUE(forms.found_in(head + form));
        // Blank lines first, so the cut line is the only one shown.
        const std::size_t blanks = common::child_output_cap - head.size() - (form.size() - 1);
        zq::testing::write_file(tmp / "journal.txt", std::string(blanks, '\n') + head + form + " done\n");
        journalctl("cat '" + (tmp / "journal.txt").string() + "'");
        ServiceDiagnostics d = run_async(
            collect_single_service_diagnostics(service(), *troubleshooting_service_spec_by_unit("nginx.service"), forms));
        // Withholding the tail leaves only the head's first 50 bytes. The blank lines are dropped,
        // so this is the only log line.
        EXPECT_EQ(d.recent_logs, std::vector<std::string>{head.substr(0, 50)});
    }
}

// A journal line of 1.2 MB of euro signs after one or two letters: the cap, and the tail
// a staged secret holds back, cut it between whole characters, so it ends in a euro sign
// and in no U+FFFD.
TEST_F(Diagnostics, AJournalLineCutByTheCapEndsInAWholeCharacter) {
    // The euro sign is three UTF-8 bytes, so 400000 of them make 1.2 MB, well past the cap.
    const std::string euro = "\xe2\x82\xac";
    std::string signs;
    for (int i = 0; i < 400000; ++i) signs += euro;
    systemctl("echo active");
    for (const std::string letters : {"a", "ab"}) {
        for (const bool staged_one : {false, true}) {
            SCOPED_TRACE(letters + (staged_one ? ", a secret staged" : ", nothing staged"));
            // Reset each round, so the unstaged rounds withhold whatever an empty set withholds.
            staged = common::SecretSet();
            if (staged_one) staged.add("zq-hook-7Hd2Kq9Lm4Xw8Rp3");
            // room is what is left after the letters and the withheld tail. The line keeps room
            // rounded down to whole signs: room 10 gives 9 bytes, three signs. One or two letters
            // shift where the cut falls inside a sign.
            const std::size_t room = common::child_output_cap - staged.cut_tail_bytes() - letters.size();
            zq::testing::write_file(tmp / "journal.txt", letters + signs + "\n");
            journalctl("cat '" + (tmp / "journal.txt").string() + "'");
            ServiceDiagnostics d = probe();
            ASSERT_EQ(d.recent_logs.size(), 1u);
            const std::string& line = d.recent_logs[0];
            EXPECT_EQ(line.size(), letters.size() + room / 3 * 3);
            // The last nine bytes must be three whole signs, so no partial sequence or replacement
            // character ends the line.
            EXPECT_EQ(line.substr(line.size() - std::min<std::size_t>(line.size(), 9)), euro + euro + euro);
            EXPECT_TRUE(line == letters + signs.substr(0, room / 3 * 3));
        }
    }
}

// The second rule only adds what the secrets file holds: without a readable one the
// report is whole and hides only secret-like words.
TEST_F(Diagnostics, NoReadableStagedSecretsHideNothingMore) {
    const std::string line = StagedSecretLines::secret_lines().front().text;
    journalctl("echo '" + line + "'; echo 'api token refreshed'");
    systemctl("echo active");
    struct Case {
        const char* name;
        std::function<void()> stage;
    };
    const fs::path secrets = tmp / "setup/staged-secrets.json";
    // Each case leaves the secrets file absent, not JSON, a directory, or holding a non-UTF-8
    // byte. Every case must give an empty set. The report still builds, keeping the first line and
    // redacting "api token refreshed" by keyword alone.
    const Case cases[] = {
        {"no secrets file", [] {}},
        {"secrets file not JSON", [&] { zq::testing::write_file(secrets, "{\"updated_at_unix\":"); }},
        {"secrets file a directory", [&] { fs::create_directories(secrets / "inner"); }},
        {"secrets file not UTF-8", [&] { zq::testing::write_file(secrets, "{\"updated_at_unix\":1,\"x\":\"\xff\"}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing setup each round keeps a directory or file from the previous case from carrying
        // over.
        fs::remove_all(tmp / "setup");
        zq::testing::write_file(tmp / "setup/staged-config.json", StagedSecretLines::draft_file());
        c.stage();
        EXPECT_TRUE(read_staged_secret_forms(service()).empty());
        TroubleshootingDiagnosticsResponse r = run_async(build_troubleshooting_diagnostics_response(service()));
        ASSERT_EQ(r.services.size(), 6u);
        for (const auto& row : r.services)
            EXPECT_EQ(row.recent_logs, (std::vector<std::string>{line, "<redacted>"})) << row.unit;
    }
    // Secrets without a draft still count; the draft only names the logins, which a short
    // password needs.
    fs::remove_all(tmp / "setup");
    // With the draft gone, the secrets file alone must still yield forms that find every staged
    // value.
    zq::testing::write_file(secrets, StagedSecretLines::secrets_file(), 0600);
    const common::SecretSet alone = read_staged_secret_forms(service());
    for (const auto& v : StagedSecretLines::values()) EXPECT_TRUE(alone.found_in(v)) << v;
    // The password is found in Base64 at any alignment, so its AUTH PLAIN line too.
    EXPECT_TRUE(alone.found_in("AG1haWxAenEtZXhhbXBsZS50ZXN0AHpxIFB3LzQrN3g5OmMh"));
}

// Every table unit except the API's own gets systemctl reset-failed, then systemctl --no-block
// restart, answered 202 with its own message. The log is removed per row, so only that row's calls
// are compared.
TEST_F(Diagnostics, RestartRunsResetFailedThenTheRestart) {
    systemctl("");
    systemd_run("");
    struct Row {
        std::string unit;
        std::string message;
        std::vector<std::string> calls;  // after the reset-failed call
    };
    const std::vector<Row> rows = {
        {"tavo-velmar-ble.service",
         "Restart requested for BLE onboarding. The Pi will resume advertising after the service settles while this "
         "browser session stays on the current LAN path.",
         {"systemctl --no-block restart tavo-velmar-ble.service"}},
        {"tavo-velmar-daemon.service",
         "Restart requested for Runtime health daemon. Give the device a moment to settle, then refresh diagnostics.",
         {"systemctl --no-block restart tavo-velmar-daemon.service"}},
        {"tavo-velmar-gateway.service",
         "Restart requested for Velmar gateway. Give the device a moment to settle, then refresh diagnostics.",
         {"systemctl --no-block restart tavo-velmar-gateway.service"}},
        {"nginx.service", "Restart requested for Nginx. Give the device a moment to settle, then refresh diagnostics.",
         {"systemctl --no-block restart nginx.service"}},
        {"avahi-daemon.service",
         "Restart requested for Local discovery. Give the device a moment to settle, then refresh diagnostics.",
         {"systemctl --no-block restart avahi-daemon.service"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.unit);
        fs::remove(fakes.log());
        // The expected body is the serialized RecoveryActionResponse, so it follows that type's
        // JSON field names.
        EXPECT_EQ(restart(row.unit), "202 " + json::write_compact(RecoveryActionResponse{true, row.message}));
        std::vector<std::string> calls{"systemctl reset-failed " + row.unit};
        calls.insert(calls.end(), row.calls.begin(), row.calls.end());
        EXPECT_EQ(fakes.calls(), calls);
    }
}

// The API's own unit is restarted by a transient systemd-run oneshot unit. It fires after 3 s and
// runs the configured systemctl restart, and its name ends in a unix timestamp.
TEST_F(Diagnostics, OwnUnitRestartsThroughADelayedTransientUnit) {
    systemctl("");
    systemd_run("");
    const std::uint64_t before = common::unix_now();
    EXPECT_EQ(restart("tavo-velmar-local-api.service"),
              R"(202 {"accepted":true,"message":"Restart requested for Local setup API. The page may briefly lose )"
              R"(contact while the delayed reconnect handoff completes."})");
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "systemctl reset-failed tavo-velmar-local-api.service");
    const std::string prefix = "systemd-run --unit tavo-velmar-local-api-delayed-restart-";
    ASSERT_EQ(calls[1].rfind(prefix, 0), 0u) << calls[1];
    // The timestamp runs from the prefix to the next space. It is parsed and must lie between
    // clock reads taken around the restart.
    std::size_t end = calls[1].find(' ', prefix.size());
    const std::uint64_t stamp = std::stoull(calls[1].substr(prefix.size(), end - prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, common::unix_now());
    EXPECT_EQ(calls[1].substr(end), " --collect --service-type=oneshot --on-active 3s " + config.systemctl_program +
                                        " --no-block restart tavo-velmar-local-api.service");
}

// reset-failed exits 1, the nginx restart exits 3, and systemd-run is killed by signal 9. A failed
// reset-failed only logs a warning. The restart's failure becomes a 500 naming the full command
// line and the exit status or signal. Four calls in all: two reset-failed, one restart, one
// systemd-run.
TEST_F(Diagnostics, RestartFailures) {
    CapturedLog log;
    systemctl("case \"$*\" in *reset-failed*) exit 1;; *restart*) exit 3;; esac");
    systemd_run("kill -9 $$");
    EXPECT_EQ(restart("nginx.service"), "500 failed to restart Nginx: command failed: " + config.systemctl_program +
                                            " --no-block restart nginx.service (exit status: 3)");
    const std::string run_line = "--collect --service-type=oneshot --on-active 3s " + config.systemctl_program +
                                 " --no-block restart tavo-velmar-local-api.service";
    std::string own = restart("tavo-velmar-local-api.service");
    EXPECT_EQ(own.rfind("500 failed to schedule delayed restart for Local setup API: command failed: " +
                            config.systemd_run_program + " --unit tavo-velmar-local-api-delayed-restart-",
                        0),
              0u)
        << own;
    EXPECT_NE(own.find(run_line + " (signal: 9"), std::string::npos) << own;
    // A failing reset-failed is only a warning each time; the restart was still tried.
    EXPECT_EQ(log.count("best-effort recovery command failed"), 2u);
    EXPECT_EQ(fakes.calls().size(), 4u);

    // A program that cannot be executed says "failed to execute" with the OS error, instead of
    // "command failed" with a status.
    config.systemctl_program = (tmp / "bin/none").string();
    EXPECT_EQ(restart("avahi-daemon.service"), "500 failed to restart Local discovery: failed to execute " +
                                                   config.systemctl_program +
                                                   " --no-block restart avahi-daemon.service: No such file or "
                                                   "directory (os error 2)");
}

// The rows fix the order of checks. The header comes first, so it answers 401 even for an unknown
// unit during a job. A running job comes next, so it answers 409 even for an unknown unit. Exact
// unit lookup comes last, answering 400. No refusal calls any program.
TEST_F(Diagnostics, RestartRefusalsInOrder) {
    systemctl("");
    struct Row {
        const char* name;
        bool running;
        Headers headers;
        std::string unit;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"no write header, job running", true, {}, "sshd.service", "401 missing local setup write header"},
        {"wrong write header", false, {{"x-tavo-local-write", "SETUP-UI"}}, "nginx.service",
         "401 invalid local setup write header"},
        {"job running, unit not in the table", true, write_headers, "sshd.service",
         "409 recovery actions are unavailable while local setup orchestration is running"},
        {"leading space", false, write_headers, " nginx.service",
         "400 unsupported troubleshooting service unit:  nginx.service"},
        {"other letter case", false, write_headers, "Nginx.service",
         "400 unsupported troubleshooting service unit: Nginx.service"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Sets the progress on `plain`, which each restart's service() builds on.
        plain.set_install_progress(
            InstallProgress::make(row.running ? InstallState::running : InstallState::idle, "s", "d"));
        EXPECT_EQ(restart(row.unit, row.headers), row.answer);
    }
    EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
}  // namespace zq::api

namespace zq::api {
namespace {

// A draft saved while a job runs publishes "idle"; the job's own mark still refuses.
TEST_F(Diagnostics, RestartRefusedWhileAJobOfThisProcessRunsUnderAnIdleValue) {
    // try_start_job marks a job for this process, and publishing an idle progress value afterwards
    // does not clear that mark. Only destroying the guard ends it, after which a restart is
    // accepted.
    systemctl("");
    auto started = plain.try_start_job(InstallProgress::make(InstallState::queued, "runtime-cleanup-queued", "q"),
                                       ApiError::conflict("busy"));
    ASSERT_TRUE(started);
    plain.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "saved"));
    EXPECT_EQ(restart("nginx.service"), "409 recovery actions are unavailable while local setup orchestration is running");
    EXPECT_TRUE(fakes.calls().empty());
    { JobGuard done = std::move(started->guard); }
    EXPECT_EQ(restart("nginx.service").substr(0, 4), "202 ");
}

}  // namespace
}  // namespace zq::api

namespace zq::api {
namespace {

using namespace std::chrono_literals;

// A probe past the deadline reads as a command that could not be run; the report goes on
// with the next probe, and what the stuck child started is killed with it.
TEST_F(Diagnostics, AProbePastTheDeadlineReadsAsACommandThatCouldNotBeRun) {
    // is-enabled and journalctl never finish within the 200 ms deadline, while is-active answers
    // at once. Each timeout reads as its own note sentence rather than failing the row. The
    // journal fake first starts a background sleep and records its pid.
    config.command_deadline = 200ms;
    const fs::path left = tmp / "left.pid";
    systemctl("case \"$1\" in is-enabled) exec sleep 120;; *) echo active;; esac");
    journalctl("sleep 120 & echo $! > '" + left.string() + "'; exec sleep 120");
    ServiceDiagnostics d = probe();
    EXPECT_EQ(d.active_state, "active");
    EXPECT_EQ(d.enabled_state, "unknown");
    EXPECT_TRUE(d.recent_logs.empty());
    EXPECT_EQ(d.note, std::string(troubleshooting_service_restart_hint("nginx.service")) +
                          " is-enabled unavailable for nginx.service: did not finish within 200 ms"
                          " Recent logs unavailable for nginx.service: did not finish within 200 ms");
    const std::string pid = zq::testing::read_file(left);
    ASSERT_FALSE(pid.empty());
    // The first line of the pid file names the background sleep. In /proc/<pid>/stat the state
    // letter follows the closing parenthesis, so ") Z " marks a zombie, and an empty read means
    // the process is gone.
    const fs::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
    // Gone, or a zombie its new parent has yet to reap.
    EXPECT_TRUE(zq::test::eventually([&] {
        const std::string stat = zq::testing::read_file(proc / "stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));

    // The whole report answers, every row past its deadline.
    systemctl("exec sleep 120");
    journalctl("exec sleep 120");
    // Every command now times out, yet the report still returns six rows. Each row reads "unknown"
    // and its note ends with the journal timeout sentence.
    TroubleshootingDiagnosticsResponse r = run_async(build_troubleshooting_diagnostics_response(service()));
    ASSERT_EQ(r.services.size(), 6u);
    for (const auto& row : r.services) {
        EXPECT_EQ(row.active_state, "unknown") << row.unit;
        EXPECT_TRUE(row.note->ends_with(" Recent logs unavailable for " + row.unit + ": did not finish within 200 ms"))
            << *row.note;
    }
}

// The deadline stands where the exit status would: the command ran and did not finish.
TEST_F(Diagnostics, ARestartPastTheDeadlineAnswersAsAFailedCommand) {
    // A restart whose command outlives the deadline answers 500, with "did not finish within 200
    // ms" where the exit status would stand.
    config.command_deadline = 200ms;
    CapturedLog log;
    systemctl("exec sleep 120");
    systemd_run("exec sleep 120");
    EXPECT_EQ(restart("nginx.service"), "500 failed to restart Nginx: command failed: " + config.systemctl_program +
                                            " --no-block restart nginx.service (did not finish within 200 ms)");
    const std::string own = restart("tavo-velmar-local-api.service");
    EXPECT_EQ(own.rfind("500 failed to schedule delayed restart for Local setup API: command failed: " +
                            config.systemd_run_program + " --unit tavo-velmar-local-api-delayed-restart-",
                        0),
              0u)
        << own;
    EXPECT_TRUE(own.ends_with(" --no-block restart tavo-velmar-local-api.service (did not finish within 200 ms)"))
        << own;
    // A reset-failed past the deadline is a warning; the restart is still tried.
    EXPECT_EQ(log.count("best-effort recovery command failed"), 2u);
    // Both reset-failed calls time out, and each is logged as a warning naming its full command
    // line.
    EXPECT_NE(log.text().find("command failed: " + config.systemctl_program +
                              " reset-failed nginx.service (did not finish within 200 ms)"),
              std::string::npos);
    EXPECT_EQ(fakes.calls().size(), 4u);
}

// Runs `io` until `done` holds (30 s at most); its last answer.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
    // run_for returns once the context is out of work or the slice ends, and restart is required
    // before running a stopped context again. Polling done between 10 ms slices lets the loop end
    // as soon as it holds. The final done() lets a success on the last slice count.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(10ms);
    }
    return done();
}

// A fake body that notes a second child running beside it in `overlap` and makes the
// first nginx restart wait for `release`; every later one exits with `later_status`.
std::string one_at_a_time(const fs::path& dir, int later_status) {
    // mkdir is atomic, so a second instance running alongside fails it and touches overlap. The
    // first nginx restart creates `first` and polls for release, up to 3000 × 10 ms = 30 s. Later
    // nginx restarts exit with later_status, every other call exits 0, and rmdir frees the marker
    // for the next child.
    const std::string d = "'" + dir.string() + "/";
    return "mkdir " + d + "running' 2>/dev/null || : > " + d + "overlap'\n"
           "status=0\n"
           "if [ \"$*\" = '--no-block restart nginx.service' ]; then\n"
           "  if [ -e " + d + "first' ]; then status=" + std::to_string(later_status) + "; else\n"
           "    : > " + d + "first'; i=0\n"
           "    while [ ! -e " + d + "release' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
           "  fi\n"
           "fi\n"
           "rmdir " + d + "running'\n"
           "exit $status";
}

// Restarts take one turn, so their children run one at a time; a restart asked for while
// another of its unit waits to begin shares that one's outcome, and nothing runs for an
// asker before its restart's turn.
TEST_F(Diagnostics, RestartsTakeOneTurnAndAUnitsWaitingRestartIsShared) {
    // The first nginx asker holds its restart while five more ask. Afterwards avahi and the own
    // unit each run once, and the three waiting nginx askers share one more restart. That gives 2
    // + 2 + 2 + 2 = 8 calls.
    systemctl(one_at_a_time(tmp.path(), 3));
    systemd_run(one_at_a_time(tmp.path(), 3));
    asio::io_context io;
    std::vector<std::string> answers;
    auto ask = [&](std::string unit) {
        asio::co_spawn(io, [&, unit]() -> asio::awaitable<void> {
            answers.push_back(unit + " " + reply_text(co_await post_restart(unit)));
        }, asio::detached);
    };
    ask("nginx.service");
    // Waits until the first restart's script is actually running, so the later askers all arrive
    // during it.
    ASSERT_TRUE(run_until(io, [&] { return fs::exists(tmp / "first"); }));
    for (const char* unit : {"nginx.service", "avahi-daemon.service", "nginx.service", "tavo-velmar-local-api.service",
                             "nginx.service"})
        ask(unit);
    io.restart();
    // poll runs only the handlers that are ready, without blocking. The queued askers make
    // progress but must not reach any program.
    io.poll();
    // Only the first asker's reset-failed and restart have run.
    EXPECT_EQ(fakes.calls().size(), 2u) << "the askers' restarts wait for their turn";
    zq::testing::write_file(tmp / "release", "");
    io.restart();
    io.run();

    // No two fake children ever ran at once.
    EXPECT_FALSE(fs::exists(tmp / "overlap"));
    const std::vector<std::string> calls = fakes.calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"systemctl reset-failed nginx.service",
                                        "systemctl --no-block restart nginx.service",
                                        "systemctl reset-failed avahi-daemon.service",
                                        "systemctl --no-block restart avahi-daemon.service",
                                        "systemctl reset-failed tavo-velmar-local-api.service"}));
    EXPECT_EQ(calls[5].rfind("systemd-run --unit tavo-velmar-local-api-delayed-restart-", 0), 0u) << calls[5];
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 6, calls.end()),
              (std::vector<std::string>{"systemctl reset-failed nginx.service",
                                        "systemctl --no-block restart nginx.service"}));
    // The three nginx askers who came during the first restart share the one after it.
    const std::string nginx_failed = "nginx.service 500 failed to restart Nginx: command failed: " +
                                     config.systemctl_program + " --no-block restart nginx.service (exit status: 3)";
    // Builds the expected acceptance the same way the service does, from the unit's spec.
    auto accepted = [](const std::string& unit) {
        const std::string message = restart_troubleshooting_service_message(*troubleshooting_service_spec_by_unit(unit));
        return unit + " 202 " + json::write_compact(RecoveryActionResponse{true, message});
    };
    EXPECT_EQ(answers, (std::vector<std::string>{accepted("nginx.service"), accepted("avahi-daemon.service"),
                                                 accepted("tavo-velmar-local-api.service"), nginx_failed,
                                                 nginx_failed, nginx_failed}));
}

// An asker whose request is cut (its client gone) ends at once, whether it waits for its
// restart or its checks had not ended yet, and holds no child; the restart it asked for
// runs once all the same, with nobody waiting for it.
TEST_F(Diagnostics, AnAskerThatIsCutHoldsNothingAndItsRestartStillRuns) {
    // Both askers are cut before the release file exists. Both end as "cut" while only the first
    // asker's two calls have run. The second asker's restart still runs once after the release,
    // and no two children overlap.
    systemctl(one_at_a_time(tmp.path(), 0));
    asio::io_context io;
    // One thread, so that a task the test holds there keeps the second asker in its checks.
    attach_blocking_pool(io, std::make_shared<BlockingPool>(1));
    std::vector<asio::cancellation_signal> signals(2);
    std::vector<std::string> ends(2);
    auto ask = [&](std::size_t i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            try {
                ends[i] = reply_text(co_await post_restart("nginx.service"));
            } catch (const boost::system::system_error& e) {
                // operation_aborted is how a terminal cancellation surfaces. Any other error keeps
                // its text, so a failing expectation shows what happened instead.
                ends[i] = e.code() == asio::error::operation_aborted ? "cut" : e.what();
            }
        }, asio::bind_cancellation_slot(signals[i].slot(), asio::detached));
    };
    ask(0);
    // The first asker's restart child is now waiting for release.
    ASSERT_TRUE(run_until(io, [&] { return fs::exists(tmp / "first"); }));
    // The second is cut while its checks wait for the pool: it still asks for its restart.
    std::atomic<bool> pool_held{true};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
            while (pool_held) std::this_thread::sleep_for(1ms);
        });
    }, asio::detached);
    ask(1);
    io.restart();
    io.poll();
    // The second asker is cut while its checks are still queued behind the held pool thread.
    // Freeing the pool right after lets those checks proceed.
    signals[1].emit(asio::cancellation_type::terminal);
    pool_held = false;
    // The first is cut while its restart runs.
    signals[0].emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return !ends[0].empty() && !ends[1].empty(); }));
    EXPECT_EQ(ends, (std::vector<std::string>{"cut", "cut"}));
    // The release file is not written yet, so both askers ended while the first restart's child
    // was still waiting.
    EXPECT_FALSE(fs::exists(tmp / "release"));
    EXPECT_EQ(fakes.calls().size(), 2u);

    zq::testing::write_file(tmp / "release", "");
    io.restart();
    io.run();
    // The second pair of calls is the restart the cut second asker had queued, run after the first
    // finished.
    EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"systemctl reset-failed nginx.service",
                                                       "systemctl --no-block restart nginx.service",
                                                       "systemctl reset-failed nginx.service",
                                                       "systemctl --no-block restart nginx.service"}));
    EXPECT_FALSE(fs::exists(tmp / "overlap"));
}

// The row's matching holds no I/O thread: while it runs (held here until the I/O thread
// has served on), a timer on that thread fires.
std::atomic<bool> served_during_scrub{false};
// Set once held_scrub has started, so the ticking coroutine can stop. If row is still unset at
// that point, the I/O thread kept serving during the scrub.
std::atomic<bool> scrub_entered{false};
std::thread::id scrub_thread;

void held_scrub() {
    scrub_thread = std::this_thread::get_id();
    scrub_entered = true;
    // Waits up to 10000 × 1 ms = 10 s for the I/O thread to report it served, so a scrub that
    // blocked the I/O thread would end the wait without served_during_scrub.
    for (int i = 0; i < 10000 && !served_during_scrub; ++i) std::this_thread::sleep_for(1ms);
}

TEST_F(Diagnostics, RowsAreScrubbedOffTheIOThread) {
    systemctl("echo active");
    journalctl("echo line");
    // The Restore guard clears the hook at scope end, so a failing assertion does not leave it
    // installed for later tests.
    set_row_scrub_hook_for_testing(held_scrub);
    struct Restore {
        ~Restore() { set_row_scrub_hook_for_testing(nullptr); }
    } restore;

    boost::asio::io_context io;
    // Two pool threads, so the scrub and the row's command work can run on the pool while the
    // single io.run thread stays free.
    attach_blocking_pool(io, std::make_shared<BlockingPool>(2));
    std::optional<ServiceDiagnostics> row;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        row = co_await collect_single_service_diagnostics(service(), *troubleshooting_service_spec_by_unit("nginx.service"),
                                                          staged);
    }, boost::asio::detached);
    boost::asio::steady_timer tick(io);
    // Ticks every 1 ms on the I/O thread until the scrub has started or the row is done. Finding
    // the row still unset proves a timer fired while the scrub ran.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        while (!scrub_entered && !row) {
            tick.expires_after(1ms);
            co_await tick.async_wait(boost::asio::use_awaitable);
        }
        served_during_scrub = !row.has_value();
    }, boost::asio::detached);
    io.run();
    ASSERT_TRUE(row);
    EXPECT_TRUE(served_during_scrub);
    // io.run runs on the test thread, so a different thread id shows the scrub ran on the blocking
    // pool.
    EXPECT_NE(scrub_thread, std::this_thread::get_id());
    EXPECT_EQ(row->recent_logs, std::vector<std::string>{"line"});
}

}  // namespace
}  // namespace zq::api
