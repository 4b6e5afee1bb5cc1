// The setup draft, option, device status and cloud settings routes of the built daemon.
// Each daemon runs in its own mount namespace with temporary files over "/etc/default" and
// "/etc/hostname", and the sim/ stand-ins first on PATH.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/test_files.hpp"
#include "support/http_client.hpp"
#include "tests/support/wait.hpp"
#include "zq-common/compiler.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zq::test::HeaderList;
using zq::test::HttpResponse;
using zq::testing::read_file;
using zq::testing::write_file;

// Directory of simulated programs that start puts ahead of the inherited PATH; the tests expect
// each invocation of them to appear as one line of calls.log under ZQ_SIM_STATE_DIR, which
// sim_calls reads.
const std::string sim_bin = std::string(ZQ_SOURCE_DIR) + "/sim/bin";
// Header the write routes require; GuardTexts shows that leaving it out and sending it with the
// value "setup" are refused with different texts.
const HeaderList write_header = {{"x-tavo-local-write", "setup-ui"}};
const std::string json_type = "application/json";

// Keeps the permission bits together with the setuid, setgid and sticky bits (07777). It returns 0
// when stat fails, so a missing file never matches an expected mode such as 0640.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Takes headers by value, so the caller's list is unchanged; more is appended at the end, and a
// name that appears in both lists is sent twice.
HeaderList with(HeaderList headers, const HeaderList& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// Probes by running `unshare -m true`; any non-zero exit, for example without the privilege to
// make a mount namespace, makes SetUp skip the test.
bool namespaces_available() {
    return std::system("unshare -m true >/dev/null 2>&1") == 0;
}

class SetupApi : public ::testing::Test {
protected:
    // Runs before each test; the daemon is started later by start, so tests can seed files first.
    void SetUp() override {
        if (!namespaces_available()) GTEST_SKIP() << "needs unshare -m (root)";
        // Writing a placeholder file gives the /etc/default bind-mount source an existing
        // directory.
        write_file(etc_default() / "keep", "");
        // The padding is deliberate: DeviceStatus expects the daemon to report "kitchen-pi" from
        // this text.
        write_file(hostname_file(), "  kitchen-pi \n");
    }

    fs::path etc_default() const { return dir.path() / "etc-default"; }
    // Inside the daemon's namespace this file is seen as /etc/default/tavo-velmar-daemon, the file
    // the cloud config routes read and rewrite.
    fs::path env_file() const { return etc_default() / "tavo-velmar-daemon"; }
    fs::path hostname_file() const { return dir.path() / "hostname"; }
    fs::path state_file() const { return dir.path() / "bootstrap-state.json"; }
    // The draft, secrets and progress paths are handed to the daemon by flag, so the tests can
    // read, seed or corrupt them directly.
    fs::path draft_file() const { return dir.path() / "setup" / "staged-config.json"; }
    fs::path secrets_file() const { return dir.path() / "setup" / "staged-secrets.json"; }
    fs::path progress_file() const { return dir.path() / "setup" / "install-progress.json"; }

    // Each call assigns a new daemon to `daemon`, so a test can restart with another token, PATH
    // or extra_env. A nullopt token is what the tests treat as "no token" (setup_token_required
    // false), while "" counts as a token.
    void start(std::optional<std::string> token = std::nullopt, std::string path = "") {
        // The callback receives the chosen port and records it in `port`, which call and put_json
        // use afterwards.
        daemon = zq::test::Daemon::start_on_free_port([&](int free) {
            port = free;
            zq::test::DaemonOptions opts;
            opts.program = "unshare";
            // In `sh -c`, the word after the script becomes $0 (the daemon path) and the flags
            // become "$@". Both bind mounts must succeed before exec runs, because each step is
            // joined with &&.
            const std::string script =
                "mount --bind \"$ZQ_TEST_ETC_DEFAULT\" /etc/default && mount --bind \"$ZQ_TEST_HOSTNAME\" /etc/hostname "
                "&& PATH=\"$ZQ_TEST_PATH\" exec \"$0\" \"$@\"";
            opts.args = {"-m", "sh", "-c", script, zq::test::default_daemon_path(),
                         "--bind", "127.0.0.1:" + std::to_string(port),
                         "--state-path", state_file().string(),
                         "--draft-path", draft_file().string(),
                         "--secret-path", secrets_file().string(),
                         "--progress-path", progress_file().string()};
            // An empty path means the sim directory goes ahead of the test's own PATH, or ahead of
            // /usr/bin:/bin when PATH is unset. Tests pass their own path to hide systemctl or to
            // shadow it.
            if (path.empty()) path = sim_bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
            opts.env = {{"ZQ_TEST_ETC_DEFAULT", etc_default().string()},
                        {"ZQ_TEST_HOSTNAME", hostname_file().string()},
                        {"ZQ_TEST_PATH", path},
                        {"ZQ_SIM_STATE_DIR", (dir.path() / "sim").string()},
                        {"TAVO_VELMAR_SETUP_TOKEN", token}};
            // Appended after the fixed entries. extra_env stays set for every later start in the
            // same test until it is reassigned.
            for (const auto& [k, v] : extra_env) opts.env.emplace_back(k, v);
            return opts;
        });
    }

    HttpResponse call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                      std::string_view body = {}) {
        return zq::test::http_request(port, method, target, headers, body);
    }
    // The default headers are write_header; passing {} sends only the content type, which provokes
    // the guard refusal.
    HttpResponse put_json(std::string_view target, const std::string& body, const HeaderList& headers = write_header) {
        return call("PUT", target, with(headers, {{"content-type", json_type}}), body);
    }

    // Returns one entry per logged line, in the order the calls were written.
    std::vector<std::string> sim_calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir.path() / "sim" / "calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    zq::test::TempDir dir;
    // Extra environment for the next start, for example ZQ_SIM_FAIL or ZQ_SIM_HANG.
    std::vector<std::pair<std::string, std::optional<std::string>>> extra_env;
    std::unique_ptr<zq::test::Daemon> daemon;
    int port = 0;
};

