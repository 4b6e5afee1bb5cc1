// The troubleshooting routes of the built daemon: the diagnostics report, the service
// restart and the export. Each daemon runs in its own mount namespace with a temporary
// directory over "/var/lib" (where the health daemon's files live) and a temporary
// "/etc/hostname", and the sim/ stand-ins first on PATH.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/test_files.hpp"
#include "support/http_client.hpp"
#include "tests/support/secret_leaks.hpp"
#include "zq-common/environment.hpp"
#include "zq-common/redaction.hpp"
#include "tests/support/staged_secret_lines.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using zq::test::HeaderList;
using zq::test::HttpResponse;
using zq::testing::read_file;
using zq::testing::write_file;

const std::string sim_bin = std::string(ZQ_SOURCE_DIR) + "/sim/bin";
// The header the write routes require. write_header alone has no content type, so a JSON restart
// sent with it draws 415 rather than reaching the unit check.
const HeaderList write_header = {{"x-tavo-local-write", "setup-ui"}};
const HeaderList json_write = {{"x-tavo-local-write", "setup-ui"}, {"content-type", "application/json"}};

// Tries a throwaway private mount namespace. Every test needs one for its bind mounts, and SetUp
// skips the test when this fails.
bool namespaces_available() { return std::system("unshare -m true >/dev/null 2>&1") == 0; }

// The order the services array is expected to follow. Later tests index into it: 3 is the gateway,
// 4 is nginx and 5 is avahi.
const std::vector<std::string> units = {"tavo-velmar-ble.service",     "tavo-velmar-local-api.service",
                                        "tavo-velmar-daemon.service",  "tavo-velmar-gateway.service",
                                        "nginx.service",               "avahi-daemon.service"};

class Troubleshooting : public ::testing::Test {
protected:
    // Runs before each test body, so a test can overwrite these files or add journals before it
    // calls start(). The hostname's space and dot are what the export test expects to see turned
    // into dashes.
    void SetUp() override {
        if (!namespaces_available()) GTEST_SKIP() << "needs unshare -m (root)";
        fs::create_directories(var_lib());
        write_file(hostname_file(), "kitchen pi.local\n");
    }

    // Bound over /var/lib inside the daemon's namespace, so runtime_dir() is what the daemon reads
    // as /var/lib/tavo-velmar/runtime.
    fs::path var_lib() const { return dir.path() / "var-lib"; }
    fs::path runtime_dir() const { return var_lib() / "tavo-velmar/runtime"; }
    fs::path hostname_file() const { return dir.path() / "hostname"; }
    fs::path state_file() const { return dir.path() / "bootstrap-state.json"; }
    fs::path progress_file() const { return dir.path() / "setup/install-progress.json"; }
    fs::path sim_dir() const { return dir.path() / "sim"; }

    // Starts the daemon through start_on_free_port, whose callback receives the chosen port and
    // stores it for the HTTP helpers. The command is unshare -m --propagation private sh -c
    // script, then the daemon path and its flags. Inside sh, $0 is the daemon path and "$@" is its
    // flags, so the final exec replaces the shell with the daemon.
    void start() {
        daemon = zq::test::Daemon::start_on_free_port([&](int free) {
            port = free;
            zq::test::DaemonOptions opts;
            opts.program = "unshare";
            // The && chain starts the daemon only if both bind mounts succeed. PATH is replaced
            // only for the exec'd daemon, not for the mount commands before it.
            const std::string script =
                "mount --bind \"$ZQ_TEST_VAR_LIB\" /var/lib && mount --bind \"$ZQ_TEST_HOSTNAME\" /etc/hostname "
                "&& PATH=\"$ZQ_TEST_PATH\" exec \"$0\" \"$@\"";
            // Private propagation keeps these bind mounts from reaching the host's mount table.
            opts.args = {"-m", "--propagation", "private", "sh", "-c", script, zq::test::default_daemon_path(),
                         "--bind", "127.0.0.1:" + std::to_string(port),
                         "--state-path", state_file().string(),
                         "--draft-path", (dir.path() / "setup/staged-config.json").string(),
                         "--secret-path", (dir.path() / "setup/staged-secrets.json").string(),
                         "--progress-path", progress_file().string()};
            const char* path = std::getenv("PATH");
            opts.env = {{"ZQ_TEST_VAR_LIB", var_lib().string()},
                        {"ZQ_TEST_HOSTNAME", hostname_file().string()},
                        {"ZQ_TEST_PATH", path_prefix + sim_bin + ":" + (path ? path : "/usr/bin:/bin")},
                        {"ZQ_SIM_STATE_DIR", sim_dir().string()},
                        {"ZQ_SIM_RUNTIME_DIR", runtime_dir().string()},
                        {"ZQ_SIM_HEALTH_DELAY", "0"}};
            // extra_env is read here, so a test must fill it before start(); its entries follow
            // the defaults.
            for (const auto& [k, v] : extra_env) opts.env.emplace_back(k, v);
            return opts;
        });
    }

