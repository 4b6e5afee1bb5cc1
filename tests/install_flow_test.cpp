// The install through the HTTP API of the built daemon: start, the task's progress as the
// event stream shows it, retries, refusals and the checkpoint list, with the sim/
// stand-ins in place of systemd and the installer and every provisioner path in a
// temporary directory.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install_support.hpp"
#include "tests/support/refusing_port.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace zq::install_test;

const std::string already_running = R"({"error":"setup orchestration is already running for the current draft"})";

std::vector<std::string> lines(const std::vector<Progress>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.line());
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

std::string retry(const std::string& step) { return R"({"retry_from_step":")" + step + R"("})"; }

std::vector<bool> completed_flags(InstallDaemon& d) {
    HttpResponse r = d.get("/api/v1/install/checkpoints");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<bool> out;
    for (const auto& v : nlohmann::json::parse(r.body)) out.push_back(v.at("completed"));
    return out;
}

std::vector<bool> first_done(std::size_t n) {
    std::vector<bool> out(11, false);
    for (std::size_t i = 0; i < n; ++i) out[i] = true;
    return out;
}

// The final value is published before the task lets go of the job, so a start right
// after it may still meet the running one. Returns once a start no longer does (the
// unknown retry step is refused, so this starts nothing).
void wait_until_job_ended(InstallDaemon& d) {
    zq::test::eventually([&] { return d.start(retry("nope")).body != already_running; }, 30s, 20ms);
}

// Runs one install start to its final value as the event stream shows it.
std::vector<Progress> install(InstallDaemon& d, const std::string& body = "") {
    EventStream events(d.port());
    auto first = events.next_event(30s);  // the value current before the start
    EXPECT_TRUE(first);
    HttpResponse r = d.start(body);
    EXPECT_EQ(r.status, 202) << r.body;
    std::vector<Progress> seen = events.until_final();
    wait_until_job_ended(d);
    return seen;
}

// Stages a ready draft, starts the install and returns once its (slow) install step runs.
void start_until_install_step(InstallDaemon& d, EventStream& events, int provider_port) {
    EXPECT_EQ(d.put_draft(ready_draft(provider_port)).status, 200);
    EXPECT_EQ(d.start().status, 202);
    for (auto e = events.next_event(30s); e && e->step != "phase-3-installing-velmar-core";) e = events.next_event(30s);
}