// The body mixes the cases the daemon must normalise. The bot token is padded with spaces, "blank"
// is only whitespace, and the provider carries "org" next to api_key. The tests expect the padding
// trimmed, the blank secret dropped and only api_key kept for the provider.
const std::string draft_body = R"({
  "device_name": "Kitchen Pi",
  "timezone": "Europe/Berlin",
  "gateways": [
    {"id": "tg", "kind": "telegram", "enabled": true, "settings": {"chat_id": "42"},
     "secrets": {"bot_token": "  7001:SECRET-TELEGRAM  "}},
    {"id": "mail", "kind": "email", "enabled": false, "settings": {"smtp_host": "smtp.example"},
     "secrets": {"password": "SECRET-MAIL-PASSWORD", "blank": "   "}}
  ],
  "llm_provider": {"kind": "open-ai", "settings": {"model": "gpt-4o-mini"},
                   "secrets": {"api_key": "sk-SECRET-OPENAI", "org": "SECRET-DROPPED"}}
})";
// Every value listed must be absent from responses, logs and the draft and progress files;
// SECRET-DROPPED is never stored at all.
const std::vector<std::string> secret_values = {"7001:SECRET-TELEGRAM", "SECRET-MAIL-PASSWORD", "sk-SECRET-OPENAI",
                                                "SECRET-DROPPED"};

TEST_F(SetupApi, DraftRoundTripAndProgress) {
    start();
    // Before any save, the draft route answers the JSON literal null, not an empty object.
    auto empty = call("GET", "/api/v1/setup/draft");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "null");
    EXPECT_EQ(empty.header("content-type"), json_type);

    auto saved = put_json("/api/v1/setup/draft", draft_body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // ordered_json keeps the daemon's key order, so the key list below checks order as well as
    // names.
    auto view = nlohmann::ordered_json::parse(saved.body);
    EXPECT_EQ(view["gateways"][0]["secret_fields"], nlohmann::json::array({"bot_token"}));
    EXPECT_EQ(view["gateways"][1]["secret_fields"], nlohmann::json::array({"password"}));
    EXPECT_EQ(view["llm_provider"]["secret_fields"], nlohmann::json::array({"api_key"}));
    std::vector<std::string> keys;
    for (auto& [k, v] : view.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "updated_at_unix", "device_name", "timezone", "gateways",
                                              "llm_provider"}));

    auto again = call("GET", "/api/v1/setup/draft");
    EXPECT_EQ(again.status, 200);
    // A reload must be byte-identical to the save response, timestamps included.
    EXPECT_EQ(again.body, saved.body);
    // The draft is group-readable, but the secrets are readable by the owner only.
    EXPECT_EQ(mode_of(draft_file()), 0640u);
    EXPECT_EQ(mode_of(secrets_file()), 0600u);

    auto progress = nlohmann::json::parse(read_file(progress_file()));
    EXPECT_EQ(progress["state"], "idle");
    EXPECT_EQ(progress["step"], "draft-saved");
    EXPECT_EQ(progress["detail"], "Configuration draft saved. Waiting for explicit install start.");

    auto secrets = nlohmann::json::parse(read_file(secrets_file()));
    EXPECT_EQ(secrets["gateways"]["tg"]["bot_token"], "7001:SECRET-TELEGRAM");
    // The whitespace-only "blank" secret is not stored, so the secret_fields of "mail" list only
    // password.
    EXPECT_FALSE(secrets["gateways"]["mail"].contains("blank"));
    EXPECT_EQ(secrets["llm_provider"], nlohmann::json({{"api_key", "sk-SECRET-OPENAI"}}));

    // A later save without secrets keeps them; a dropped gateway loses them.
    auto resaved = put_json("/api/v1/setup/draft",
                            R"({"gateways":[{"id":"tg","kind":"discord","enabled":true}],"llm_provider":{"kind":"google"}})");
    ASSERT_EQ(resaved.status, 200);
    secrets = nlohmann::json::parse(read_file(secrets_file()));
    // Stored secrets follow the gateway id, not the kind. tg changes from telegram to discord and
    // keeps its bot token, and the provider changes to google and keeps api_key.
    EXPECT_EQ(secrets["gateways"], nlohmann::json({{"tg", {{"bot_token", "7001:SECRET-TELEGRAM"}}}}));
    EXPECT_EQ(secrets["llm_provider"], nlohmann::json({{"api_key", "sk-SECRET-OPENAI"}}));
}