    HttpResponse get(std::string_view target) { return zq::test::http_get(port, target); }
    // For an answer that waits for more than one report to be built.
    HttpResponse get_waiting(std::string_view target) {
        return zq::test::HttpConnection(port, 120000).request("GET", target);
    }
    // The body is sent raw, so rows can send malformed JSON. json_write is the default because
    // most restarts need both headers.
    HttpResponse restart(const std::string& body, const HeaderList& headers = json_write) {
        return zq::test::http_request(port, "POST", "/api/v1/troubleshooting/restart-service", headers, body);
    }
    // For example, "nginx.service" gives {"unit":"nginx.service"}.
    static std::string unit_body(const std::string& unit) { return json{{"unit", unit}}.dump(); }

    // Rereads calls.log on every call. A log that does not exist yet reads as an empty string and
    // so gives no lines, which RestartRefusedWhileAJobRuns relies on.
    std::vector<std::string> sim_calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(sim_dir() / "calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Matches whole lines only, so a prefix of a logged command does not count.
    bool called(const std::string& line) const {
        for (const auto& l : sim_calls())
            if (l == line) return true;
        return false;
    }

    void TearDown() override {
        // Prints the daemon's output only for a failed test that got as far as starting it.
        if (HasFailure() && daemon)
            std::cerr << "daemon stdout:\n" << daemon->stdout_text() << "daemon stderr:\n" << daemon->stderr_text();
    }

    // Declared before daemon, so members are destroyed in reverse order: the daemon object goes
    // first and its directory is removed last.
    zq::test::TempDir dir;
    int port = 0;
    std::unique_ptr<zq::test::Daemon> daemon;
    std::vector<std::pair<std::string, std::optional<std::string>>> extra_env;
    std::string path_prefix;  // folders searched before sim/bin, each followed by ":"
};

TEST_F(Troubleshooting, DiagnosticsWithNothingWrittenYet) {
    // A CRLF-ended line, an empty line, a whitespace-only line and a line naming an authorization
    // token. The report is expected to keep the first without its carriage return, drop the two
    // blank ones and replace the last with <redacted>.
    write_file(sim_dir() / "journal/nginx.service.log",
         "2026-01-01T00:00:00+0000 pi nginx[1]: worker started\r\n\n   \n"
         "2026-01-01T00:00:01+0000 pi nginx[1]: upstream Authorization TOKEN refused\n");
    start();
    HttpResponse r = get("/api/v1/troubleshooting/diagnostics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    // The diagnostics body is compact JSON on one line, unlike the indented export.
    EXPECT_EQ(r.body.find('\n'), std::string::npos);
    json report = json::parse(r.body);
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they were parsed, so this checks the daemon's key order
    // as well as the key set.
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_at_unix", "services", "runtime_health", "install_checkpoints",
                                              "update_status", "update_history", "cloud_bridge"}));
    ASSERT_EQ(report["services"].size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(units[i]);
        const json& s = report["services"][i];
        EXPECT_EQ(s["unit"], units[i]);
        // Restart is reported as supported even for the gateway, whose unit does not exist.
        EXPECT_EQ(s["restart_supported"], true);
        // The gateway is not installed yet: systemd does not know its unit.
        const bool gateway = units[i] == "tavo-velmar-gateway.service";
        EXPECT_EQ(s["active_state"], gateway ? "inactive" : "active");
        EXPECT_EQ(s["enabled_state"], gateway ? "Failed to get unit file state for tavo-velmar-gateway.service: No such "
                                                "file or directory"
                                              : "enabled");
        EXPECT_TRUE(s["note"].is_string());
    }
    const json& nginx = report["services"][4];
    EXPECT_EQ(nginx["recent_logs"], json::array({"2026-01-01T00:00:00+0000 pi nginx[1]: worker started", "<redacted>"}));
    EXPECT_EQ(nginx["note"],
              "Restarting Nginx refreshes the browser-facing reverse proxy and any active requests may retry once.");
    EXPECT_EQ(report["services"][0]["recent_logs"].size(), 3u);  // the stand-in's plausible lines

    // Paths are reported as the daemon sees them inside its namespace, not as the temporary
    // directory.
    EXPECT_EQ(report["runtime_health"]["history_path"], "/var/lib/tavo-velmar/runtime/health-history.json");
    EXPECT_EQ(report["runtime_health"]["note"], "Runtime health history has not been written yet.");
    EXPECT_EQ(report["install_checkpoints"],
              json::parse(R"({"checkpoints":[],"note":"No staged setup draft is present, so Phase 3 checkpoint status is unavailable."})"));
    EXPECT_EQ(report["update_status"]["status_path"], "/var/lib/tavo-velmar/runtime/update-status.json");
    EXPECT_EQ(report["update_status"]["note"], "Update status has not been written yet.");
    EXPECT_EQ(report["update_history"]["history_path"], "/var/lib/tavo-velmar/runtime/update-history.json");
    EXPECT_EQ(report["cloud_bridge"]["outbox_path"], "/var/lib/tavo-velmar/runtime/cloud-outbox.json");
    EXPECT_EQ(report["cloud_bridge"]["notes"], json::array({"Cloud bridge state has not been written yet.",
                                                            "Cloud replay outbox has not been written yet."}));
    // Each row asks journalctl for six lines; JournalMarkersNeverShowInTheRows relies on this cap.
    EXPECT_TRUE(called("journalctl --unit nginx.service --lines 6 --no-pager --quiet --output short-iso"));
    EXPECT_TRUE(called("systemctl is-active avahi-daemon.service"));
    EXPECT_TRUE(called("systemctl is-enabled avahi-daemon.service"));
}