// No installer: blocked at the install step with the reason; then, with the stand-in
// installer in place, a retry from that step runs on through every later step.
void blocked_then_retried(InstallDaemon& d, int provider_port, bool onboarded) {
    ASSERT_EQ(d.put_draft(ready_draft(provider_port)).status, 200);
    EventStream events(d.port());
    ASSERT_TRUE(events.next_event(30s));
    HttpResponse r = d.start();
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.at("accepted"), true);
    EXPECT_EQ(body.at("progress").at("state"), "queued");
    EXPECT_EQ(body.at("progress").at("step"), "preflight-queued");
    EXPECT_EQ(body.at("progress").at("detail"),
              "Queued staged configuration for Phase 3 provisioner planning and preflight validation.");
    EXPECT_EQ(body.at("message"), "Phase 3 provisioning orchestration has started.");
    std::vector<Progress> seen = events.until_final();
    std::vector<std::string> got = after_queued(lines(seen));
    // Every step before the blocked one shows for at least its 120 ms pause.
    std::vector<std::string> expected = {"running phase-3-preparing-workspace",
                                         "running phase-3-writing-install-plan",
                                         "running phase-3-writing-secret-bundle",
                                         "running phase-3-writing-config-preview",
                                         "running phase-3-preparing-velmar-runtime"};
    ASSERT_GE(got.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
    EXPECT_EQ(got.back(), "blocked phase-3-installing-velmar-core-blocked");
    EXPECT_EQ(seen.back().detail,
              "Velmar install hook is not configured. Set TAVO_VELMAR_INSTALL_COMMAND in "
              "/etc/default/tavo-velmar-local-api or install an executable hook at " +
                  d.file("installer-hook") + ".");
    EXPECT_EQ(completed_flags(d), first_done(5));
    EXPECT_EQ(d.progress().line(), "blocked phase-3-installing-velmar-core-blocked");

    // Retry from the blocked step once the installer is in place: the plan starts
    // there and runs on through every later step.
    d.configure_installer();
    wait_until_job_ended(d);
    EventStream again(d.port());
    ASSERT_TRUE(again.next_event(30s));
    r = d.start(retry("  install-velmar-core "));
    ASSERT_EQ(r.status, 202) << r.body;
    body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.at("progress").at("detail"),
              "Queued staged configuration to resume Phase 3 provisioner execution from "
              "'install-velmar-core'.");
    EXPECT_EQ(body.at("message"),
              "Phase 3 provisioning orchestration has started from checkpoint 'install-velmar-core'.");
    got = after_queued(lines(again.until_final()));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "running phase-3-installing-velmar-core");
    EXPECT_FALSE(contains(got, "running phase-3-preparing-workspace"));
    EXPECT_TRUE(contains(got, "running phase-3-verifying-velmar-install"));
    EXPECT_TRUE(contains(got, "running phase-3-validating-configured-provider"));
    EXPECT_EQ(completed_flags(d), first_done(11));
    if (onboarded) {
        EXPECT_EQ(got.back(), "completed phase-3-managed-gateway-active");
        return;
    }
    // No bootstrap state on this device: every step ran, completion cannot be recorded.
    EXPECT_EQ(got.back(), "failed phase-3-finalizing-setup-failed");
    EXPECT_EQ(d.progress().detail,
              "Phase 3 completed but persisting the durable setup-complete state failed: cannot mark "
              "setup complete before bootstrap state exists");
}

struct Scenario {
    const char* id;  // the test's name
    const char* name;
    InstallDaemon::Options options;
    std::function<void(InstallDaemon&, JsonPeer& provider)> run;
};

