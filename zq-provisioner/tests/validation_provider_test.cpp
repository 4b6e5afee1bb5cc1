/*
 * Checks the provider validation code in two layers: first the pure pieces (building the request
 * check from settings, the required-setting readers and the two model-listing parsers) with no
 * network, then run_provider_validation against a loopback TestHttpPeer. A step run builds a
 * ProviderCheck from the LlmProviderInput, sends one GET, reads the body and writes a JSON report
 * whose fields, file mode and text are checked. Settings errors, oversized or non-UTF-8 bodies and
 * unparsable listings fail before any report is written, while HTTP errors, transport errors and a
 * missing model still write one. The last test sends a key that the peer echoes back and checks
 * that no part of it reaches the report or the error text.
 */
#include "zq-provisioner/validation/detail/provider.hpp"

#include <gtest/gtest.h>

#include "http_client_test_peer.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "tests/support/secret_leaks.hpp"

namespace zq::provisioner {
namespace {

using test::PeerReply;
using test::PeerRequest;
using test::TestHttpPeer;
using testing::TempDir;
using zq::json::StringMap;

// Secrets default to an empty map, so cases that omit them exercise the kind's path without an
// api_key.
LlmProviderInput provider(LlmProviderKind kind, StringMap settings, StringMap secrets = {}) {
    return LlmProviderInput{kind, std::move(settings), std::move(secrets)};
}

// Renders each header as "Name: value" in the check's own order, so comparing with an expected
// vector checks the order as well as the values.
std::vector<std::string> header_lines(const ProviderCheck& c) {
    std::vector<std::string> out;
    for (const auto& h : c.headers) out.push_back(h.name + ": " + h.value);
    return out;
}

// ---- requests, built without sending anything ----

TEST(ProviderRequest, EachKindsDefaultsAndHeaders) {
    // One row per input; every field after input is compared with the built check, and name only
    // labels failures.
    struct Case {
        const char* name;
        LlmProviderInput input;
        std::string label, mode, url;
        std::vector<std::string> headers;
        std::optional<std::string> model;
        ProviderFamily family;
    } cases[] = {
        {"ollama local, no key", provider(LlmProviderKind::ollama, {{"base_url", " http://pi.local:11434/v1/// "}, {"default", "llama3"}}),
         "Ollama", "ollama", "http://pi.local:11434/v1/models", {"Accept: application/json"}, "llama3",
         ProviderFamily::models_endpoint},
        {"ollama cloud", provider(LlmProviderKind::ollama, {{"base_url", "https://ollama.test/api"}, {"provider", " ollama-cloud "}}, {{"api_key", " k1 "}}),
         "Ollama", "ollama-cloud", "https://ollama.test/api/models", {"Accept: application/json", "Authorization: Bearer k1"},
         std::nullopt, ProviderFamily::models_endpoint},
        {"ollama other mode kept", provider(LlmProviderKind::ollama, {{"base_url", "http://h"}, {"provider", "Lab"}}),
         "Ollama", "Lab", "http://h/models", {"Accept: application/json"}, std::nullopt, ProviderFamily::models_endpoint},
        {"ollama blank default decides", provider(LlmProviderKind::ollama, {{"base_url", "http://h"}, {"default", "  "}, {"model", "m"}}),
         "Ollama", "ollama", "http://h/models", {"Accept: application/json"}, std::nullopt, ProviderFamily::models_endpoint},
        {"ollama model when default absent", provider(LlmProviderKind::ollama, {{"base_url", "http://h"}, {"model", " m "}}),
         "Ollama", "ollama", "http://h/models", {"Accept: application/json"}, "m", ProviderFamily::models_endpoint},
        {"open-ai default base", provider(LlmProviderKind::open_ai, {{"model", "gpt-4o"}, {"default", "other"}}, {{"api_key", "sk"}}),
         "OpenAI", "open-ai", "https://api.openai.com/v1/models", {"Accept: application/json", "Authorization: Bearer sk"},
         "gpt-4o", ProviderFamily::models_endpoint},
        {"open-ai slashes only", provider(LlmProviderKind::open_ai, {{"base_url", "///"}}, {{"api_key", "sk"}}),
         "OpenAI", "open-ai", "https://api.openai.com/v1/models", {"Accept: application/json", "Authorization: Bearer sk"},
         std::nullopt, ProviderFamily::models_endpoint},
        {"open-ai-compatible without key", provider(LlmProviderKind::open_ai_compatible, {{"base_url", "http://lm.local/v1/"}, {"default", "d"}}),
         "OpenAI-compatible provider", "open-ai-compatible", "http://lm.local/v1/models", {"Accept: application/json"}, "d",
         ProviderFamily::models_endpoint},
        {"google default base", provider(LlmProviderKind::google, {{"model", " "}, {"default", "gemini-pro"}}, {{"api_key", "g"}}),
         "Google", "google", "https://generativelanguage.googleapis.com/v1beta/models",
         {"Accept: application/json", "x-goog-api-key: g"}, "gemini-pro", ProviderFamily::google},
        {"google own base", provider(LlmProviderKind::google, {{"base_url", "http://g.test/v1beta//"}, {"model", "gemini"}}, {{"api_key", "g"}}),
         "Google", "google", "http://g.test/v1beta/models", {"Accept: application/json", "x-goog-api-key: g"}, "gemini",
         ProviderFamily::google},
        {"google slashes only", provider(LlmProviderKind::google, {{"base_url", " /// "}, {"model", "g"}}, {{"api_key", "g"}}),
         "Google", "google", "https://generativelanguage.googleapis.com/v1beta/models",
         {"Accept: application/json", "x-goog-api-key: g"}, "g", ProviderFamily::google},
        {"azure", provider(LlmProviderKind::azure_open_ai, {{"endpoint", "https://r.openai.azure.com/"}, {"deployment", " gpt4/ "}, {"api_version", "2024-02-01/"}}, {{"api_key", "az"}}),
         "Azure OpenAI", "azure-open-ai", "https://r.openai.azure.com/openai/deployments?api-version=2024-02-01",
         {"Accept: application/json", "api-key: az"}, "gpt4", ProviderFamily::azure},
        {"azure version encoded", provider(LlmProviderKind::azure_open_ai, {{"endpoint", "http://a"}, {"deployment", "d"}, {"api_version", "2024 &x=1"}}, {{"api_key", "az"}}),
         "Azure OpenAI", "azure-open-ai", "http://a/openai/deployments?api-version=2024%20%26x%3D1",
         {"Accept: application/json", "api-key: az"}, "d", ProviderFamily::azure},
    };
    for (const auto& c : cases) {
        auto check = build_provider_check(c.input);
        // ASSERT stops the loop at the first row that fails to build, printing its name and the
        // error text.
        ASSERT_TRUE(check.has_value()) << c.name << ": " << check.error().display();
        // The kind string is expected to equal json::kind_name of the input kind, so both come
        // from the same naming function.
        EXPECT_EQ(check->kind, json::kind_name(c.input.kind)) << c.name;
        EXPECT_EQ(check->label, c.label) << c.name;
        EXPECT_EQ(check->mode, c.mode) << c.name;
        EXPECT_EQ(check->url, c.url) << c.name;
        EXPECT_EQ(header_lines(*check), c.headers) << c.name;
        EXPECT_EQ(check->model, c.model) << c.name;
        EXPECT_EQ(check->family, c.family) << c.name;
    }
}

// Each row supplies every input checked before the one it omits, so the message shows which check
// runs first: google fails on a blank model before the missing key, and azure checks endpoint,
// deployment, api_version and only then api_key. Blank or slashes-only values (" // ", " ", "///")
// count as missing.
TEST(ProviderRequest, MissingInputsFailInOrder) {
    struct Case {
        LlmProviderInput input;
        std::string error;
    } cases[] = {
        {provider(LlmProviderKind::ollama, {}), "ollama validation requires a non-empty base_url setting"},
        {provider(LlmProviderKind::ollama, {{"base_url", " // "}}), "ollama validation requires a non-empty base_url setting"},
        {provider(LlmProviderKind::ollama, {{"base_url", "http://h"}, {"provider", "ollama-cloud"}}, {{"api_key", " "}}),
         "ollama cloud validation requires an api_key secret"},
        {provider(LlmProviderKind::open_ai, {{"base_url", "http://h"}}), "open-ai validation requires an api_key secret"},
        {provider(LlmProviderKind::open_ai_compatible, {{"base_url", "/"}}, {{"api_key", "k"}}),
         "open-ai-compatible validation requires a non-empty base_url setting"},
        {provider(LlmProviderKind::google, {{"model", " "}, {"default", ""}}), "google runtime materialization requires a non-empty model setting"},
        {provider(LlmProviderKind::google, {{"default", "g"}}), "google validation requires an api_key secret"},
        {provider(LlmProviderKind::azure_open_ai, {{"deployment", "d"}, {"api_version", "v"}}, {{"api_key", "k"}}),
         "azure-open-ai runtime materialization requires a non-empty endpoint setting"},
        {provider(LlmProviderKind::azure_open_ai, {{"endpoint", "http://a"}, {"api_version", "v"}}),
         "azure-open-ai runtime materialization requires a non-empty deployment setting"},
        {provider(LlmProviderKind::azure_open_ai, {{"endpoint", "http://a"}, {"deployment", "d"}, {"api_version", "///"}}),
         "azure-open-ai runtime materialization requires a non-empty api_version setting"},
        {provider(LlmProviderKind::azure_open_ai, {{"endpoint", "http://a"}, {"deployment", "d"}, {"api_version", "v"}}),
         "azure-open-ai validation requires an api_key secret"},
    };
    for (const auto& c : cases) {
        auto check = build_provider_check(c.input);
        ASSERT_FALSE(check.has_value()) << c.error;
        // Every one of these failures is a plain message error, not an io or json one.
        EXPECT_EQ(check.error().kind, ProvisionerError::Kind::message);
        EXPECT_EQ(check.error().display(), c.error);
    }
}

// required_model_setting tries the keys in the order given and skips blank values: "model" is "
// ", so " d " under "default" is returned trimmed as "d". An empty map fails with a message that
// carries the kind label passed in.
TEST(ProviderSettings, RequiredReaders) {
    StringMap s{{"model", "  "}, {"default", " d "}, {"base_url", " http://x/// "}, {"slashes", "//"}};
    EXPECT_EQ(*required_model_setting(s, {"model", "default"}, "google"), "d");
    EXPECT_EQ(required_model_setting({}, {"default", "model"}, "ollama").error().display(),
              "ollama runtime materialization requires a non-empty model setting");
    EXPECT_EQ(*required_provider_setting(s, "base_url", "ollama"), "http://x");
    EXPECT_EQ(required_provider_setting(s, "slashes", "ollama").error().display(),
              "ollama runtime materialization requires a non-empty slashes setting");
}

// Only string "id" fields of objects inside "data" are compared, and exactly: "GPT-4o" differs in
// case, 7 is not a string, the bare string and the "name" field are skipped, and "gpt-4o-mini"
// matches only itself, not "gpt-4o". The third argument only appears in error messages.
TEST(ProviderListing, DataArrayMatchIsExact) {
    const std::string body = R"({"data":[{"id":"GPT-4o"},{"id":7},"gpt-4o",{"name":"gpt-4o"},{"id":"gpt-4o-mini"}]})";
    EXPECT_FALSE(*response_array_contains_field(body, "gpt-4o", "OpenAI"));
    EXPECT_TRUE(*response_array_contains_field(body, "gpt-4o-mini", "OpenAI"));
    EXPECT_EQ(response_array_contains_field(R"({"models":[]})", "m", "Azure OpenAI").error().display(),
              "Azure OpenAI validation response did not contain a JSON 'data' array");
    EXPECT_EQ(response_array_contains_field(R"({"data":{}})", "m", "Ollama").error().display(),
              "Ollama validation response did not contain a JSON 'data' array");
    // A top-level array has no "data" member, so it gets the same shape error as a missing or
    // non-array "data".
    EXPECT_EQ(response_array_contains_field("[1]", "m", "Ollama").error().display(),
              "Ollama validation response did not contain a JSON 'data' array");
    // Text that is not JSON is a json-kind error rather than the shape message.
    auto not_json = response_array_contains_field("<html>", "m", "OpenAI");
    ASSERT_FALSE(not_json.has_value());
    EXPECT_EQ(not_json.error().kind, ProvisionerError::Kind::json);
    EXPECT_TRUE(not_json.error().display().starts_with("JSON error: ")) << not_json.error().display();
}

// An entry matches when its "name" equals the model or equals "models/" followed by it, or its
// "displayName" equals it; non-object entries and non-string names are skipped.
TEST(ProviderListing, GoogleMatchesNamePrefixedNameOrDisplayName) {
    EXPECT_TRUE(*google_models_contain(R"({"models":[{"name":"gemini"}]})", "gemini"));
    EXPECT_TRUE(*google_models_contain(R"({"models":[{"name":"models/gemini"}]})", "gemini"));
    EXPECT_TRUE(*google_models_contain(R"({"models":[3,{"name":1},{"displayName":"gemini"}]})", "gemini"));
    // Matching is case-sensitive and "id" is not consulted, so neither entry matches.
    EXPECT_FALSE(*google_models_contain(R"({"models":[{"name":"models/Gemini"},{"id":"gemini"}]})", "gemini"));
    EXPECT_EQ(google_models_contain(R"({"data":[]})", "g").error().display(),
              "Google validation response did not contain a JSON 'models' array");
    EXPECT_EQ(google_models_contain("nope", "g").error().kind, ProvisionerError::Kind::json);
}

// ---- the step body against a peer on loopback ----

class ProviderStep : public ::testing::Test {
protected:
    // The runtime/config directories are not created by the fixture; the step makes them when it
    // writes, which is why a file at runtime makes the write fail further down.
    fs::path report() const { return dir / "runtime" / "config" / "provider-validation.json"; }