TEST_F(Troubleshooting, RestartedHealthDaemonFillsTheReport) {
    start();
    HttpResponse r = restart(unit_body("tavo-velmar-daemon.service"));
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, R"({"accepted":true,"message":"Restart requested for Runtime health daemon. Give the device a )"
                      R"(moment to settle, then refresh diagnostics."})");
    // The failed state is reset before the non-blocking restart is asked for.
    EXPECT_TRUE(called("systemctl reset-failed tavo-velmar-daemon.service"));
    EXPECT_TRUE(called("systemctl --no-block restart tavo-velmar-daemon.service"));
    // The stand-in writes the five files in the background.
    json report;
    // The result is not asserted; if the deadline passes, the expectations below report which file
    // is still missing. Each poll parses a fresh report, and only two of the five presence flags
    // are awaited.
    zq::test::eventually(
        [&] {
            report = json::parse(get("/api/v1/troubleshooting/diagnostics").body);
            return report["cloud_bridge"]["outbox_present"] == true && report["update_history"]["history_present"] == true;
        },
        30s, 50ms);
    EXPECT_EQ(report["runtime_health"]["history_present"], true);
    EXPECT_EQ(report["update_status"]["status_present"], true);
    EXPECT_EQ(report["update_history"]["history_present"], true);
    EXPECT_EQ(report["cloud_bridge"]["state_present"], true);
    EXPECT_EQ(report["cloud_bridge"]["outbox_present"], true);
    EXPECT_EQ(report["cloud_bridge"]["claim_state"], "unconfigured");
    EXPECT_TRUE(report["update_status"]["latest"].is_object());
}

TEST_F(Troubleshooting, OwnUnitRestartIsDelayedThroughSystemdRun) {
    start();
    // The daemon serves its own API, so it answers first and has the restart scheduled rather than
    // run at once.
    HttpResponse r = restart(unit_body("tavo-velmar-local-api.service"));
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, R"({"accepted":true,"message":"Restart requested for Local setup API. The page may briefly )"
                      R"(lose contact while the delayed reconnect handoff completes."})");
    auto calls = sim_calls();
    ASSERT_GE(calls.size(), 2u);
    // calls[0] and calls[1] rely on the log starting empty, since this is the only request the
    // test sends.
    EXPECT_EQ(calls[0], "systemctl reset-failed tavo-velmar-local-api.service");
    // rfind(..., 0) == 0 means the line starts with the prefix; the rest of the transient unit
    // name varies.
    EXPECT_EQ(calls[1].rfind("systemd-run --unit tavo-velmar-local-api-delayed-restart-", 0), 0u) << calls[1];
    EXPECT_NE(calls[1].find(" --collect --service-type=oneshot --on-active 3s systemctl --no-block restart "
                            "tavo-velmar-local-api.service"),
              std::string::npos)
        << calls[1];
    // The transient unit asks for the restart 3 s later, after the reply went out.
    const std::string delayed = "systemctl --no-block restart tavo-velmar-local-api.service";
    // Checked right after the 202, inside the 3 s delay, so the delayed restart must not have run
    // yet.
    EXPECT_FALSE(called(delayed));
    EXPECT_TRUE(zq::test::eventually([&] { return called(delayed); }, 30s, 50ms));
}