TEST_F(SetupApi, SaveDuringARunningJobResetsTheProgress) {
    // Seeded before start: a running install and a secrets file with no draft beside it.
    write_file(progress_file(), R"({"state":"running","step":"phase-3-installing","detail":"d","updated_at_unix":5})");
    write_file(secrets_file(), R"({"updated_at_unix":1,"gateways":{"tg":{"bot_token":"t"}}})");
    start();
    EXPECT_EQ(call("GET", "/api/v1/setup/draft").body, "null");  // secrets alone are no draft
    auto status = nlohmann::json::parse(call("GET", "/api/v1/device/status").body);
    // The running state is reported as read from the file.
    EXPECT_EQ(status["install_progress"]["state"], "running");
    EXPECT_EQ(status["staged_draft_present"], false);

    auto saved = put_json("/api/v1/setup/draft", R"({"gateways":[{"id":"tg","kind":"telegram","enabled":true}]})");
    EXPECT_EQ(saved.status, 200);
    // The request carries no secrets, but the bot_token already on disk for id "tg" is merged in
    // and listed.
    EXPECT_EQ(nlohmann::json::parse(saved.body)["gateways"][0]["secret_fields"], nlohmann::json::array({"bot_token"}));
    status = nlohmann::json::parse(call("GET", "/api/v1/device/status").body);
    // A save replaces any earlier progress, running or not, with idle/draft-saved.
    EXPECT_EQ(status["install_progress"]["state"], "idle");
    EXPECT_EQ(status["install_progress"]["step"], "draft-saved");
}

TEST_F(SetupApi, NoSecretValueLeavesTheSecretsFile) {
    start();
    std::vector<std::string> answers;
    answers.push_back(put_json("/api/v1/setup/draft", draft_body).body);
    answers.push_back(call("GET", "/api/v1/setup/draft").body);
    answers.push_back(call("GET", "/api/v1/device/status").body);
    // An empty device_name is a validation refusal, so this answer must not echo any staged value
    // either.
    answers.push_back(put_json("/api/v1/setup/draft", "{\"device_name\":\"\"}").body);  // a refusal
    answers.push_back(put_json("/api/v1/setup/draft", draft_body, {}).body);            // a guard refusal
    answers.push_back(call("GET", "/api/v1/cloud/config", write_header).body);
    const std::vector<std::pair<std::string, std::string>> places = {
        {"draft file", read_file(draft_file())},
        {"progress file", read_file(progress_file())},
        {"stdout", daemon->stdout_text()},
        {"stderr", daemon->stderr_text()},
    };
    // Each secret is checked against each answer and each place, and the message names which one
    // leaked.
    for (const auto& secret : secret_values) {
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i].find(secret), std::string::npos) << "answer " << i << " holds " << secret;
        for (const auto& [name, text] : places)
            EXPECT_EQ(text.find(secret), std::string::npos) << name << " holds " << secret;
    }
    // Confirms the save really stored the key, so its absence elsewhere is not just because
    // nothing was written.
    EXPECT_NE(read_file(secrets_file()).find("sk-SECRET-OPENAI"), std::string::npos);
}

// Every case gets a fresh daemon. Header problems are reported before token problems: with a token
// set and a missing header, the text is still about the header.
TEST_F(SetupApi, GuardTexts) {
    struct Case {
        std::optional<std::string> token;
        HeaderList headers;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}, "missing local setup write header"},
        {std::nullopt, {{"x-tavo-local-write", "setup"}}, "invalid local setup write header"},
        {"tok-1", write_header, "missing setup session token"},
        {"tok-1", with(write_header, {{"x-tavo-setup-token", "tok-2"}}), "invalid setup session token"},
    };
    for (const auto& c : cases) {
        start(c.token);
        for (const auto& [method, target] : {std::pair{"PUT", "/api/v1/setup/draft"},
                                             std::pair{"GET", "/api/v1/cloud/config"},
                                             std::pair{"PUT", "/api/v1/cloud/config"}}) {
            // The body "{}" with a JSON content type is valid, so only the guard can refuse it.
            auto r = call(method, target, with(c.headers, {{"content-type", json_type}}), "{}");
            EXPECT_EQ(r.status, 401) << method << " " << target;
            EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump()) << method << " " << target;
        }
        // Refused writes create neither the draft nor the daemon's env file.
        EXPECT_FALSE(fs::exists(draft_file()));
        EXPECT_FALSE(fs::exists(env_file()));
    }
    start("tok-1");
    auto ok = put_json("/api/v1/setup/draft", "{}", with(write_header, {{"x-tavo-setup-token", "tok-1"}}));
    EXPECT_EQ(ok.status, 200);
    auto status = nlohmann::json::parse(call("GET", "/api/v1/device/status").body);
    EXPECT_EQ(status["setup_token_required"], true);
    // No simulated program ran, so the refused cloud PUTs never reached a restart.
    EXPECT_TRUE(sim_calls().empty());
}