    // A missing or unparsable report records a failure and returns a null value, so later field
    // lookups do not dereference an empty optional.
    json::Value read_report() const {
        auto v = json::read_document<json::Value>(testing::read_file(report()));
        EXPECT_TRUE(v.has_value());
        return v.has_value() ? *v : json::Value();
    }

    // Every run uses draft fingerprint 4242, which the full-report test finds in the written file.
    StepBodyResult run(const LlmProviderInput& p, HttpClientOptions http = patient()) {
        return run_provider_validation(report(), p, 4242, http);
    }

    // A time limit that a loaded machine's TLS handshakes do not reach; the time-out itself
    // is tested with a limit of its own.
    static HttpClientOptions patient() {
        HttpClientOptions o;
        o.timeout = std::chrono::seconds(30);
        return o;
    }

    // Collects the keys in the order the parsed value iterates them, so comparing with a list
    // checks the report's field order as read back.
    static std::vector<std::string> keys(const json::Value& v) {
        std::vector<std::string> out;
        for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
        return out;
    }

    // A fresh temporary directory per test, so a report from one test is never seen by another.
    TempDir dir;
};

// With no provider the step succeeds but carries a message, and nothing is written; a passing
// validation instead succeeds with an empty message.
TEST_F(ProviderStep, NoProviderIsBlockedWithoutAReport) {
    auto r = run_provider_validation(report(), std::nullopt, 1, patient());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value_or(""), "No staged LLM provider is available for validation yet.");
    EXPECT_FALSE(fs::exists(report()));
}

// Input errors surface before any request, so no report exists afterwards.
TEST_F(ProviderStep, MissingSettingFailsWithoutAReport) {
    auto r = run(provider(LlmProviderKind::open_ai_compatible, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "open-ai-compatible validation requires a non-empty base_url setting");
    EXPECT_FALSE(fs::exists(report()));
}

// The base "/v1/" loses its trailing slash before /models is appended, giving the "/v1/models"
// target the peer sees.
TEST_F(ProviderStep, ModelFoundWritesTheWholeReport) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"llama3"}]})"); });
    auto r = run(provider(LlmProviderKind::open_ai_compatible, {{"base_url", peer.base_url() + "/v1/"}, {"model", "llama3"}},
                          {{"api_key", "sk-secret-value"}}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Success with no message is how a completed validation is reported.
    EXPECT_FALSE(r->has_value());
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/models");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-secret-value");
    // Provider requests carry the client's own User-Agent, not the gateway checks' one.
    EXPECT_EQ(reqs[0].header("user-agent"), http_text::default_user_agent);

    json::Value v = read_report();
    // The full field list, in order; the report is also checked for mode 0640, two-space pretty
    // printing and the absence of the key text.
    EXPECT_EQ(keys(v), (std::vector<std::string>{"version", "draft_fingerprint", "validated_at_unix", "provider_kind",
                                                 "provider_mode", "target_url", "configured_model", "matched_model",
                                                 "http_status", "success", "detail"}));
    EXPECT_EQ(v["version"], 1);
    EXPECT_EQ(v["draft_fingerprint"], 4242);
    EXPECT_GT(v["validated_at_unix"].get<std::uint64_t>(), 1700000000u);
    EXPECT_EQ(v["provider_kind"], "open-ai-compatible");
    EXPECT_EQ(v["provider_mode"], "open-ai-compatible");
    EXPECT_EQ(v["target_url"], peer.base_url() + "/v1/models");
    EXPECT_EQ(v["configured_model"], "llama3");
    EXPECT_EQ(v["matched_model"], true);
    EXPECT_EQ(v["http_status"], 200);
    EXPECT_EQ(v["success"], true);
    EXPECT_EQ(v["detail"], "Validated OpenAI-compatible provider endpoint and located configured model 'llama3'.");
    EXPECT_EQ(testing::mode_of(report()), 0640u);
    EXPECT_EQ(testing::read_file(report()).find("sk-secret-value"), std::string::npos);
    EXPECT_NE(testing::read_file(report()).find("\n  \"version\": 1,"), std::string::npos);
}