TEST_F(Troubleshooting, RestartRefusalsAndFailures) {
    extra_env = {{"ZQ_SIM_FAIL", "systemctl:restart:nginx.service=3;systemd-run=1"}};
    start();
    struct Row {
        const char* name;
        std::string body;
        HeaderList headers;
        int status;
        std::string answer;
    };
    const HeaderList no_write = {{"content-type", "application/json"}};
    // The first two rows have no write header yet get 400 and 422, so the body is parsed and
    // shaped before the guard. Content type is checked before the write header. Units must match
    // exactly: a leading space or capitals are refused, and the echoed unit keeps its space, hence
    // the two spaces.
    const std::vector<Row> rows = {
        {"malformed body before the guard", "{", no_write, 400, ""},
        {"wrong shape before the guard", R"({"unit":1})", no_write, 422, ""},
        {"no content type", unit_body("nginx.service"), write_header, 415, ""},
        {"missing write header", unit_body("nginx.service"), no_write, 401,
         R"({"error":"missing local setup write header"})"},
        {"unit with a leading space", unit_body(" nginx.service"), json_write, 400,
         R"({"error":"unsupported troubleshooting service unit:  nginx.service"})"},
        {"unit in capitals", unit_body("NGINX.SERVICE"), json_write, 400,
         R"({"error":"unsupported troubleshooting service unit: NGINX.SERVICE"})"},
        {"restart exits 3", unit_body("nginx.service"), json_write, 500,
         R"x({"error":"failed to restart Nginx: command failed: systemctl --no-block restart nginx.service (exit status: 3)"})x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpResponse r = restart(row.body, row.headers);
        EXPECT_EQ(r.status, row.status) << r.body;
        // An empty answer means only the status is checked for that row.
        if (!row.answer.empty()) {
            EXPECT_EQ(r.body, row.answer);
        }
        EXPECT_EQ(r.header("cache-control"), "no-store");
    }
    // systemd-run fails here, so scheduling the delayed self-restart answers 500. Only the message
    // prefix is compared, because the unit name ends in a varying suffix.
    HttpResponse own = restart(unit_body("tavo-velmar-local-api.service"));
    EXPECT_EQ(own.status, 500);
    EXPECT_EQ(json::parse(own.body)["error"].get<std::string>().rfind(
                  "failed to schedule delayed restart for Local setup API: command failed: systemd-run --unit "
                  "tavo-velmar-local-api-delayed-restart-",
                  0),
              0u)
        << own.body;
}

TEST_F(Troubleshooting, RestartRefusedWhileAJobRuns) {
    // A running orchestration step makes recovery actions unavailable.
    write_file(progress_file(), R"({"state":"running","step":"phase-3-installing-velmar-core","detail":"d","updated_at_unix":1})");
    start();
    // An unsupported unit still gets 409, so the running check comes before the unit check.
    HttpResponse r = restart(unit_body("sshd.service"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"recovery actions are unavailable while local setup orchestration is running"})");
    // The write-header guard comes before the running check: without the header the answer is 401,
    // not 409.
    EXPECT_EQ(restart(unit_body("nginx.service"), {{"content-type", "application/json"}}).status, 401);
    // Neither refusal ran any child, not even reset-failed.
    EXPECT_TRUE(sim_calls().empty());
}

TEST_F(Troubleshooting, ExportIsAnAttachmentNamedAfterTheHost) {
    start();
    HttpResponse r = get("/api/v1/troubleshooting/export");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    json file = json::parse(r.body);
    const std::uint64_t at = file["generated_at_unix"].get<std::uint64_t>();
    EXPECT_EQ(r.header("content-disposition"),
              "attachment; filename=\"kitchen-pi-local-diagnostics-" + std::to_string(at) + ".json\"");
    EXPECT_EQ(r.body.rfind("{\n  \"generated_at_unix\": ", 0), 0u);
    EXPECT_EQ(r.body.back(), '}');
    // Byte-for-byte equal to a two-space dump, with no trailing newline after the closing brace.
    EXPECT_EQ(r.body, file.dump(2));
    EXPECT_EQ(file["device"]["local_hostname"], "kitchen pi.local");
    EXPECT_EQ(file["device"]["bootstrap_state_present"], false);
    EXPECT_EQ(file["device"]["install_progress"]["state"], "idle");
    EXPECT_EQ(file["services"].size(), 6u);

    // A bootstrap state that does not parse fails the export alone.
    write_file(state_file(), "{");
    HttpResponse status = get("/api/v1/device/status");
    HttpResponse broken = get("/api/v1/troubleshooting/export");
    // The export answers with the same error status and body as the device status route, and with
    // no attachment header.
    EXPECT_EQ(broken.status, status.status);
    EXPECT_GE(broken.status, 400);
    EXPECT_EQ(broken.body, status.body);
    EXPECT_FALSE(broken.header("content-disposition"));
    // Diagnostics does not read the bootstrap state, so it still succeeds.
    EXPECT_EQ(get("/api/v1/troubleshooting/diagnostics").status, 200);
}

// Journal lines as gateways log them (a bot token in a URL, an SMTP conversation with the
// password and its AUTH lines): the two routes that need no write header give back no form
// of a staged secret, neither from the journals nor from the Wi-Fi or cloud errors.
TEST_F(Troubleshooting, StagedSecretsLeaveThroughNeitherReport) {
    using zq::testing::StagedSecretLines;
    // The Wi-Fi last error embeds one staged secret value, so the report's wifi_last_error must be
    // redacted.
    write_file(state_file(), R"({"version":1,"device":{"hostname":"pi","hardware_model":"m","serial_number":null,)"
                             R"("primary_mac":null,"supported":true},"provisioning":"connected","wifi":{"ssid":"home",)"
                             R"("hidden":false,"country":"DE","ip_address":null,"last_error":"EAP failure with )" +
                                 std::string(StagedSecretLines::smtp_value) +
                                 R"("},"setup_complete":false,"created_at_unix":1,"updated_at_unix":2})");
    // A cloud error holding a percent-encoded token inside a URL path.
    write_file(runtime_dir() / "cloud-bridge-state.json",
               R"({"claim_state":"registered","last_error":"claim refused for /bot581234%3AAAH-zqW3%2Ft9%2BKp2%3DRm"})");
    start();
    // Staging the draft is what tells the daemon which values count as secrets.
    HttpResponse saved = zq::test::http_request(port, "PUT", "/api/v1/setup/draft", json_write,
                                                StagedSecretLines::draft_request());
    ASSERT_EQ(saved.status, 200) << saved.body;

    // journalctl gives six lines: four forms in the journal of each of the first four units,
    // beside the two control lines.
    const auto lines = StagedSecretLines::secret_lines();
    const auto controls = StagedSecretLines::control_lines();
    std::vector<json> expected(units.size(), json::array());
    // Four secret lines go to each unit until they run out. unit * 4 < lines.size() stops at the
    // last group, and std::min trims a short final group.
    for (std::size_t unit = 0; unit * 4 < lines.size(); ++unit) {
        std::string journal;
        for (std::size_t i = unit * 4; i < std::min(unit * 4 + 4, lines.size()); ++i) {
            // The generic redactor leaves each of these lines unchanged, so any redaction in the
            // reports must come from the staged values themselves.
            ASSERT_EQ(zq::common::redact_secret_like_text(lines[i].text), lines[i].text) << lines[i].form;
            journal += lines[i].text + "\n";
            expected[unit].push_back("<redacted>");
        }
        for (const auto& control : controls) {
            journal += control + "\n";
            expected[unit].push_back(control);
        }
        write_file(sim_dir() / "journal" / (units[unit] + ".log"), journal);
    }
    for (const char* route : {"/api/v1/troubleshooting/diagnostics", "/api/v1/troubleshooting/export"}) {
        SCOPED_TRACE(route);
        HttpResponse r = get(route);
        ASSERT_EQ(r.status, 200) << r.body;
        json report = json::parse(r.body);
        for (std::size_t unit = 0; unit * 4 < lines.size(); ++unit)
            EXPECT_EQ(report["services"][unit]["recent_logs"], expected[unit]) << units[unit];
        EXPECT_EQ(report["cloud_bridge"]["last_error"], "<redacted>");
        // Only the export carries a device section.
        if (report.contains("device")) {
            EXPECT_EQ(report["device"]["wifi_last_error"], "<redacted>");
        }
        for (const auto& line : lines)
            EXPECT_EQ(r.body.find(line.text.substr(line.text.find(": ") + 2)), std::string::npos) << line.form;
        for (const auto& value : StagedSecretLines::values())
            EXPECT_FALSE(zq::testing::leaks_part_of(r.body, value)) << value;
    }
}