class InstallFlow : public ::testing::Test {
protected:
    JsonPeer provider{provider_models};
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"BlockedThenRetried", "no installer ends blocked; the retry runs on; completion fails without a bootstrap state",
         {},
         [](InstallDaemon& d, JsonPeer& provider) { blocked_then_retried(d, provider.port(), false); }},

        {"BlockedThenRetriedToCompleted", "the same with the device onboarded: the retry completes the install",
         {.own_var_lib = namespaces_available()},
         [](InstallDaemon& d, JsonPeer& provider) {
             // Completion writes its marker under /var/lib: only inside a private tmpfs.
             if (!namespaces_available()) return;
             d.write_bootstrap_state();
             blocked_then_retried(d, provider.port(), true);
         }},

        {"UnreachableProvider", "an unreachable provider fails its validation step after the rollback",
         {.installer = true},
         [](InstallDaemon& d, JsonPeer&) {
             zq::testing::RefusingPort unreachable;
             ASSERT_EQ(d.put_draft(ready_draft(unreachable.port())).status, 200);
             std::vector<Progress> seen = install(d);
             std::vector<std::string> got = lines(seen);
             ASSERT_GE(got.size(), 2u);
             EXPECT_EQ(got.back(), "failed phase-3-validating-configured-provider-failed");
             EXPECT_EQ(got[got.size() - 2], "running phase-3-validating-configured-provider-cleanup");
             EXPECT_EQ(completed_flags(d), first_done(7));
         }},

        {"FailingInstaller", "a failing installer's rollback notes come between its step and its failure",
         {.installer = true, .env = {{"ZQ_SIM_FAIL", "install-hook=3"}}},
         [](InstallDaemon& d, JsonPeer& provider) {
             ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
             std::vector<Progress> seen = install(d);
             std::vector<std::string> got = lines(seen);
             ASSERT_GE(got.size(), 3u);
             EXPECT_EQ(got.back(), "failed phase-3-installing-velmar-core-failed");
             // Values published back to back may reach a slow client merged into the latest
             // (the orchestration's unit tests see each note): here only their place is fixed,
             // between the failing step and its failure.
             auto it = std::find(got.begin(), got.end(), "running phase-3-installing-velmar-core");
             ASSERT_NE(it, got.end());
             for (++it; *it == "running phase-3-installing-velmar-core-cleanup"; ++it) {
             }
             EXPECT_EQ(it + 1, got.end());
             EXPECT_NE(seen.back().detail.find("3"), std::string::npos) << seen.back().detail;
             EXPECT_EQ(completed_flags(d), first_done(5));
         }},

        {"SecondStartWhileRunning", "a second start while the first runs answers 409 and starts nothing",
         {.installer = true, .env = {{"ZQ_SIM_HANG", "install-hook=2"}}},
         [](InstallDaemon& d, JsonPeer& provider) {
             EventStream events(d.port());
             start_until_install_step(d, events, provider.port());
             HttpResponse r = d.start();
             EXPECT_EQ(r.status, 409);
             EXPECT_EQ(r.body, already_running);
             EXPECT_EQ(d.progress().line(), "running phase-3-installing-velmar-core");
             std::vector<std::string> rest = lines(events.until_final());
             EXPECT_FALSE(contains(rest, "queued preflight-queued"));
             EXPECT_FALSE(contains(rest, "running phase-3-preparing-workspace"));
         }},

        {"DraftSavedWhileRunning", "a draft saved during a running install does not let a second install start",
         {.installer = true, .env = {{"ZQ_SIM_HANG", "install-hook=2"}}},
         [](InstallDaemon& d, JsonPeer& provider) {
             EventStream events(d.port());
             start_until_install_step(d, events, provider.port());
             ASSERT_EQ(d.put_draft(ready_draft(provider.port(), "other-pi")).status, 200);
             EXPECT_EQ(d.progress().line(), "idle draft-saved");
             HttpResponse r = d.start();
             EXPECT_EQ(r.status, 409);
             EXPECT_EQ(r.body, already_running);
             // The first task goes on and replaces the idle value with its own.
             std::vector<std::string> rest = lines(events.until_final());
             EXPECT_TRUE(contains(rest, "running phase-3-verifying-velmar-install"));
             EXPECT_FALSE(contains(rest, "queued preflight-queued"));
             // Once it has ended, the new draft may be installed.
             int status = 409;
             zq::test::eventually([&] { return (status = d.start().status) != 409; }, 30s, 20ms);
             EXPECT_EQ(status, 202);
             EXPECT_TRUE(d.wait_final().terminal());
         }},

        {"RetrySteps", "retry steps: unknown, prior step incomplete, already complete",
         {},
         [](InstallDaemon& d, JsonPeer& provider) {
             ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
             struct Refusal {
                 std::string body;
                 int status;
                 std::string error;
             };
             auto check = [&](const Refusal& c) {
                 std::string before = d.get("/api/v1/install/progress").body;
                 HttpResponse r = d.start(c.body);
                 EXPECT_EQ(r.status, c.status) << c.body;
                 EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.body;
                 EXPECT_EQ(d.get("/api/v1/install/progress").body, before) << "nothing published";
             };
             for (const Refusal& c : std::vector<Refusal>{
                      {retry("nope"), 400, "retry_from_step 'nope' is not a known checkpoint step"},
                      {retry(" Write-Install-Plan "), 400, "retry_from_step 'Write-Install-Plan' is not a known checkpoint step"},
                      {retry("verify-velmar-install"), 409,
                       "retry_from_step 'verify-velmar-install' cannot run yet because prior step 'prepare-workspace' "
                       "has not completed"},
                  })
                 check(c);
             EXPECT_EQ(lines(install(d)).back(), "blocked phase-3-installing-velmar-core-blocked");
             for (const Refusal& c : std::vector<Refusal>{
                      {retry("write-install-plan"), 409,
                       "retry_from_step 'write-install-plan' is already marked complete for the current draft"},
                      {retry("verify-velmar-install"), 409,
                       "retry_from_step 'verify-velmar-install' cannot run yet because prior step "
                       "'install-velmar-core' has not completed"},
                  })
                 check(c);
             // A changed draft has no complete step: the same key is now only "not yet".
             ASSERT_EQ(d.put_draft(ready_draft(provider.port(), "other-pi")).status, 200);
             check({retry("write-install-plan"), 409,
                    "retry_from_step 'write-install-plan' cannot run yet because prior step 'prepare-workspace' has "
                    "not completed"});
             EXPECT_EQ(completed_flags(d), first_done(0));
         }},

        {"UnreadableCheckpoints", "unreadable checkpoints refuse a retry plan with 500 before anything is published",
         {},
         [](InstallDaemon& d, JsonPeer& provider) {
             ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
             write_text(d.setup_dir() / "phase3" / "checkpoints.json", "{not json");
             std::string before = d.get("/api/v1/install/progress").body;
             HttpResponse r = d.start(retry("write-install-plan"));
             EXPECT_EQ(r.status, 500);
             EXPECT_EQ(r.body.rfind(R"({"error":"failed to read Phase 3 checkpoints: JSON error: )", 0), 0u) << r.body;
             EXPECT_EQ(d.get("/api/v1/install/progress").body, before);
             r = d.get("/api/v1/install/checkpoints");
             EXPECT_EQ(r.status, 500);
             EXPECT_EQ(r.body.rfind(R"({"error":"failed to read Phase 3 checkpoints: JSON error: )", 0), 0u) << r.body;
             // A full install needs no plan from the file; its first step meets the bad file.
             EXPECT_EQ(lines(install(d)).back(), "failed phase-3-preparing-workspace-failed");
         }},
    };
    return table;
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class InstallScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(InstallScenario, Runs) {
    const Scenario& s = GetParam();
    SCOPED_TRACE(s.name);
    JsonPeer provider(provider_models);
    InstallDaemon d(s.options);
    s.run(d, provider);
}

INSTANTIATE_TEST_SUITE_P(Table, InstallScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.id); });