// The blank default wins over "model", so no model is required and the HTML body is never parsed;
// configured_model is null and matched_model is still true. The local ollama input has no key, so
// no Authorization header is sent.
TEST_F(ProviderStep, NoModelPassesWithoutParsingTheBody) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("<html>ok</html>"); });
    auto r = run(provider(LlmProviderKind::ollama, {{"base_url", peer.base_url()}, {"default", "  "}, {"model", "m"}}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(peer.requests().at(0).has_header("authorization"));
    json::Value v = read_report();
    EXPECT_TRUE(v["configured_model"].is_null());
    EXPECT_EQ(v["matched_model"], true);
    EXPECT_EQ(v["success"], true);
    EXPECT_EQ(v["provider_mode"], "ollama");
    EXPECT_EQ(v["detail"], "Validated Ollama endpoint health without a configured model match requirement.");
}

// The exact-match rule means "gpt-4o" is not found in "GPT-4o"; the report is still written with
// status 200, and its detail quotes the model while the returned error does not.
TEST_F(ProviderStep, ModelInOtherLetterCaseIsNotFound) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"GPT-4o"}]})"); });
    std::string base = peer.base_url() + "/v1";
    auto r = run(provider(LlmProviderKind::open_ai, {{"base_url", base}, {"model", "gpt-4o"}}, {{"api_key", "sk"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "OpenAI validation reached " + base + "/models but the configured model was not returned by /models");
    json::Value v = read_report();
    EXPECT_EQ(v["matched_model"], false);
    EXPECT_EQ(v["success"], false);
    EXPECT_EQ(v["http_status"], 200);
    EXPECT_EQ(v["detail"], "Validated OpenAI endpoint health, but the configured model 'gpt-4o' was not returned by /models.");
}

// The excerpt in the detail drops the body's leading spaces and trailing newline, and
// configured_model is null because no model setting was given.
TEST_F(ProviderStep, UnauthorizedWritesStatusAndExcerpt) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("  {\"error\":\"invalid key\"}\n", 401); });
    std::string url = peer.base_url() + "/models";
    auto r = run(provider(LlmProviderKind::open_ai, {{"base_url", peer.base_url()}}, {{"api_key", "sk-bad"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "OpenAI validation failed against " + url + " with HTTP 401");
    json::Value v = read_report();
    EXPECT_EQ(v["http_status"], 401);
    EXPECT_EQ(v["matched_model"], false);
    EXPECT_EQ(v["success"], false);
    EXPECT_TRUE(v["configured_model"].is_null());
    EXPECT_EQ(v["detail"], "OpenAI endpoint returned HTTP 401. Body excerpt: {\"error\":\"invalid key\"}");
    EXPECT_EQ(testing::read_file(report()).find("sk-bad"), std::string::npos);
}

// A 300-character body keeps its first 240 characters, with "..." appended.
TEST_F(ProviderStep, LongErrorBodyIsCutTo240Characters) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(std::string(300, 'x'), 503); });
    auto r = run(provider(LlmProviderKind::ollama, {{"base_url", peer.base_url()}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(read_report()["detail"], "Ollama endpoint returned HTTP 503. Body excerpt: " + std::string(240, 'x') + "...");
}

// The peer is destroyed at the end of this block, so the request to its address fails at transport
// level, http_status is written as null, and azure reports the deployment "d" as the configured
// model.
TEST_F(ProviderStep, TransportFailureWritesANullStatus) {
    std::string base;
    {
        TestHttpPeer gone([](const PeerRequest&) { return PeerReply::json("{}"); });
        base = gone.base_url();
    }
    auto r = run(provider(LlmProviderKind::azure_open_ai, {{"endpoint", base}, {"deployment", "d"}, {"api_version", "v1"}},
                          {{"api_key", "az-secret"}}));
    ASSERT_FALSE(r.has_value());
    const std::string url = base + "/openai/deployments?api-version=v1";
    EXPECT_TRUE(r.error().display().starts_with("Azure OpenAI validation failed against " + url + ": request failed: "))
        << r.error().display();
    json::Value v = read_report();
    EXPECT_TRUE(v["http_status"].is_null());
    EXPECT_EQ(v["matched_model"], false);
    EXPECT_EQ(v["success"], false);
    EXPECT_EQ(v["configured_model"], "d");
    EXPECT_TRUE(v["detail"].get<std::string>().starts_with("Azure OpenAI validation transport error: request failed: "));
    EXPECT_EQ(testing::read_file(report()).find("az-secret"), std::string::npos);
}

// A short limit of its own instead of patient(), so the unanswered request times out quickly and
// is handled like any transport failure.
TEST_F(ProviderStep, ServerThatNeverAnswersIsATransportFailure) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::never_answer(); });
    HttpClientOptions o;
    o.timeout = std::chrono::milliseconds(300);
    auto r = run(provider(LlmProviderKind::ollama, {{"base_url", peer.base_url()}}), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
    EXPECT_TRUE(read_report()["http_status"].is_null());
}