// Many reports asked for at once, with a journal that answers slowly: the requests share
// the reports not yet begun, so the report's children (systemctl and journalctl, wrapped
// here to notice one another) run one at a time, and every request gets the whole report.
TEST_F(Troubleshooting, ConcurrentReportsRunOneReportsChildrenAtATime) {
    const fs::path fakes = dir.path() / "fakes";
    for (const char* program : {"systemctl", "journalctl"}) {
        write_file(fakes / program,
                   "#!/bin/sh\n"
                   "mkdir \"" + fakes.string() + "/running\" 2>/dev/null || echo \"$0 $*\" >> \"" +
                       fakes.string() + "/overlaps\"\n"
                   "echo \"$0 $*\" >> \"" + fakes.string() + "/children\"\n"
                   "[ \"${0##*/}\" = journalctl ] && sleep 0.2\n"
                   "\"" + sim_bin + "/${0##*/}\" \"$@\"\n"
                   "status=$?\n"
                   "rmdir \"" + fakes.string() + "/running\" 2>/dev/null\n"
                   "exit $status\n",
                   0755);
    }
    path_prefix = fakes.string() + ":";
    start();

    constexpr std::size_t diagnostics = 8;
    constexpr std::size_t exports = 2;
    std::vector<HttpResponse> answers(diagnostics + exports);
    std::vector<std::thread> clients;
    // Ten clients start together: eight diagnostics and two exports, each on a long-timeout
    // connection.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        clients.emplace_back([&, i] {
            // Up to two builds of each kind, one after another, may come before the last answer.
            answers[i] = get_waiting(i < diagnostics ? "/api/v1/troubleshooting/diagnostics"
                                                     : "/api/v1/troubleshooting/export");
        });
    }
    for (auto& client : clients) client.join();

    EXPECT_FALSE(fs::exists(fakes / "overlaps")) << read_file(fakes / "overlaps");
    std::size_t children = 0;
    {
        std::istringstream in(read_file(fakes / "children"));
        for (std::string line; std::getline(in, line);) ++children;
    }
    // Whole reports: 18 children each, and fewer reports than requests.
    EXPECT_EQ(children % 18, 0u);
    EXPECT_LT(children, 18 * answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(answers[i].status, 200) << answers[i].body;
        json report = json::parse(answers[i].body);
        // The device section and the attachment header appear only on exports, which are the last
        // two answers.
        EXPECT_EQ(report.contains("device"), i >= diagnostics);
        EXPECT_EQ(answers[i].header("content-disposition").has_value(), i >= diagnostics);
        ASSERT_EQ(report["services"].size(), 6u);
        for (std::size_t u = 0; u < 6; ++u) {
            const json& s = report["services"][u];
            EXPECT_EQ(s["unit"], units[u]);
            const bool gateway = units[u] == "tavo-velmar-gateway.service";
            // The gateway has no unit file before an install: systemd knows nothing of it.
            EXPECT_EQ(s["active_state"], gateway ? "inactive" : "active");
            EXPECT_EQ(s["enabled_state"],
                      gateway ? "Failed to get unit file state for tavo-velmar-gateway.service: No such file or directory"
                              : "enabled");
            EXPECT_EQ(s["recent_logs"].size(), gateway ? 0u : 3u);
        }
        EXPECT_EQ(report["update_status"]["note"], "Update status has not been written yet.");
    }
}