TEST_F(InstallFlow, RefusalsComeInTheirOrder) {
    InstallDaemon d({});
    const std::string not_ready =
        R"({"gateways":[{"id":"tg","kind":"telegram","enabled":true,"settings":{}}],"llm_provider":null})";
    HttpResponse r = d.start("", {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"missing local setup write header"})");
    r = d.start();
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"setup draft is required before installation can be requested"})");
    ASSERT_EQ(d.put_draft(not_ready).status, 200);
    r = d.start(retry("nope"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"an LLM provider must be configured before starting setup orchestration"})");
    EXPECT_EQ(d.progress().line(), "idle draft-saved");
}

TEST_F(InstallFlow, AnUnusableBodyCountsAsNoBody) {
    struct Row {
        const char* name;
        std::string body;
        HeaderList headers;
    };
    const std::vector<Row> rows = {
        {"not JSON", "retry please", write_headers},
        {"retry step as a number", R"({"retry_from_step":5})", write_headers},
        {"retry step of spaces", retry("   "), write_headers},
        {"no content type", retry("nope"), {{"x-tavo-local-write", "setup-ui"}}},
        {"over the body limit", retry(std::string(70000, 'x')), write_headers},
        {"null retry step", R"({"retry_from_step":null})", write_headers},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InstallDaemon d({});
        ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
        HttpResponse r = d.start(row.body, row.headers);
        ASSERT_EQ(r.status, 202) << r.body;
        auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body.at("message"), "Phase 3 provisioning orchestration has started.");
        EXPECT_EQ(body.at("progress").at("detail"),
                  "Queued staged configuration for Phase 3 provisioner planning and preflight validation.");
        EXPECT_EQ(d.wait_final().line(), "blocked phase-3-installing-velmar-core-blocked");
    }
}