// Each body case is sent once with no auth headers and once with full auth, and both get the same
// plain-text answer. Body extraction therefore refuses before the guard is consulted.
TEST_F(SetupApi, BodyRefusalsComeFirst) {
    start("tok-1");
    struct Case {
        const char* name;
        HeaderList headers;
        std::string body;
        int status;
        std::string text;
    };
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    // A kind that is a number answers 400 with the parse prefix, while an unknown string variant
    // answers 422 with the deserialize prefix. 65537 spaces is one byte past 64 KiB and answers
    // 413.
    const std::vector<Case> cases = {
        {"no content type", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", {{"content-type", "text/plain"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"empty body", {{"content-type", json_type}}, "", 400, parse + "EOF while parsing a value at line 1 column 0"},
        {"unknown kind", {{"content-type", json_type}}, R"({"gateways":[{"id":"a","kind":"sms","enabled":true}]})",
         422,
         shape + "gateways[0].kind: unknown variant `sms`, expected one of `telegram`, `discord`, `email`, `webhook` "
                 "at line 1 column 35"},
        {"number kind", {{"content-type", json_type}}, R"({"gateways":[{"id":"a","kind":5,"enabled":true}]})", 400,
         parse + "gateways[0].kind: expected value at line 1 column 31"},
        {"gateways null", {{"content-type", json_type}}, R"({"gateways":null})", 422,
         shape + "gateways: invalid type: null, expected a sequence at line 1 column 16"},
        {"too big", {{"content-type", json_type}}, std::string(65537, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        for (const HeaderList& auth : {HeaderList{}, with(write_header, {{"x-tavo-setup-token", "tok-1"}})}) {
            auto r = call("PUT", "/api/v1/setup/draft", with(auth, c.headers), c.body);
            EXPECT_EQ(r.status, c.status) << c.name;
            EXPECT_EQ(r.body, c.text) << c.name;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
        }
    }
    // No write header is sent, yet the answer is the 422 body error, so the cloud route also
    // checks its body first.
    auto cloud = call("PUT", "/api/v1/cloud/config", {{"content-type", json_type}}, R"({"apiBaseUrl":5})");
    EXPECT_EQ(cloud.status, 422);
    EXPECT_EQ(cloud.body, shape + "apiBaseUrl: invalid type: integer `5`, expected a string at line 1 column 15");
    EXPECT_FALSE(fs::exists(draft_file()));
    EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(SetupApi, ValidationAnswers) {
    start();
    // Nine gateways, each with the invalid id "bad id". The answer is the count error, which shows
    // the limit of 8 is checked before ids.
    std::string nine = R"({"device_name":"ok","gateways":[)";
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"id":"bad id","kind":"webhook","enabled":true})";
    nine += "]}";
    std::string bad_name_nine = nine;
    // Replaces the 4 characters "ok" (quotes included) with "", giving an empty name. The name
    // error wins over the count error.
    bad_name_nine.replace(bad_name_nine.find("\"ok\""), 4, "\"\"");
    struct Case {
        std::string body;
        std::string error;
    };
    for (const auto& c : {Case{nine, "no more than 8 gateways can be staged at once"},
                          Case{bad_name_nine, "device_name must be 1-64 visible characters"},
                          Case{R"({"gateways":[{"id":"a b","kind":"email","enabled":true}]})",
                               "gateway.id may contain only ASCII letters, digits, '-', '_' or '.'"},
                          Case{R"({"llm_provider":{"kind":"google","secrets":{"api_key":"a\nb"}}})",
                               "llm_provider.secrets values must be 256 visible characters or fewer"}}) {
        auto r = put_json("/api/v1/setup/draft", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump());
    }
    // No validation refusal writes the draft or the progress file.
    EXPECT_FALSE(fs::exists(draft_file()));
    EXPECT_FALSE(fs::exists(progress_file()));
}

TEST_F(SetupApi, BrokenStagedFilesAnswer500) {
    start();
    // Written after start, so the daemon reads the staged files on each request. A draft lacking
    // "gateways" answers 500 with the parser's message.
    write_file(draft_file(), R"({"version":1,"updated_at_unix":1})");
    auto draft = call("GET", "/api/v1/setup/draft");
    EXPECT_EQ(draft.status, 500);
    EXPECT_EQ(draft.body, R"({"error":"missing field `gateways` at line 1 column 33"})");
    EXPECT_EQ(call("GET", "/api/v1/device/status").status, 500);

    write_file(draft_file(), R"({"version":1,"updated_at_unix":1,"gateways":[]})");
    // A secrets file cut off after "{" breaks status and saves alike. The failed save leaves the
    // broken file exactly as it was.
    write_file(secrets_file(), "{");
    auto status = call("GET", "/api/v1/device/status");
    EXPECT_EQ(status.status, 500);
    EXPECT_EQ(status.body, R"({"error":"EOF while parsing an object at line 1 column 1"})");
    auto save = put_json("/api/v1/setup/draft", "{}");
    EXPECT_EQ(save.status, 500);
    EXPECT_EQ(read_file(secrets_file()), "{");
}

// Writer i sends i%8+1 gateways with ids "wI-J" and secrets "s-wI-J"; writer 13, for example,
// sends w13-0 through w13-5. After all 50 finish, the draft and secrets must both come from one
// writer.
TEST_F(SetupApi, FiftyConcurrentSaves) {
    start();
    constexpr int writers = 50;
    std::vector<std::thread> threads;
    std::vector<int> statuses(writers);
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            std::string body = R"({"device_name":"writer-)" + std::to_string(i) + R"(","gateways":[)";
            for (int j = 0; j <= i % 8; ++j) {
                ZQ_GCC_BUG_105651_BEGIN
                std::string id = "w" + std::to_string(i) + "-" + std::to_string(j);
                ZQ_GCC_BUG_105651_END
                body += std::string(j ? "," : "") + R"({"id":")" + id +
                        R"(","kind":"webhook","enabled":true,"secrets":{"signing_secret":"s-)" + id + "\"}}";
            }
            body += "]}";
            statuses[i] = put_json("/api/v1/setup/draft", body).status;
        });
    }
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    auto draft = nlohmann::json::parse(read_file(draft_file()));
    auto secrets = nlohmann::json::parse(read_file(secrets_file()));
    // A matching timestamp, matching ids and matching secret values together show the two files
    // were not interleaved from different writers.
    EXPECT_EQ(draft["updated_at_unix"], secrets["updated_at_unix"]);
    std::set<std::string> ids, secret_ids;
    for (auto& g : draft["gateways"]) ids.insert(g["id"].get<std::string>());
    for (auto& [id, entry] : secrets["gateways"].items()) {
        secret_ids.insert(id);
        EXPECT_EQ(entry["signing_secret"], "s-" + id);
    }
    EXPECT_EQ(ids, secret_ids);
    // substr(7) drops the 7-character "writer-" prefix, leaving the writer number.
    const std::string writer = draft["device_name"].get<std::string>().substr(7);
    // In lexical order the smallest id is that writer's "-0" gateway, for example w13-0 before
    // w13-5.
    EXPECT_EQ(*ids.begin(), "w" + writer + "-0");
}