// A report asked for while one is being built is not that one: it waits for the next
// build, so it was read after it was asked for and shows a restart made just before.
TEST_F(Troubleshooting, AReportAskedForDuringABuildIsReadAfterItsRequest) {
    const fs::path fakes = dir.path() / "fakes";
    // Logs each journalctl call. $2 is the unit, since the arguments are --unit NAME. avahi, the
    // last row, sleeps 2 s and the rest 0.3 s, so a build lingers at the end of its rows.
    write_file(fakes / "journalctl",
               "#!/bin/sh\n"
               "echo \"$*\" >> \"" + fakes.string() + "/journal-calls\"\n"
               "case \"$2\" in avahi-daemon.service) sleep 2;; *) sleep 0.3;; esac\n"
               "exec \"" + sim_bin + "/journalctl\" \"$@\"\n",
               0755);
    path_prefix = fakes.string() + ":";
    start();

    HttpResponse first;
    std::thread asker([&] { first = get_waiting("/api/v1/troubleshooting/diagnostics"); });
    // Waits until the first build has reached nginx, row 4, leaving it busy on avahi.
    ASSERT_TRUE(zq::test::eventually([&] {
        return read_file(fakes / "journal-calls").find("--unit nginx.service") != std::string::npos;
    }));
    // The first build has read nginx's journal and is still at work on the last row.
    ASSERT_EQ(restart(unit_body("nginx.service")).status, 202);
    // Taken after the restart returns, so a report built after this moment must include the
    // restart.
    const std::uint64_t arrival = zq::common::unix_now();
    HttpResponse second = get_waiting("/api/v1/troubleshooting/diagnostics");
    asker.join();
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    const json report = json::parse(second.body);
    // A report shared with the first build would carry an earlier timestamp; this shows the second
    // request waited for a new build.
    EXPECT_GE(report["generated_at_unix"].get<std::uint64_t>(), arrival);
    const json& logs = report["services"][4]["recent_logs"];
    ASSERT_FALSE(logs.empty()) << second.body;
    EXPECT_TRUE(logs.back().get<std::string>().ends_with("Started nginx.service.")) << logs.dump();
}

// A journal that never answers: its row reads as a command that could not be run once the
// deadline has passed, the rest of the report is whole, and the stuck child is gone.
TEST_F(Troubleshooting, AStuckJournalIsCutAtTheDeadline) {
    const fs::path fakes = dir.path() / "fakes";
    // For nginx only, the wrapper records its own pid and execs sleep under that same pid, so
    // stuck.pid names the process the daemon must end.
    write_file(fakes / "journalctl",
               "#!/bin/sh\n"
               "[ \"$2\" = nginx.service ] && { echo $$ > \"" + fakes.string() + "/stuck.pid\"; exec sleep 600; }\n"
               "exec \"" + sim_bin + "/journalctl\" \"$@\"\n",
               0755);
    path_prefix = fakes.string() + ":";
    start();
    HttpResponse r = get_waiting("/api/v1/troubleshooting/diagnostics");
    ASSERT_EQ(r.status, 200);
    const json report = json::parse(r.body);
    ASSERT_EQ(report["services"].size(), 6u);
    const json& nginx = report["services"][4];
    EXPECT_EQ(nginx["active_state"], "active");
    EXPECT_TRUE(nginx["recent_logs"].empty());
    // The nginx row keeps its state from systemctl, and only the logs are replaced by the deadline
    // note.
    EXPECT_EQ(nginx["note"], "Restarting Nginx refreshes the browser-facing reverse proxy and any active requests may "
                             "retry once. Recent logs unavailable for nginx.service: did not finish within 10 s");
    // avahi comes after nginx, so the rows after the stuck one were still built.
    EXPECT_EQ(report["services"][5]["recent_logs"].size(), 3u);
    const std::string pid = read_file(fakes / "stuck.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(zq::test::eventually([&] {
        // An empty stat means the process is gone. A state of Z means it was killed and awaits its
        // parent. The trailing newline written by echo is cut before building the path.
        const std::string stat = read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
}

// A journal that exits and leaves a child holding its output is cut at the grace. With a
// secret staged, only the end of the unfinished line is held back: the two lines it had
// finished stay in the row, and the note is the hint alone.
TEST_F(Troubleshooting, AJournalCutAtTheGraceKeepsTheLinesItFinished) {
    const std::string gateway_unit = "tavo-velmar-gateway.service";
    const std::vector<std::string> lines = {"2026-03-01T10:00:00+0000 pi velmar[812]: gateway listening on :18789",
                                            "2026-03-01T10:00:01+0000 pi velmar[812]: telegram polling started"};
    write_file(sim_dir() / "journal" / (gateway_unit + ".log"), lines[0] + "\n" + lines[1] + "\n");
    const fs::path fakes = dir.path() / "fakes";
    write_file(fakes / "journalctl",
               "#!/bin/sh\n"
               "\"" + sim_bin + "/journalctl\" \"$@\"\n"
               "[ \"$2\" = " + gateway_unit + " ] && { sleep 600 & echo $! > \"" + fakes.string() + "/holder.pid\"; }\n"
               "exit 0\n",
               0755);
    path_prefix = fakes.string() + ":";
    start();
    const std::string token = "581234:AAH-zqW3t9Kp2Rm7x";
    // The token length is checked before it is staged.
    ASSERT_EQ(token.size(), 24u);
    HttpResponse saved = zq::test::http_request(
        port, "PUT", "/api/v1/setup/draft", json_write,
        R"({"gateways":[{"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"4242"},)"
        R"("secrets":{"bot_token":")" + token + R"("}}]})");
    ASSERT_EQ(saved.status, 200) << saved.body;

    HttpResponse r = get_waiting("/api/v1/troubleshooting/diagnostics");
    const std::string holder = read_file(fakes / "holder.pid");
    // Killed before any assertion, because a failed ASSERT returns at once and would leave the
    // sleeper running for 600 s.
    if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
    ASSERT_FALSE(holder.empty()) << "the journal left no child behind";
    ASSERT_EQ(r.status, 200);
    const json report = json::parse(r.body);
    const json& gateway = report["services"][3];
    ASSERT_EQ(gateway["unit"], gateway_unit);
    // Both finished lines stay unredacted, and the note has no unavailability suffix.
    EXPECT_EQ(gateway["recent_logs"], json(lines));
    EXPECT_EQ(gateway["note"], "Restarting the managed Velmar gateway reloads the persisted runtime config and "
                               "reconnects the configured provider and gateway surfaces.");
}