TEST_F(InstallFlow, CheckpointViews) {
    InstallDaemon d({});
    HttpResponse r = d.get("/api/v1/install/checkpoints");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    ASSERT_EQ(d.put_draft(R"({"gateways":[{"id":"tg","kind":"telegram","enabled":false}]})").status, 200);
    r = d.get("/api/v1/install/checkpoints");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"enable at least one gateway before starting setup orchestration"})");

    ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
    r = d.get("/api/v1/install/checkpoints");
    ASSERT_EQ(r.status, 200);
    auto list = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list[0].dump(), R"({"name":"prepare-workspace","label":"Prepare workspace","completed":false,"completed_at_unix":null})");
    EXPECT_EQ(list[10].at("name"), "activate-managed-gateway");
    EXPECT_FALSE(std::filesystem::exists(d.setup_dir() / "phase3")) << "the view writes nothing";

    EXPECT_EQ(lines(install(d)).back(), "blocked phase-3-installing-velmar-core-blocked");
    list = nlohmann::json::parse(d.get("/api/v1/install/checkpoints").body);
    EXPECT_EQ(list[4].at("completed"), true);
    EXPECT_TRUE(list[4].at("completed_at_unix").is_number());
    EXPECT_EQ(list[5].at("completed"), false);

    // A changed draft: every step incomplete, although the file still holds the old record.
    ASSERT_EQ(d.put_draft(ready_draft(provider.port(), "other-pi")).status, 200);
    EXPECT_EQ(completed_flags(d), first_done(0));
    EXPECT_NE(zq::test::http_get(d.port(), "/api/v1/install/checkpoints").body.find("prepare-workspace"),
              std::string::npos);

    write_text(d.file("setup/staged-config.json"), R"({"version":1})");
    r = d.get("/api/v1/install/checkpoints");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"missing field `updated_at_unix` at line 1 column 13"})");
}

TEST_F(InstallFlow, CompletesThroughAllElevenStepsAgainstLocalPeers) {
    if (!namespaces_available()) GTEST_SKIP() << "needs unshare -m (root): completion writes under /var/lib";
    InstallDaemon d({.installer = true, .own_var_lib = true});
    d.write_bootstrap_state();
    ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
    std::vector<Progress> seen = install(d);
    std::vector<std::string> got = lines(seen);
    for (const char* key : {"phase-3-validating-configured-provider", "phase-3-validating-configured-gateways",
                            "phase-3-materializing-managed-runtime-config", "phase-3-activating-managed-gateway"})
        EXPECT_TRUE(contains(got, std::string("running ") + key)) << key;
    ASSERT_EQ(got.back(), "completed phase-3-managed-gateway-active") << seen.back().detail;
    EXPECT_EQ(seen.back().detail,
              "Velmar install, validation, managed runtime config materialization, and gateway activation completed. "
              "Service '" + d.unit() + "' is active. Runtime artifacts remain under " + d.file("setup/runtime/velmar") +
                  ".");
    EXPECT_GE(provider.requests(), 1);
    EXPECT_EQ(completed_flags(d), first_done(11));
    auto state = nlohmann::json::parse(std::ifstream(d.file("bootstrap-state.json")));
    EXPECT_EQ(state.at("setup_complete"), true);

    // The same draft again: every step is skipped, still shown, and the install completes.
    got = lines(install(d));
    EXPECT_EQ(got.back(), "completed phase-3-managed-gateway-active");
    EXPECT_TRUE(contains(got, "running phase-3-writing-install-plan"));
}