// The CR LF in the key is refused before the request goes out, so the peer records no request, yet
// a report with a null status is still written.
TEST_F(ProviderStep, KeyWithAControlByteIsNeverSent) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("{}"); });
    auto r = run(provider(LlmProviderKind::open_ai, {{"base_url", peer.base_url()}}, {{"api_key", "sk\r\nX-Evil: 1"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "OpenAI validation failed against " + peer.base_url() +
                                       "/models: request header 'Authorization' holds a control character and was not sent");
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(read_report()["http_status"].is_null());
}

// The "/big" path returns twenty repeats of a 1 MiB body, 20 MiB in all, above the 10485760-byte
// limit; the other path returns a lone 0xff byte inside a JSON string, which is not valid UTF-8.
TEST_F(ProviderStep, UnreadableBodiesFailWithoutAReport) {
    TestHttpPeer peer([](const PeerRequest& req) {
        PeerReply r;
        if (req.target == "/big/models") {
            r.body = std::string(1024 * 1024, 'a');
            r.repeat_body = 20;
        } else {
            r.body = "{\"data\":[\"\xff\"]}";
        }
        return r;
    });
    // A prior report is written first so that the end of the test can show both read failures left
    // it untouched.
    testing::write_file(report(), "previous", 0640);
    auto big = run_provider_validation(report(), provider(LlmProviderKind::ollama, {{"base_url", peer.base_url() + "/big"}}),
                                       1, HttpClientOptions{});
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().display(), "failed to read Ollama validation response: response body is larger than 10485760 bytes");
    auto latin = run(provider(LlmProviderKind::google, {{"base_url", peer.base_url() + "/latin"}, {"model", "g"}}, {{"api_key", "k"}}));
    ASSERT_FALSE(latin.has_value());
    EXPECT_EQ(latin.error().display(), "failed to read Google validation response: response body is not valid UTF-8");
    EXPECT_EQ(testing::read_file(report()), "previous");
}

// A model is set, so the body must be parsed: text that is not JSON gives a json-kind error, an
// object without "data" gives the shape message, and neither writes a report.
TEST_F(ProviderStep, BodyThatIsNotJsonOrHasNoArrayFailsWithoutAReport) {
    TestHttpPeer peer([](const PeerRequest& req) {
        return PeerReply::json(req.target.starts_with("/text") ? "not json" : R"({"object":"list"})");
    });
    auto text = run(provider(LlmProviderKind::open_ai_compatible, {{"base_url", peer.base_url() + "/text"}, {"model", "m"}}));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ProvisionerError::Kind::json);
    auto shape = run(provider(LlmProviderKind::open_ai_compatible, {{"base_url", peer.base_url() + "/shape"}, {"model", "m"}}));
    ASSERT_FALSE(shape.has_value());
    EXPECT_EQ(shape.error().display(), "OpenAI-compatible provider validation response did not contain a JSON 'data' array");
    EXPECT_FALSE(fs::exists(report()));
}