TEST_F(Troubleshooting, ExportWithoutHostNameUsesTavohub) {
    // A hostname of only whitespace counts as none, and the file name falls back to tavohub.
    write_file(hostname_file(), "   \n");
    start();
    HttpResponse r = get("/api/v1/troubleshooting/export");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::uint64_t at = json::parse(r.body)["generated_at_unix"].get<std::uint64_t>();
    EXPECT_EQ(r.header("content-disposition"),
              "attachment; filename=\"tavohub-diagnostics-" + std::to_string(at) + ".json\"");
}

// journalctl's own lines are not log lines: after a reboot it marks the boot above the
// entries, and an empty journal reads "-- No entries --"; neither comes back as a line.
TEST_F(Troubleshooting, JournalMarkersNeverShowInTheRows) {
    write_file(sim_dir() / "boot-id", "1f0c6b7e2d4a4c0e9b3f5a7d8e1c2b3a\n");
    std::string journal;
    for (int i = 1; i <= 8; ++i) journal += "2026-01-01T00:00:0" + std::to_string(i) + "+0000 pi nginx[1]: line " +
                                            std::to_string(i) + "\n";
    write_file(sim_dir() / "journal/nginx.service.log", journal);
    start();
    json report = json::parse(get("/api/v1/troubleshooting/diagnostics").body);
    ASSERT_EQ(report["services"].size(), 6u);
    for (const json& s : report["services"]) {
        SCOPED_TRACE(s["unit"].get<std::string>());
        ASSERT_LE(s["recent_logs"].size(), 6u);
        // rfind("-- ", 0) != 0 means the line does not start with "-- ", the prefix of
        // journalctl's markers.
        for (const json& line : s["recent_logs"]) EXPECT_NE(line.get<std::string>().rfind("-- ", 0), 0u) << line;
    }
    const json& nginx = report["services"][4];
    ASSERT_EQ(nginx["recent_logs"].size(), 6u);
    EXPECT_EQ(nginx["recent_logs"][0], "2026-01-01T00:00:03+0000 pi nginx[1]: line 3");
    EXPECT_EQ(nginx["recent_logs"][5], "2026-01-01T00:00:08+0000 pi nginx[1]: line 8");
    const json& gateway = report["services"][3];
    // The gateway has no journal file, so its row is empty and the note adds that no recent logs
    // were found.
    EXPECT_EQ(gateway["recent_logs"], json::array());
    EXPECT_EQ(gateway["note"], "Restarting the managed Velmar gateway reloads the persisted runtime config and "
                               "reconnects the configured provider and gateway surfaces. No recent logs available for "
                               "tavo-velmar-gateway.service.");
}

// Before the install the gateway's unit does not exist: its row reads systemd's own error
// line as the enabled state, and a restart answers 500 with systemctl's exit status.
TEST_F(Troubleshooting, GatewayUnitThatDoesNotExistYet) {
    start();
    json report = json::parse(get("/api/v1/troubleshooting/diagnostics").body);
    const json& gateway = report["services"][3];
    ASSERT_EQ(gateway["unit"], "tavo-velmar-gateway.service");
    EXPECT_EQ(gateway["active_state"], "inactive");
    EXPECT_EQ(gateway["enabled_state"],
              "Failed to get unit file state for tavo-velmar-gateway.service: No such file or directory");

    HttpResponse r = restart(unit_body("tavo-velmar-gateway.service"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"x({"error":"failed to restart Velmar gateway: command failed: systemctl --no-block restart )x"
                      R"x(tavo-velmar-gateway.service (exit status: 5)"})x");
    // reset-failed of a unit that is not loaded fails too, and only leaves a warning.
    EXPECT_TRUE(called("systemctl reset-failed tavo-velmar-gateway.service"));
    // The reset-failed failure appears only in the daemon's stdout as a warning; the restart is
    // still attempted after it.
    EXPECT_TRUE(zq::test::eventually(
        [&] { return daemon->stdout_text().find("best-effort recovery command failed") != std::string::npos; }, 30s,
        20ms))
        << daemon->stdout_text();
}