TEST_F(SetupApi, OptionLists) {
    start();
    auto gateways = call("GET", "/api/v1/options/gateways");
    EXPECT_EQ(gateways.status, 200);
    EXPECT_EQ(gateways.header("content-type"), json_type);
    auto rows = nlohmann::ordered_json::parse(gateways.body);
    // Four gateway kinds and five providers. The exact dump of the last row checks both key order
    // and text.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].dump(),
              R"({"kind":"webhook","label":"Webhook","description":"Stage an inbound signed webhook route with an optional event filter, prompt template, and reply delivery target."})");
    auto providers = nlohmann::ordered_json::parse(call("GET", "/api/v1/options/llm-providers").body);
    ASSERT_EQ(providers.size(), 5u);
    EXPECT_EQ(providers[4].dump(),
              R"({"kind":"open-ai-compatible","label":"OpenAI-Compatible","description":"Stage a custom compatible endpoint with model and optional auth token."})");
}

// Builds a bootstrap state whose completion flag and updated_at_unix are chosen by the test; its
// hostname is what the status falls back to.
std::string bootstrap_state(bool complete, std::uint64_t updated) {
    return R"({"version":1,"device":{"hostname":"tavo-velmar-a1b2","hardware_model":"Pi","supported":true},)"
           R"("provisioning":"connected","wifi":{"hidden":false},"setup_complete":)" +
           std::string(complete ? "true" : "false") + R"(,"created_at_unix":1,"updated_at_unix":)" +
           std::to_string(updated) + "}";
}