TEST_F(ProviderStep, GoogleFindsTheModelByItsPrefixedName) {
    TestHttpPeer peer([](const PeerRequest& req) {
        // The peer answers 403 unless the x-goog-api-key header holds the key, so a pass also
        // shows the key went in that header and not in Authorization.
        if (req.header("x-goog-api-key") != "gk") return PeerReply::json("{}", 403);
        return PeerReply::json(R"({"models":[{"name":"models/gemini-1.5-pro","displayName":"Gemini 1.5 Pro"}]})");
    });
    auto found = run(provider(LlmProviderKind::google, {{"base_url", peer.base_url() + "/v1beta"}, {"model", "gemini-1.5-pro"}},
                              {{"api_key", "gk"}}));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(read_report()["detail"], "Validated Google model discovery and located configured model 'gemini-1.5-pro'.");
    EXPECT_FALSE(peer.requests().at(0).has_header("authorization"));

    // The model comes from "default" here; unlike the OpenAI message, the Google not-found error
    // quotes the model name.
    auto missing = run(provider(LlmProviderKind::google, {{"base_url", peer.base_url() + "/v1beta"}, {"default", "gemini-2"}},
                                {{"api_key", "gk"}}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Google validation reached " + peer.base_url() +
                                             "/v1beta/models but the configured model 'gemini-2' was not returned by /models");
    EXPECT_EQ(read_report()["detail"],
              "Validated Google endpoint health, but the configured model 'gemini-2' was not returned by /models.");
}

// The endpoint's trailing slash is trimmed before "/openai/deployments?api-version=" is appended,
// and the deployment is matched against the "id" fields of "data".
TEST_F(ProviderStep, AzureListsDeployments) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"gpt4","model":"gpt-4"}]})"); });
    auto found = run(provider(LlmProviderKind::azure_open_ai,
                              {{"endpoint", peer.base_url() + "/"}, {"deployment", "gpt4"}, {"api_version", "2024-02-01"}},
                              {{"api_key", "az"}}));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    auto reqs = peer.requests();
    EXPECT_EQ(reqs.at(0).target, "/openai/deployments?api-version=2024-02-01");
    EXPECT_EQ(reqs.at(0).header("api-key"), "az");
    json::Value v = read_report();
    EXPECT_EQ(v["provider_mode"], "azure-open-ai");
    EXPECT_EQ(v["configured_model"], "gpt4");
    EXPECT_EQ(v["detail"], "Validated Azure OpenAI endpoint and located configured deployment 'gpt4'.");

    // A deployment the listing lacks fails with messages that speak of deployments and
    // /deployments rather than models.
    auto missing = run(provider(LlmProviderKind::azure_open_ai,
                                {{"endpoint", peer.base_url()}, {"deployment", "gpt35"}, {"api_version", "2024-02-01"}},
                                {{"api_key", "az"}}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Azure OpenAI validation reached " + peer.base_url() +
                                             "/openai/deployments?api-version=2024-02-01 but the configured deployment "
                                             "'gpt35' was not returned by /deployments");
    EXPECT_EQ(read_report()["detail"],
              "Validated Azure OpenAI endpoint health, but deployment 'gpt35' was not returned by /deployments.");
}