// The delayed restart's transient unit is named after the second, and systemd refuses a
// name it has already loaded: a second self-restart within the same second answers 500.
// Every name the daemon can pick during the test is taken after the first restart, so the
// second request meets that refusal whenever it comes.
TEST_F(Troubleshooting, SecondSelfRestartInTheSameSecondAnswers500) {
    start();
    const std::string prefix = "systemd-run --unit tavo-velmar-local-api-delayed-restart-";
    auto last_name = [&] {
        std::string name;
        for (const auto& line : sim_calls())
            if (line.rfind(prefix, 0) == 0) name = line.substr(19, line.find(' ', 19) - 19);
        return name;
    };
    HttpResponse first = restart(unit_body("tavo-velmar-local-api.service"));
    ASSERT_EQ(first.status, 202) << first.body;
    const std::string first_name = last_name();
    // The digits after the name's last dash are the second the first restart was scheduled in.
    const std::uint64_t second = std::stoull(first_name.substr(first_name.rfind('-') + 1));
    json loaded = json::parse(read_file(sim_dir() / "transient-units.json"));
    EXPECT_EQ(loaded, json::array({first_name + ".timer"}));
    // Marks the next 600 seconds' names as loaded too, so the second request collides even if it
    // comes up to ten minutes later.
    for (std::uint64_t s = second + 1; s <= second + 600; ++s)
        loaded.push_back("tavo-velmar-local-api-delayed-restart-" + std::to_string(s) + ".timer");
    write_file(sim_dir() / "transient-units.json", loaded.dump());

    HttpResponse again = restart(unit_body("tavo-velmar-local-api.service"));
    EXPECT_EQ(again.status, 500);
    const std::string name = last_name();
    // The expected error quotes the name the daemon actually tried, read from the last logged
    // call.
    EXPECT_EQ(again.body, R"({"error":"failed to schedule delayed restart for Local setup API: command failed: )"
                          "systemd-run --unit " + name + " --collect --service-type=oneshot --on-active 3s systemctl "
                          R"x(--no-block restart tavo-velmar-local-api.service (exit status: 1)"})x");
}

// Restart requests whose clients close as soon as they have sent, while a restart of the
// same unit runs: no child starts for them meanwhile, and the one restart they share runs
// once after it, though nobody waits for it any more.
TEST_F(Troubleshooting, AbandonedRestartRequestsShareOneRestartAfterTheRunningOne) {
    const fs::path fakes = dir.path() / "fakes";
    const std::string f = "\"" + fakes.string() + "/";
    write_file(fakes / "systemctl",
               "#!/bin/sh\n"
               "mkdir " + f + "running\" 2>/dev/null || echo \"$*\" >> " + f + "overlaps\"\n"
               "echo \"$*\" >> " + f + "children\"\n"
               "if [ \"$*\" = '--no-block restart nginx.service' ]; then\n"
               "  i=0; while [ ! -e " + f + "release\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
               "fi\n"
               "\"" + sim_bin + "/systemctl\" \"$@\"\n"
               "status=$?\n"
               "rmdir " + f + "running\"\n"
               "exit $status\n",
               0755);
    path_prefix = fakes.string() + ":";
    start();
    auto children = [&] {
        std::vector<std::string> lines;
        std::istringstream in(read_file(fakes / "children"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    const std::vector<std::string> one_restart = {"reset-failed nginx.service", "--no-block restart nginx.service"};

    HttpResponse first;
    std::thread asker([&] {
        first = zq::test::HttpConnection(port, 120000).request("POST", "/api/v1/troubleshooting/restart-service",
                                                               json_write, unit_body("nginx.service"));
    });
    // Two children, reset-failed and the held restart, mean the first restart is under way and
    // blocked.
    ASSERT_TRUE(zq::test::eventually([&] { return children().size() == 2; }));
    for (int i = 0; i < 20; ++i) {
        zq::test::HttpConnection gone(port);
        // Each connection ends with its loop iteration, right after its request is sent, so no
        // client waits for these answers.
        gone.send_request("POST", "/api/v1/troubleshooting/restart-service", json_write, unit_body("nginx.service"));
    }
    // Time for the daemon to read them all; the code before started their children at once.
    std::this_thread::sleep_for(1s);
    // While the first restart is held, the twenty abandoned requests started no child at all.
    EXPECT_EQ(children(), one_restart);
    write_file(fakes / "release", "");
    asker.join();
    EXPECT_EQ(first.status, 202) << first.body;

    // The shared one runs, then a restart asked for after it is one of its own.
    ASSERT_TRUE(zq::test::eventually([&] { return children().size() >= 4; }));
    EXPECT_EQ(restart(unit_body("nginx.service")).status, 202);
    std::vector<std::string> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one_restart.begin(), one_restart.end());
    // Three pairs in all: the first restart, the one shared by the twenty abandoned requests, and
    // the one asked for just now.
    EXPECT_EQ(children(), three);
    EXPECT_FALSE(fs::exists(fakes / "overlaps")) << read_file(fakes / "overlaps");
}

}  // namespace