TEST_F(SetupApi, DeviceStatus) {
    start();
    auto none = call("GET", "/api/v1/device/status");
    ASSERT_EQ(none.status, 200);
    auto body = nlohmann::ordered_json::parse(none.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    // Status keys must appear in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"bootstrap_state", "local_hostname", "staged_draft_present",
                                              "install_progress", "setup_token_required"}));
    EXPECT_TRUE(body["bootstrap_state"].is_null());
    EXPECT_EQ(body["local_hostname"], "kitchen-pi");
    EXPECT_EQ(body["staged_draft_present"], false);
    EXPECT_EQ(body["install_progress"]["step"], "waiting-for-configuration");
    EXPECT_EQ(body["setup_token_required"], false);

    // Complete at a time long past: a newer draft makes setup incomplete again.
    write_file(state_file(), bootstrap_state(true, 1000));
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/v1/device/status").body)["bootstrap_state"]["setup_complete"],
              true);
    ASSERT_EQ(put_json("/api/v1/setup/draft", "{}").status, 200);
    body = nlohmann::json::parse(call("GET", "/api/v1/device/status").body);
    EXPECT_EQ(body["bootstrap_state"]["setup_complete"], false);
    EXPECT_EQ(body["staged_draft_present"], true);
    // The reported value is derived on read; the state file itself keeps "setup_complete":true.
    EXPECT_NE(read_file(state_file()).find("\"setup_complete\":true"), std::string::npos);  // the file is untouched

    // A draft of the same second as the state leaves it complete.
    auto draft = nlohmann::json::parse(read_file(draft_file()));
    // Setting the state's time equal to the draft's keeps it complete, so only a strictly newer
    // draft clears completion.
    write_file(state_file(), bootstrap_state(true, draft["updated_at_unix"].get<std::uint64_t>()));
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/v1/device/status").body)["bootstrap_state"]["setup_complete"],
              true);

    // A blank host-name file: the device's own name.
    write_file(hostname_file(), " \n");
    // A hostname file holding only whitespace falls back to the state's device hostname.
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/v1/device/status").body)["local_hostname"], "tavo-velmar-a1b2");

    write_file(state_file(), R"({"version":1})");
    auto broken = call("GET", "/api/v1/device/status");
    EXPECT_EQ(broken.status, 500);
    // State read errors carry a "JSON error: " prefix, unlike the draft errors above.
    EXPECT_EQ(broken.body, R"({"error":"JSON error: missing field `device` at line 1 column 13"})");
}

TEST_F(SetupApi, AnEmptyTokenIsStillAToken) {
    // An empty token still makes the token required, and an empty header value is refused with
    // 401.
    start("");
    auto status = nlohmann::json::parse(call("GET", "/api/v1/device/status").body);
    EXPECT_EQ(status["setup_token_required"], true);
    EXPECT_EQ(put_json("/api/v1/setup/draft", "{}", with(write_header, {{"x-tavo-setup-token", ""}})).status, 401);
    EXPECT_FALSE(fs::exists(draft_file()));
}

TEST_F(SetupApi, CloudConfigReadsTheDaemonsFile) {
    write_file(env_file(),
         "DAEMON_INTERVAL=30\n   TAVO_CLOUD_API_BASE_URL=https://first  \nTAVO_CLOUD_API_BASE_URL=https://second \t\n"
         "TAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=\n",
         0640);
    start();
    auto r = call("GET", "/api/v1/cloud/config", write_header);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"apiBaseUrl":"https://second","accessKey":""})");
    fs::remove(env_file());
    // Without the file, both fields are null.
    EXPECT_EQ(call("GET", "/api/v1/cloud/config", write_header).body, R"({"apiBaseUrl":null,"accessKey":null})");
    // Reading never restarts anything.
    EXPECT_TRUE(sim_calls().empty());
}

TEST_F(SetupApi, CloudConfigWriteRestartsTheDaemon) {
    // The line "TAVO_CLOUD_API_BASE_URL =kept" has a space before "=", so it is not the key and
    // survives verbatim.
    write_file(env_file(), "  DAEMON_INTERVAL=30 \n\nTAVO_CLOUD_API_BASE_URL =kept\nTAVO_CLOUD_API_BASE_URL=old\n", 0644);
    start();
    auto r = put_json("/api/v1/cloud/config", R"({"apiBaseUrl":"https://cloud.example","accessKey":"AK-SECRET-1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"apiBaseUrl":"https://cloud.example","accessKey":"AK-SECRET-1"})");
    // On rewrite the padded DAEMON_INTERVAL line comes back trimmed, the exact-key line is
    // replaced in place, and the missing access key is appended at the end.
    EXPECT_EQ(read_file(env_file()),
              "DAEMON_INTERVAL=30\n\nTAVO_CLOUD_API_BASE_URL =kept\nTAVO_CLOUD_API_BASE_URL=https://cloud.example\n"
              "TAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=AK-SECRET-1\n");
    // The file keeps its existing mode 0644.
    EXPECT_EQ(mode_of(env_file()), 0644u);
    EXPECT_EQ(sim_calls(), (std::vector<std::string>{"systemctl restart tavo-velmar-daemon.service"}));

    // "{}" removes both key lines and keeps the rest, and it still triggers a second restart.
    auto cleared = put_json("/api/v1/cloud/config", "{}");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"apiBaseUrl":null,"accessKey":null})");
    EXPECT_EQ(read_file(env_file()), "DAEMON_INTERVAL=30\n\nTAVO_CLOUD_API_BASE_URL =kept\n");
    EXPECT_EQ(sim_calls().size(), 2u);

    ASSERT_EQ(put_json("/api/v1/cloud/config", R"({"apiBaseUrl":""})").status, 200);
    // An empty string is written as an empty value and read back as "", not null.
    EXPECT_EQ(call("GET", "/api/v1/cloud/config", write_header).body, R"({"apiBaseUrl":"","accessKey":null})");
    EXPECT_EQ(daemon->stdout_text().find("AK-SECRET-1"), std::string::npos);

    fs::remove(env_file());
    ASSERT_EQ(put_json("/api/v1/cloud/config", R"({"accessKey":"k"})").status, 200);
    // A file created from scratch gets mode 0600.
    EXPECT_EQ(mode_of(env_file()), 0600u);
    EXPECT_EQ(read_file(env_file()), "TAVO_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\n");
}