// The first peer redirects to the second on another port: the key goes only to the first, and
// target_url keeps the original address, not the redirect target. The handler captures target by
// reference, and target outlives both peers.
TEST_F(ProviderStep, KeyDoesNotFollowARedirectToAnotherPort) {
    TestHttpPeer other([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"m"}]})"); });
    std::string target = other.base_url() + "/models";
    TestHttpPeer first([&](const PeerRequest&) { return PeerReply::redirect(target); });
    auto r = run(provider(LlmProviderKind::open_ai, {{"base_url", first.base_url()}, {"model", "m"}}, {{"api_key", "sk-x"}}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(first.requests().at(0).header("authorization"), "Bearer sk-x");
    EXPECT_FALSE(other.requests().at(0).has_header("authorization"));
    EXPECT_EQ(read_report()["target_url"], first.base_url() + "/models");
}

// A plain file at runtime stops the report's directories from being made, so the HTTP 500 failure
// ends as an io-kind error instead.
TEST_F(ProviderStep, ReportWriteFailureReplacesTheMessage) {
    testing::write_file(dir / "runtime", "a file where the config directory should be");
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("{}", 500); });
    auto r = run(provider(LlmProviderKind::ollama, {{"base_url", peer.base_url()}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProvisionerError::Kind::io);
}

// The same HTTPS peer passes when its test CA is added through extra_ca_file and fails at
// transport level without it; the second run overwrites the report with a null status.
TEST_F(ProviderStep, HttpsWithATestCa) {
    TempDir certs_dir;
    test::TestCertificates certs(certs_dir.path());
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json(R"({"data":[{"id":"m"}]})"); }, &certs);
    auto input = provider(LlmProviderKind::open_ai_compatible, {{"base_url", peer.base_url() + "/v1"}, {"model", "m"}});
    HttpClientOptions trusting = patient();
    trusting.extra_ca_file = certs.ca_cert;
    auto ok = run(input, trusting);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    auto untrusted = run(input);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(read_report()["http_status"].is_null());
}