// The runtime moved to a bigger disk, and the workspace with it: root made both folders
// links. A whole install runs inside their targets, and a rolled-back one puts the tree
// back there; the links stay.
TEST_F(InstallFlow, LinkedRuntimeRootAndWorkspaceThroughAWholeInstallAndARolledBackOne) {
    if (!namespaces_available()) GTEST_SKIP() << "needs unshare -m (root): completion writes under /var/lib";
    InstallDaemon d({.installer = true, .own_var_lib = true});
    d.write_bootstrap_state();
    const fs::path disk = d.file("disk"), root = d.setup_dir() / "runtime" / "velmar";
    fs::create_directories(disk / "velmar");
    fs::create_directories(disk / "phase3");
    fs::create_directories(root.parent_path());
    fs::create_symlink(disk / "velmar", root);
    fs::create_symlink(disk / "phase3", d.setup_dir() / "phase3");

    ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
    std::vector<Progress> seen = install(d);
    ASSERT_EQ(lines(seen).back(), "completed phase-3-managed-gateway-active") << seen.back().detail;
    EXPECT_TRUE(fs::is_symlink(root));
    EXPECT_TRUE(fs::is_symlink(d.setup_dir() / "phase3"));
    EXPECT_TRUE(fs::exists(disk / "velmar" / "config" / "gateway-validation.json"));
    EXPECT_TRUE(fs::exists(disk / "velmar" / "data" / "webhook_subscriptions.json"));
    EXPECT_TRUE(fs::exists(disk / "phase3" / "checkpoints.json"));
    const fs::path report = disk / "velmar" / "config" / "provider-validation.json";
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(report)).at("success"), true);

    // Another draft whose provider cannot be reached: its step fails and the rollback puts
    // the tree back inside the target, the passed report with it.
    zq::testing::RefusingPort unreachable;
    ASSERT_EQ(d.put_draft(ready_draft(unreachable.port(), "other-pi")).status, 200);
    seen = install(d);
    ASSERT_EQ(lines(seen).back(), "failed phase-3-validating-configured-provider-failed") << seen.back().detail;
    ASSERT_TRUE(fs::is_symlink(root));
    EXPECT_EQ(fs::read_symlink(root), disk / "velmar");
    EXPECT_TRUE(fs::is_symlink(d.setup_dir() / "phase3"));
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(report)).at("success"), true);
    EXPECT_TRUE(fs::exists(disk / "velmar" / "config" / "install-verification.json"));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(disk)) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"phase3", "velmar"}));
    std::vector<std::string> beside_link;
    for (const auto& e : fs::directory_iterator(root.parent_path())) beside_link.push_back(e.path().filename());
    EXPECT_EQ(beside_link, std::vector<std::string>{"velmar"});
}

// systemd reports a simple service "active" as soon as it has forked it; a gateway that
// exits right after it starts fails step 10 all the same, with systemd's status in the
// failure text, and the step is rolled back: the unit that systemd would start again is
// stopped and disabled before its file goes, so it ends inactive with no enable link.
TEST_F(InstallFlow, GatewayThatExitsAtOnceFailsStepTenWithItsStatus) {
    InstallDaemon d({.installer = true});
    // The gateway's process gets none of the daemon's variables: its mode, and a restart
    // that stays pending for the whole install, are files of the stand-ins.
    write_text(d.file("sim/gateway-exit"), "1\n");
    write_text(d.file("sim/restart-sec"), "600\n");
    ASSERT_EQ(d.put_draft(ready_draft(provider.port())).status, 200);
    std::vector<Progress> seen = install(d);
    std::vector<std::string> got = lines(seen);
    ASSERT_EQ(got.back(), "failed phase-3-activating-managed-gateway-failed") << seen.back().detail;
    const std::string& detail = seen.back().detail;
    const std::string head = "Managed Velmar gateway service '" + d.unit() + "' did not report active after restart. "
                             "stdout: ";
    ASSERT_EQ(detail.rfind(head, 0), 0u) << detail;
    // The status names the unit file's temporary path, which may by chance hold a word that
    // hides the whole text.
    if (detail.rfind(head + "<redacted>", 0) != 0) {
        EXPECT_NE(detail.find("Active: activating (auto-restart)"), std::string::npos) << detail;
    }
    EXPECT_TRUE(contains(got, "running phase-3-activating-managed-gateway-cleanup"));
    EXPECT_EQ(completed_flags(d), first_done(10));
    EXPECT_FALSE(fs::exists(d.file("systemd/tavo-velmar-gateway.service")));  // removed by the rollback
    std::vector<std::string> links;
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(d.file("systemd"), ec))
        for (const auto& link : fs::directory_iterator(folder.path(), ec)) links.push_back(link.path().string());
    EXPECT_EQ(links, std::vector<std::string>{});
    EXPECT_EQ(d.systemctl("is-active " + d.unit()), "inactive\n");
}

}  // namespace