TEST_F(SetupApi, CloudConfigRefusalsChangeNothing) {
    const std::string original = "A=1\nTAVO_CLOUD_API_BASE_URL=old\n";
    write_file(env_file(), original, 0640);
    start();
    // A line break in either value answers 400, before anything is written.
    for (const auto& [body, error] :
         {std::pair{R"({"apiBaseUrl":"https://x\n","accessKey":"k"})", "apiBaseUrl must not contain line breaks"},
          std::pair{R"({"apiBaseUrl":"https://x","accessKey":"k\r"})", "accessKey must not contain line breaks"}}) {
        auto r = put_json("/api/v1/cloud/config", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, nlohmann::json({{"error", error}}).dump());
    }
    EXPECT_EQ(read_file(env_file()), original);
    EXPECT_TRUE(sim_calls().empty());

    // Text that is not UTF-8 is not "empty": nothing is written or restarted.
    const std::string binary = "A=\xff\n";
    write_file(env_file(), binary, 0640);
    auto unreadable = put_json("/api/v1/cloud/config", R"({"apiBaseUrl":"u"})");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.body, R"({"error":"failed to read daemon env file: stream did not contain valid UTF-8"})");
    EXPECT_EQ(read_file(env_file()), binary);
    EXPECT_TRUE(sim_calls().empty());
}

TEST_F(SetupApi, CloudConfigRestartFailures) {
    // Makes the simulated restart exit with status 5.
    extra_env = {{"ZQ_SIM_FAIL", "systemctl:restart:tavo-velmar-daemon.service=5"}};
    start();
    auto failed = put_json("/api/v1/cloud/config", R"({"apiBaseUrl":"u"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"j({"error":"systemctl restart failed (exit status: 5)"})j");
    // The file is written first and the restart runs after it, so a failed restart still leaves
    // the new value on disk.
    EXPECT_EQ(read_file(env_file()), "TAVO_CLOUD_API_BASE_URL=u\n");  // written before the restart

    fs::create_directories(dir.path() / "empty-bin");
    // A PATH holding only an empty directory means systemctl cannot be spawned at all. That is a
    // different error text from a failed exit.
    start(std::nullopt, (dir.path() / "empty-bin").string());
    auto missing = put_json("/api/v1/cloud/config", R"({"apiBaseUrl":"v"})");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, R"j({"error":"failed to execute systemctl restart: No such file or directory (os error 2)"})j");
    EXPECT_EQ(read_file(env_file()), "TAVO_CLOUD_API_BASE_URL=v\n");

    // A slow restart holds only its own request: another is answered while it still hangs.
    extra_env = {{"ZQ_SIM_HANG", "systemctl:restart=3"}};
    start();
    std::atomic<bool> slow_done = false;
    std::thread slow([&] {
        EXPECT_EQ(put_json("/api/v1/cloud/config", "{}").status, 200);
        slow_done = true;
    });
    // True once the simulated systemctl has logged a restart, that is, once the slow request is
    // inside its restart.
    auto restarting = [&] {
        for (const auto& c : sim_calls())
            if (c.starts_with("systemctl ") && c.find(" restart ") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(zq::test::eventually(restarting));
    // Answered while the slow restart is still running; slow_done checks that the PUT really was
    // still pending.
    EXPECT_EQ(call("GET", "/api/v1/setup/draft").status, 200);
    EXPECT_FALSE(slow_done);
    slow.join();
}

// A client that ends its input once its request is sent (as `nc -N` does) may still read:
// it is answered on each route whose handler waits for work, the session then ending.
TEST_F(SetupApi, ClientsThatEndTheirInputAfterTheirRequestAreAnswered) {
    // Each route is tried 10 times with a client that half-closes after sending. It must still get
    // a 200 and then see the daemon close the connection.
    start();
    struct Try {
        std::string method, target;
        HeaderList headers;
        std::string body;
    };
    const std::vector<Try> tries = {
        {"GET", "/api/v1/setup/draft", {}, ""},
        {"GET", "/api/v1/device/status", {}, ""},
        {"PUT", "/api/v1/setup/draft", with(write_header, {{"content-type", json_type}}), draft_body},
    };
    for (const Try& t : tries) {
        SCOPED_TRACE(t.method + " " + t.target);
        for (int i = 0; i < 10; ++i) {
            zq::test::HttpConnection client(port);
            client.send_request(t.method, t.target, t.headers, t.body);
            client.shutdown_send();
            HttpResponse answer;
            ASSERT_NO_THROW(answer = client.read_response());
            EXPECT_EQ(answer.status, 200);
            EXPECT_TRUE(client.peer_closed(10000));
        }
    }
}

// Saves that come together write in turn and share their restarts: those that come while
// one restart runs share the next, so far fewer restarts run than saves, one at a time,
// each save answered after a restart that began after it was sent, the last one after
// the last write.
TEST_F(SetupApi, CloudConfigSavesThatComeTogetherShareTheirRestarts) {
    const fs::path fakes = dir.path() / "fakes";
    // The fake systemctl uses mkdir as an atomic lock: if "running" already exists, a concurrent
    // restart is recorded in "overlaps". Each run logs its start time with the env file's lines
    // joined by spaces, sleeps 1s, logs its end time and removes the lock.
    write_file(fakes / "systemctl",
               "#!/bin/sh\n"
               "mkdir \"" + fakes.string() + "/running\" 2>/dev/null || echo overlap >> \"" + fakes.string() + "/overlaps\"\n"
               "echo \"start $(date +%s%N) $(tr '\\n' ' ' < /etc/default/tavo-velmar-daemon)\" >> \"" +
                   fakes.string() + "/restarts\"\n"
               "sleep 1\n"
               "echo \"end $(date +%s%N)\" >> \"" + fakes.string() + "/restarts\"\n"
               "rmdir \"" + fakes.string() + "/running\"\n",
               0755);
    // fakes comes first on PATH, so this systemctl shadows the simulated one.
    start(std::nullopt, fakes.string() + ":" + sim_bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    // With 8 saves, at most 4 restarts are allowed, so the saves must share their restarts.
    constexpr std::size_t saves = 8;
    auto now_ns = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    std::vector<HttpResponse> answers(saves);
    std::vector<std::uint64_t> sent(saves), answered(saves);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < saves; ++i) {
        clients.emplace_back([&, i] {
            // Timestamps are taken just before sending and just after the answer, on the same
            // clock the fake's date uses.
            sent[i] = now_ns();
            answers[i] = put_json("/api/v1/cloud/config", R"({"apiBaseUrl":"https://cloud-)" + std::to_string(i) +
                                                              R"(.example"})");
            answered[i] = now_ns();
        });
    }
    for (auto& client : clients) client.join();

    struct Restart {
        std::uint64_t start = 0, end = 0;
        std::string seen;
    };
    std::vector<Restart> restarts;
    {
        std::istringstream in(read_file(fakes / "restarts"));
        // Each "start" word is followed by its nanosecond time, and the rest of its line, with a
        // leading space, is what that restart saw. "end" closes the latest restart.
        for (std::string word; in >> word;) {
            if (word == "start") {
                restarts.emplace_back();
                in >> restarts.back().start;
                std::getline(in, restarts.back().seen);
            } else {
                ASSERT_EQ(word, "end");
                ASSERT_FALSE(restarts.empty());
                in >> restarts.back().end;
            }
        }
    }
    EXPECT_FALSE(fs::exists(fakes / "overlaps")) << "two restarts ran at once";
    ASSERT_GE(restarts.size(), 1u);
    EXPECT_LE(restarts.size(), saves / 2) << read_file(fakes / "restarts");
    for (std::size_t i = 0; i < saves; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(answers[i].body, R"({"apiBaseUrl":"https://cloud-)" + std::to_string(i) + R"(.example","accessKey":null})");
        bool restarted = false;
        // A save counts as covered only by a restart that began after it was sent and finished
        // before it was answered.
        for (const Restart& r : restarts) restarted = restarted || (r.start > sent[i] && r.end != 0 && r.end < answered[i]);
        EXPECT_TRUE(restarted);
    }
    // The env file here holds one line, and tr turns its newline into a trailing space. A file
    // "K=v\n", for example, is seen as " K=v ", so the last restart must have seen the final
    // written value.
    EXPECT_EQ(restarts.back().seen, " " + read_file(env_file()).substr(0, read_file(env_file()).size() - 1) + " ");
}

}  // namespace