// The Provisioner method writes to the path it is given, with fingerprint 7, and an empty JSON
// body passes because no model is set.
TEST_F(ProviderStep, ProvisionerBodyUsesTheGivenReportPath) {
    TestHttpPeer peer([](const PeerRequest&) { return PeerReply::json("{}"); });
    Provisioner p(ProvisionerPaths(dir / "setup" / "phase3"), ProvisionerConfig{});
    auto r = p.validate_configured_provider(p.paths.provider_validation_path,
                                            provider(LlmProviderKind::ollama, {{"base_url", peer.base_url()}}), 7);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->has_value());
    auto v = json::read_document<json::Value>(testing::read_file(p.paths.provider_validation_path));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["draft_fingerprint"], 7);
}

}  // namespace
}  // namespace zq::provisioner

namespace zq::provisioner {
namespace {

// A key that cannot turn up in a text by chance.
const std::string echoed_key = "sk-live-zq9d1f7c3a5e8b2046f1d3c5a7e9b1d3f5";

// The peer echoes the received key header in a 401 body. The leads place the key across the
// 240-character cut: for OpenAI, 200 dots plus the 28-character "Incorrect API key provided: "
// plus "Bearer " puts the key at 235, so only five key characters fall before the cut. For Azure,
// 205 plus 28 puts the raw key at 233.
TEST_F(ProviderStep, AnEchoingProviderNeverGetsItsKeyIntoTheReport) {
    struct Case {
        const char* name;
        LlmProviderKind kind;
        json::StringMap settings;  // base address filled in below
        const char* base_key;
        const char* sent_header;
        std::string lead;  // puts the echo across the 240-character cut, or not
    };
    const Case cases[] = {
        {"OpenAI, Bearer header", LlmProviderKind::open_ai, {}, "base_url", "authorization", ""},
        {"OpenAI, echo across the cut", LlmProviderKind::open_ai, {}, "base_url", "authorization", std::string(200, '.')},
        {"Ollama cloud", LlmProviderKind::ollama, {{"provider", "ollama-cloud"}}, "base_url", "authorization",
         std::string(190, '.')},
        {"Google", LlmProviderKind::google, {{"model", "gemini"}}, "base_url", "x-goog-api-key", std::string(200, '.')},
        {"Azure OpenAI", LlmProviderKind::azure_open_ai, {{"deployment", "d1"}, {"api_version", "2024-01-01"}},
         "endpoint", "api-key", std::string(205, '.')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Per-iteration copies that the handler captures by reference; the peer lives only within
        // this iteration, so they outlive it.
        std::string lead = c.lead;
        std::string header = c.sent_header;
        TestHttpPeer peer([&](const PeerRequest& req) {
            return PeerReply::json(lead + "Incorrect API key provided: " + req.header(header) + ". See docs.", 401);
        });
        json::StringMap settings = c.settings;
        // Each case names its own base key, base_url or endpoint, filled with this iteration's
        // peer address.
        settings[c.base_key] = peer.base_url();
        auto r = run(provider(c.kind, settings, {{"api_key", echoed_key}}));
        ASSERT_FALSE(r.has_value());
        const std::string written = testing::read_file(report());
        // No fragment of the key may appear in the report, the error text may not contain its
        // prefix, and the detail must show a redaction marker.
        EXPECT_FALSE(zq::testing::leaks_part_of(written, echoed_key)) << written;
        EXPECT_EQ(r.error().display().find("sk-live"), std::string::npos);
        const std::string detail = read_report()["detail"].get<std::string>();
        EXPECT_NE(detail.find("[redact"), std::string::npos) << detail;
    }
}

}  // namespace
}  // namespace zq::provisioner
