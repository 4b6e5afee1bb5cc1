/*
 * Tests for staging a setup draft. Validation has to reject bad requests with exact 400 messages
 * in a fixed order. DraftStore writes the draft and its secrets to two separate files with fixed
 * modes, and merges newly sent secrets with the stored ones on each save. Loading must report
 * parse errors with their text, and a failed save or clear must leave the files as they were.
 * Concurrent saves must not mix the two files. Two more tests check draft_save_supersedes against
 * the merge itself and pin the fixed option lists.
 */
#include "zq-local-api/state/draft_store.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
using zq::testing::mode_of;
using zq::testing::read_file;
using zq::testing::TempDir;
using zq::testing::write_file;

// Each gateway built here is enabled, and telegram is the default kind. The id is passed as given,
// so ids that are invalid or duplicated can be tested.
GatewayDraftRequest gateway(std::string id, json::StringMap settings = {}, json::StringMap secrets = {},
                            GatewayKind kind = GatewayKind::telegram) {
    return {std::move(id), kind, true, std::move(settings), std::move(secrets)};
}

// Returns "ok" when the request is valid, otherwise the error text, and checks on the way that
// every rejection carries status 400.
std::string message_of(const SetupDraftRequest& request) {
    auto r = validate_setup_draft(request);
    if (r) return "ok";
    EXPECT_EQ(r.error().status, 400u);
    return r.error().message;
}

TEST(DraftValidation, EveryRuleHasItsText) {
    const std::string id_chars = "gateway.id may contain only ASCII letters, digits, '-', '_' or '.'";
    struct Case {
        const char* name;
        SetupDraftRequest request;
        std::string expected;
    };
    auto with_name = [](std::string name) {
        SetupDraftRequest r;
        r.device_name = std::move(name);
        return r;
    };
    auto with_zone = [](std::string zone) {
        SetupDraftRequest r;
        r.timezone = std::move(zone);
        return r;
    };
    auto with_gateways = [](std::vector<GatewayDraftRequest> g) {
        SetupDraftRequest r;
        r.gateways = std::move(g);
        return r;
    };
    auto with_provider = [](json::StringMap settings, json::StringMap secrets) {
        SetupDraftRequest r;
        r.llm_provider = LlmProviderDraftRequest{LlmProviderKind::open_ai, std::move(settings), std::move(secrets)};
        return r;
    };
    std::string three_byte_21, three_byte_22;
    for (int i = 0; i < 21; ++i) three_byte_21 += "\u20ac";
    three_byte_22 = three_byte_21 + "\u20ac";
    // Time zone text is only checked for length and visibility, not against a zone list. An empty
    // settings value is accepted, and so is a secret made only of spaces. A line feed in any value
    // is rejected.
    const std::vector<Case> cases = {
        {"empty draft", SetupDraftRequest{}, "ok"},
        {"name with spaces around", with_name("  Kitchen Pi  "), "ok"},
        {"empty name", with_name(""), "device_name must be 1-64 visible characters"},
        {"name with tab", with_name("a\tb"), "device_name must be 1-64 visible characters"},
        {"name with line feed", with_name("a\nb"), "device_name must be 1-64 visible characters"},
        {"name with DEL", with_name("a\x7f"), "device_name must be 1-64 visible characters"},
        {"name with C1 control", with_name("a\u0085"), "device_name must be 1-64 visible characters"},
        {"name of 64 bytes", with_name(std::string(64, 'x')), "ok"},
        {"name of 65 bytes", with_name(std::string(65, 'x')), "device_name must be 1-64 visible characters"},
        {"21 three-byte characters", with_name(three_byte_21), "ok"},
        {"22 three-byte characters", with_name(three_byte_22), "device_name must be 1-64 visible characters"},
        {"any time zone text", with_zone("Not/A_Zone"), "ok"},
        {"empty time zone", with_zone(""), "timezone must be 1-64 visible characters"},
        {"eight gateways", with_gateways(std::vector<GatewayDraftRequest>(8, gateway("g"))), "ok"},
        {"nine gateways", with_gateways(std::vector<GatewayDraftRequest>(9, gateway("g"))),
         "no more than 8 gateways can be staged at once"},
        {"id with a space", with_gateways({gateway("my bot")}), id_chars},
        {"id of 65 characters", with_gateways({gateway(std::string(65, 'a'))}),
         "gateway.id must be 1-64 characters long"},
        {"empty id", with_gateways({gateway("")}), "gateway.id must be 1-64 characters long"},
        {"id of every allowed kind", with_gateways({gateway("Tele_gram-1.Main")}), "ok"},
        {"id with a non-ASCII letter", with_gateways({gateway("caf\u00e9")}), id_chars},
        {"settings key with a space", with_gateways({gateway("g", {{"chat id", "1"}})}),
         "gateway.settings may contain only ASCII letters, digits, '-', '_' or '.'"},
        {"empty settings key", with_gateways({gateway("g", {{"", "1"}})}),
         "gateway.settings must be 1-64 characters long"},
        {"settings value of 256 bytes", with_gateways({gateway("g", {{"k", std::string(256, 'v')}})}), "ok"},
        {"settings value of 257 bytes", with_gateways({gateway("g", {{"k", std::string(257, 'v')}})}),
         "gateway.settings values must be 256 visible characters or fewer"},
        {"empty settings value", with_gateways({gateway("g", {{"k", ""}})}), "ok"},
        {"secrets value with a line feed", with_gateways({gateway("g", {}, {{"bot_token", "a\nb"}})}),
         "gateway.secrets values must be 256 visible characters or fewer"},
        {"secrets key with a slash", with_gateways({gateway("g", {}, {{"a/b", "x"}})}),
         "gateway.secrets may contain only ASCII letters, digits, '-', '_' or '.'"},
        {"blank secret value passes", with_gateways({gateway("g", {}, {{"bot_token", "   "}})}), "ok"},
        {"provider settings key", with_provider({{"base url", "x"}}, {}),
         "llm_provider.settings may contain only ASCII letters, digits, '-', '_' or '.'"},
        {"provider secret with a line break", with_provider({}, {{"api_key", "sk\n"}}),
         "llm_provider.secrets values must be 256 visible characters or fewer"},
        {"provider secret of 257 bytes", with_provider({}, {{"api_key", std::string(257, 'k')}}),
         "llm_provider.secrets values must be 256 visible characters or fewer"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.request), c.expected) << c.name;
}

// The checks run in this order: device_name, timezone, the gateway count, then each gateway's id,
// settings and secrets in list order, and last the provider's settings and secrets. Only the first
// failure is reported.
TEST(DraftValidation, ChecksRunInTheirOrder) {
    struct Case {
        const char* name;
        SetupDraftRequest request;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        SetupDraftRequest r;  // nine gateways, the first with a bad id
        // All nine gateways have the invalid id "bad id", so the count error showing up proves the
        // count is checked first.
        r.gateways.assign(9, gateway("bad id"));
        cases.push_back({"count before id", r, "no more than 8 gateways can be staged at once"});
        r.device_name = "";
        cases.push_back({"name before count", r, "device_name must be 1-64 visible characters"});
        r.device_name.reset();
        r.timezone = "";
        cases.push_back({"zone before count", r, "timezone must be 1-64 visible characters"});
    }
    {
        SetupDraftRequest r;
        r.device_name = "\t";
        r.timezone = "";
        cases.push_back({"name before zone", r, "device_name must be 1-64 visible characters"});
    }
    {
        SetupDraftRequest r;
        r.gateways = {gateway("ok", {{"bad key", "x"}}), gateway("bad id")};
        cases.push_back({"first gateway's settings before second's id", r,
                         "gateway.settings may contain only ASCII letters, digits, '-', '_' or '.'"});
        r.gateways = {gateway("bad id", {{"bad key", "x"}})};
        cases.push_back({"id before settings", r, "gateway.id may contain only ASCII letters, digits, '-', '_' or '.'"});
        r.gateways = {gateway("g", {{"k", "\n"}}, {{"bad key", "x"}})};
        cases.push_back({"settings before secrets", r,
                         "gateway.settings values must be 256 visible characters or fewer"});
        r.gateways = {gateway("g", {}, {{"k", "\n"}})};
        r.llm_provider = LlmProviderDraftRequest{LlmProviderKind::google, {{"bad key", "x"}}, {}};
        cases.push_back({"gateways before provider", r,
                         "gateway.secrets values must be 256 visible characters or fewer"});
        r.gateways.clear();
        r.llm_provider->secrets = {{"bad key", "x"}};
        cases.push_back({"provider settings before secrets", r,
                         "llm_provider.settings may contain only ASCII letters, digits, '-', '_' or '.'"});
    }
    {
        SetupDraftRequest r;  // map entries in ascending key order: "a" is checked before "b"
        // The 300-byte value under "b" would also fail, but "a b" sorts first and is reported.
        r.gateways = {gateway("g", {{"b", std::string(300, 'x')}, {"a b", "x"}})};
        cases.push_back({"map keys in order", r,
                         "gateway.settings may contain only ASCII letters, digits, '-', '_' or '.'"});
    }
    for (const auto& c : cases) EXPECT_EQ(message_of(c.request), c.expected) << c.name;
}

// The validators also work on their own, with the first argument used as the field label in the
// message. An absent optional text passes.
TEST(DraftValidation, ValidatorsOnTheirOwn) {
    EXPECT_TRUE(validate_optional_text("x", std::nullopt));
    EXPECT_EQ(validate_identifier("thing", "").error().message, "thing must be 1-64 characters long");
    EXPECT_EQ(validate_string_map("m", {{"k", std::string(257, 'v')}}).error().message,
              "m values must be 256 visible characters or fewer");
    EXPECT_TRUE(validate_string_map("m", {}));
}

// Both files live in a "setup" subdirectory of a fresh temporary directory. save() expects success
// and returns an empty view if the save fails. secrets() expects a stored draft to be present.
class Store : public ::testing::Test {
protected:
    TempDir dir;
    DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};

    SetupDraftView save(SetupDraftRequest request) {
        auto r = store.save(std::move(request));
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return r ? *r : SetupDraftView{};
    }
    SetupSecretsRecord secrets() {
        auto bundle = store.load_bundle();
        EXPECT_TRUE(bundle && *bundle);
        return bundle && *bundle ? (*bundle)->secrets : SetupSecretsRecord{};
    }
};

// The draft file is pretty-printed with two-space indentation and holds no secret values. The
// secrets file holds only the secret values, keyed by gateway id, and the stored token is trimmed
// from " 123:abc ". The view returned to callers names secret fields but never includes their
// values.
TEST_F(Store, FilesArePrettyAndKeepSecretsApart) {
    SetupDraftRequest r;
    r.device_name = "Kitchen Pi";
    r.gateways = {gateway("tg", {{"chat_id", "42"}, {"empty", ""}}, {{"bot_token", " 123:abc "}})};
    r.llm_provider = LlmProviderDraftRequest{LlmProviderKind::open_ai, {{"model", "gpt"}}, {{"api_key", "sk-1"}}};
    auto view = save(r);
    const std::string draft = read_file(store.draft_path());
    const std::string expected_head = "{\n  \"version\": 1,\n  \"updated_at_unix\": " +
                                      std::to_string(view.updated_at_unix) +
                                      ",\n  \"device_name\": \"Kitchen Pi\",\n  \"timezone\": null,\n"
                                      "  \"gateways\": [\n    {\n      \"id\": \"tg\",\n      \"kind\": \"telegram\",\n"
                                      "      \"enabled\": true,\n      \"settings\": {\n        \"chat_id\": \"42\",\n"
                                      "        \"empty\": \"\"\n      }\n    }\n  ],\n"
                                      "  \"llm_provider\": {\n    \"kind\": \"open-ai\",\n    \"settings\": {\n"
                                      "      \"model\": \"gpt\"\n    }\n  }\n}";
    EXPECT_EQ(draft, expected_head);
    EXPECT_EQ(draft.find("123:abc"), std::string::npos);
    EXPECT_EQ(draft.find("sk-1"), std::string::npos);
    EXPECT_EQ(read_file(store.secret_path()),
              "{\n  \"updated_at_unix\": " + std::to_string(view.updated_at_unix) +
                  ",\n  \"gateways\": {\n    \"tg\": {\n      \"bot_token\": \"123:abc\"\n    }\n  },\n"
                  "  \"llm_provider\": {\n    \"api_key\": \"sk-1\"\n  }\n}");
    const std::string answer = json::write_compact(view);
    EXPECT_EQ(answer.find("123:abc"), std::string::npos);
    EXPECT_EQ(answer.find("sk-1"), std::string::npos);
    EXPECT_EQ(answer, "{\"version\":1,\"updated_at_unix\":" + std::to_string(view.updated_at_unix) +
                          ",\"device_name\":\"Kitchen Pi\",\"timezone\":null,\"gateways\":[{\"id\":\"tg\","
                          "\"kind\":\"telegram\",\"enabled\":true,\"settings\":{\"chat_id\":\"42\",\"empty\":\"\"},"
                          "\"secret_fields\":[\"bot_token\"]}],\"llm_provider\":{\"kind\":\"open-ai\",\"settings\":"
                          "{\"model\":\"gpt\"},\"secret_fields\":[\"api_key\"]}}");
}

// Each pass starts from files with looser old modes and a stale temporary secrets file. Whatever
// the umask, after a save the draft ends up as 0640 and the secrets file as 0600.
TEST_F(Store, FileModesWhateverTheOldModesAndUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        zq::testing::ScopedUmask umask(mask);
        fs::create_directories(store.draft_path().parent_path());
        write_file(store.draft_path(), "{}", 0666);
        write_file(store.secret_path(), R"({"updated_at_unix":1})", 0644);
        write_file(fs::path(store.secret_path()).replace_extension("json.tmp"), "stale", 0666);
        save(SetupDraftRequest{});
        EXPECT_EQ(mode_of(store.draft_path()), 0640u) << mask;
        EXPECT_EQ(mode_of(store.secret_path()), 0600u) << mask;
    }
}

// The first save stores secrets for three gateways. The second save exercises the rules for blank
// values, a changed kind, a new id and a dropped id.
TEST_F(Store, GatewaySecretMerge) {
    SetupDraftRequest first;
    first.gateways = {gateway("tg", {}, {{"bot_token", "t1"}, {"extra", "e1"}}),
                      gateway("dc", {}, {{"bot_token", "d1"}}, GatewayKind::discord),
                      gateway("mail", {}, {{"password", "p1"}}, GatewayKind::email)};
    save(first);

    SetupDraftRequest second;
    second.gateways = {
        gateway("tg", {}, {{"bot_token", "   "}, {"extra", ""}}),  // blank values keep the stored ones
        gateway("dc", {}, {}, GatewayKind::webhook),               // kind changed, id kept: secrets kept
        gateway("new", {}, {{"token", "  "}}),                     // blank only: no entry at all
    };  // "mail" is dropped: its secrets go
    auto view = save(second);
    auto s = secrets();
    // Tracing the second save: "tg" keeps t1 and e1 because both new values are blank, "dc" keeps
    // d1 even though its kind changed, "new" gets no entry, and "mail" is removed.
    EXPECT_EQ(s.gateways, (std::map<std::string, json::StringMap>{
                              {"dc", {{"bot_token", "d1"}}}, {"tg", {{"bot_token", "t1"}, {"extra", "e1"}}}}));
    ASSERT_EQ(view.gateways.size(), 3u);
    // secret_fields lists the stored secret names for each gateway in key order, and is empty for
    // a gateway that has no stored secrets.
    EXPECT_EQ(view.gateways[0].secret_fields, (std::vector<std::string>{"bot_token", "extra"}));
    EXPECT_EQ(view.gateways[1].secret_fields, (std::vector<std::string>{"bot_token"}));
    EXPECT_TRUE(view.gateways[2].secret_fields.empty());

    SetupDraftRequest third;  // a new value replaces, trimmed; keys are not trimmed
    // Both the leading U+00A0 and the trailing tab are trimmed from the value, and the "extra"
    // secret stored earlier is kept.
    third.gateways = {gateway("tg", {}, {{"bot_token", "\u00a0t2\t"}})};
    save(third);
    EXPECT_EQ(secrets().gateways.at("tg"), (json::StringMap{{"bot_token", "t2"}, {"extra", "e1"}}));

    // Ids match case-sensitively.
    SetupDraftRequest fourth;
    // "TG" does not match the stored "tg", so the stored secrets for "tg" are dropped, and "TG"
    // sent none of its own.
    fourth.gateways = {gateway("TG")};
    save(fourth);
    EXPECT_TRUE(secrets().gateways.empty());
}

// When two gateways share an id they share one secrets entry. The "b" secret from the first
// gateway is lost, and both views report the same fields. The draft record still keeps both
// gateways.
TEST_F(Store, GatewaysSharingAnIdShareOneEntry) {
    SetupDraftRequest first;
    first.gateways = {gateway("g", {}, {{"a", "stored"}})};
    save(first);
    SetupDraftRequest second;
    second.gateways = {gateway("g", {}, {{"b", "from-first"}}), gateway("g", {}, {{"c", "from-second"}})};
    auto view = save(second);
    // Built from the stored entry and the later gateway's secrets only.
    EXPECT_EQ(secrets().gateways.at("g"), (json::StringMap{{"a", "stored"}, {"c", "from-second"}}));
    ASSERT_EQ(view.gateways.size(), 2u);
    EXPECT_EQ(view.gateways[0].secret_fields, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(view.gateways[1].secret_fields, view.gateways[0].secret_fields);
    auto bundle = store.load_bundle();
    ASSERT_TRUE(bundle && *bundle);
    EXPECT_EQ((*bundle)->record.gateways.size(), 2u);
}

TEST_F(Store, ProviderRetainsOnlyItsKeys) {
    auto provider = [](LlmProviderKind kind, json::StringMap settings, json::StringMap secrets) {
        SetupDraftRequest r;
        r.llm_provider = LlmProviderDraftRequest{kind, std::move(settings), std::move(secrets)};
        return r;
    };
    struct Case {
        const char* name;
        SetupDraftRequest request;
        json::StringMap expected;
    };
    // The cases run in order on one store, so each starts from the secrets the previous case left
    // behind. The open-ai case keeps only api_key. The google and azure cases keep it because no
    // non-blank key was sent, and the ollama case with " ollama-cloud " keeps it because the
    // comparison trims spaces. The local ollama case drops it, so the next open-ai case finds
    // nothing to keep. The compatible kind keeps no secrets, and "Ollama-Cloud" does not match
    // because the comparison is case-sensitive.
    const std::vector<Case> cases = {
        {"open-ai keeps api_key only",
         provider(LlmProviderKind::open_ai, {}, {{"api_key", " sk-1 "}, {"org_token", "o"}}), {{"api_key", "sk-1"}}},
        {"google without a key keeps the stored one", provider(LlmProviderKind::google, {}, {}),
         {{"api_key", "sk-1"}}},
        {"azure with a blank key keeps it", provider(LlmProviderKind::azure_open_ai, {}, {{"api_key", " "}}),
         {{"api_key", "sk-1"}}},
        {"ollama cloud with spaces", provider(LlmProviderKind::ollama, {{"provider", " ollama-cloud "}}, {}),
         {{"api_key", "sk-1"}}},
        {"ollama local drops it", provider(LlmProviderKind::ollama, {{"provider", "local"}}, {{"api_key", "x"}}), {}},
        {"stored key gone for good", provider(LlmProviderKind::open_ai, {}, {}), {}},
        {"compatible keeps nothing",
         provider(LlmProviderKind::open_ai_compatible, {}, {{"api_key", "sk-2"}, {"auth_token", "t"}}), {}},
        {"google stores a new key", provider(LlmProviderKind::google, {}, {{"api_key", "g-1"}}), {{"api_key", "g-1"}}},
        {"ollama with another case", provider(LlmProviderKind::ollama, {{"provider", "Ollama-Cloud"}}, {}), {}},
    };
    for (const auto& c : cases) {
        auto view = save(c.request);
        EXPECT_EQ(secrets().llm_provider, c.expected) << c.name;
        ASSERT_TRUE(view.llm_provider) << c.name;
        // The view must report exactly as many secret field names as there are stored secrets.
        EXPECT_EQ(view.llm_provider->secret_fields.size(), c.expected.size()) << c.name;
    }
    // The ollama setting is stored with its spaces.
    save(provider(LlmProviderKind::ollama, {{"provider", " ollama-cloud "}}, {{"api_key", "k"}}));
    auto bundle = store.load_bundle();
    EXPECT_EQ((*bundle)->record.llm_provider->settings.at("provider"), " ollama-cloud ");
    EXPECT_EQ((*bundle)->secrets.llm_provider.at("api_key"), "k");
    // A draft without a provider discards its secrets.
    auto view = save(SetupDraftRequest{});
    EXPECT_FALSE(view.llm_provider);
    EXPECT_TRUE(secrets().llm_provider.empty());
    // The pretty draft file writes a missing provider as an explicit null.
    EXPECT_NE(read_file(store.draft_path()).find("\"llm_provider\": null"), std::string::npos);
}

// When there is no draft, load_bundle succeeds with no value. A secrets file without a draft is
// ignored. A draft without a secrets file loads with empty secrets, and fields the draft does not
// contain, such as device_name, come back unset.
TEST_F(Store, LoadingTheBundle) {
    auto none = store.load_bundle();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    fs::create_directories(store.draft_path().parent_path());
    write_file(store.secret_path(), R"({"updated_at_unix":5,"gateways":{"g":{"k":"v"}}})");
    EXPECT_FALSE(*store.load_bundle());  // secrets without a draft are ignored

    fs::remove(store.secret_path());
    write_file(store.draft_path(),
               R"({"version":7,"updated_at_unix":9,"gateways":[{"id":"g","kind":"email","enabled":false}]} )");
    auto bundle = store.load_bundle();
    ASSERT_TRUE(bundle && *bundle);
    EXPECT_EQ((*bundle)->record.version, 7);
    EXPECT_FALSE((*bundle)->record.device_name);
    EXPECT_FALSE((*bundle)->record.llm_provider);
    EXPECT_TRUE((*bundle)->secrets.gateways.empty());
    auto view = build_setup_view((*bundle)->record, (*bundle)->secrets);
    EXPECT_EQ(view.version, 7);
    EXPECT_TRUE(view.gateways.at(0).secret_fields.empty());

    struct Case {
        const char* draft;
        const char* secrets;
        std::string expected;
    };
    // Parse errors carry the parser's text with line and column. The version must fit in a u16,
    // and gateways must be present in the draft and may not be null in the secrets file.
    const std::vector<Case> broken = {
        {R"({"version":1,"updated_at_unix":1})", nullptr, "missing field `gateways` at line 1 column 33"},
        {R"({"version":1,"updated_at_unix":1,"gateways":[]} x)", nullptr, "trailing characters at line 1 column 49"},
        {R"({"version":70000,"updated_at_unix":1,"gateways":[]})", nullptr,
         "invalid value: integer `70000`, expected u16 at line 1 column 16"},
        {R"({"version":1,"updated_at_unix":1,"gateways":[]})", R"({"updated_at_unix":1,"gateways":null})",
         "invalid type: null, expected a map at line 1 column 36"},
        {R"({"version":1,"updated_at_unix":1,"gateways":[]})", "\xff", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : broken) {
        write_file(store.draft_path(), c.draft);
        if (c.secrets) write_file(store.secret_path(), c.secrets);
        else fs::remove(store.secret_path());
        auto r = store.load_bundle();
        ASSERT_FALSE(r) << c.draft;
        EXPECT_EQ(r.error().to_string(), c.expected);
    }
}

// If the stored secrets cannot be parsed, the save fails with a JSON error before the draft file
// is rewritten.
TEST_F(Store, UnreadableStoredSecretsStopTheSave) {
    SetupDraftRequest r;
    r.device_name = "first";
    save(r);
    const std::string before = read_file(store.draft_path());
    write_file(store.secret_path(), "{\"updated_at_unix\": 1,");
    r.device_name = "second";
    auto failed = store.save(r);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_json());
    EXPECT_EQ(read_file(store.draft_path()), before);
}

TEST_F(Store, AFailedDraftWriteLeavesBothFiles) {
    save(SetupDraftRequest{});
    const std::string draft = read_file(store.draft_path());
    const std::string secrets_text = read_file(store.secret_path());
    // A directory where the temporary file goes makes the draft write fail.
    fs::create_directory(fs::path(store.draft_path()).replace_extension("json.tmp"));
    SetupDraftRequest r;
    r.device_name = "changed";
    auto failed = store.save(r);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_io());
    EXPECT_EQ(failed.error().to_string(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(store.draft_path()), draft);
    EXPECT_EQ(read_file(store.secret_path()), secrets_text);
}

// clear removes both files and also succeeds when neither exists. A directory at the draft path
// makes it fail before the secrets file is touched.
TEST_F(Store, ClearRemovesBothAndRefusesDirectories) {
    SetupDraftRequest r;
    r.gateways = {gateway("g", {}, {{"k", "v"}})};
    save(r);
    ASSERT_TRUE(store.clear());
    EXPECT_FALSE(fs::exists(store.draft_path()));
    EXPECT_FALSE(fs::exists(store.secret_path()));
    EXPECT_TRUE(store.clear());  // nothing there is fine

    fs::create_directory(store.draft_path());
    write_file(store.secret_path(), "{}");
    auto failed = store.clear();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(store.draft_path()));
    EXPECT_TRUE(fs::exists(store.secret_path()));  // untouched after the draft's failure
}

// Fifty writers save at the same time, half of them through a copy of the store. Writer i stages
// i%8+1 gateways with ids "w<i>-<j>", each holding a token that names its own id. Afterwards the
// draft and the secrets must come from the same save.
TEST_F(Store, ConcurrentSavesNeverMixTheFiles) {
    constexpr int writers = 50;
    std::vector<std::thread> threads;
    DraftStore copy = store;  // copies share the lock
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            SetupDraftRequest r;
            r.device_name = "writer-" + std::to_string(i);
            for (int j = 0; j <= i % 8; ++j) {
                std::string id = "w" + std::to_string(i) + "-" + std::to_string(j);
                r.gateways.push_back(gateway(id, {}, {{"token", "secret-" + id}}));
            }
            auto saved = (i % 2 ? copy : store).save(std::move(r));
            EXPECT_TRUE(saved);
        });
    }
    for (auto& t : threads) t.join();
    auto bundle = store.load_bundle();
    ASSERT_TRUE(bundle && *bundle);
    const auto& [record, secrets] = **bundle;
    // Matching timestamps, matching id sets, and tokens that equal "secret-" plus their id
    // together show that the two files come from one writer.
    EXPECT_EQ(record.updated_at_unix, secrets.updated_at_unix);
    std::set<std::string> ids;
    for (const auto& g : record.gateways) ids.insert(g.id);
    std::set<std::string> secret_ids;
    for (const auto& [id, entry] : secrets.gateways) {
        secret_ids.insert(id);
        EXPECT_EQ(entry.at("token"), "secret-" + id);
    }
    EXPECT_EQ(ids, secret_ids);
    EXPECT_FALSE(ids.empty());
    EXPECT_EQ(record.device_name->substr(0, 7), "writer-");
    // For a name of "writer-12", size()-7 is 2, so the slice "12" taken from "w12-0" ties the
    // stored name to the first gateway stored with it.
    EXPECT_EQ(record.gateways.front().id.substr(1, record.device_name->size() - 7), record.device_name->substr(7));
}

// Whether a later draft save stands for an earlier one (which may then be left out once
// nobody waits for it), checked against the merge itself: where it says so, saving both
// leaves the secrets as saving the later one alone, from each stored state; where it does
// not, some stored state shows a secret that would be lost or kept wrongly.
TEST(DraftSupersession, ALaterSaveStandsForAnEarlierOnlyWhereNothingIsLost) {
    auto hooks = [](json::StringMap secrets) { return gateway("hooks", {}, std::move(secrets), GatewayKind::webhook); };
    auto draft = [](std::vector<GatewayDraftRequest> gateways,
                    std::optional<LlmProviderDraftRequest> provider = std::nullopt) {
        SetupDraftRequest r;
        r.gateways = std::move(gateways);
        r.llm_provider = std::move(provider);
        return r;
    };
    auto provider = [](LlmProviderKind kind, json::StringMap secrets, json::StringMap settings = {}) {
        return LlmProviderDraftRequest{kind, std::move(settings), std::move(secrets)};
    };
    const auto local = provider(LlmProviderKind::ollama, {}, {{"provider", "local"}});
    struct Case {
        const char* name;
        SetupDraftRequest earlier, later;
        bool stands;
    };
    const std::vector<Case> cases = {
        {"later stores every secret earlier sent", draft({hooks({{"secret", "a"}})}),
         draft({hooks({{"secret", "b"}})}), true},
        {"later keeps the stored secret earlier replaced", draft({hooks({{"secret", "a"}})}), draft({hooks({})}),
         false},
        {"earlier sent only a blank", draft({hooks({{"secret", " "}})}), draft({hooks({})}), true},
        {"later carries an id earlier dropped", draft({}), draft({hooks({})}), false},
        {"later drops an id earlier carried",
         draft({hooks({{"secret", "a"}}), gateway("chat", {}, {{"bot_token", "c"}})}),
         draft({hooks({{"secret", "b"}})}), true},
        {"later sends more keys", draft({hooks({})}), draft({hooks({{"secret", "b"}, {"extra", "x"}})}), true},
        {"earlier sent a key later does not", draft({hooks({{"secret", "a"}, {"extra", "x"}})}),
         draft({hooks({{"secret", "b"}})}), false},
        {"of two gateways with one id the last counts", draft({hooks({{"secret", "a"}})}),
         draft({hooks({{"secret", "b"}}), hooks({})}), false},
        {"later sends the api key", draft({}, provider(LlmProviderKind::open_ai, {{"api_key", "a"}})),
         draft({}, provider(LlmProviderKind::open_ai, {{"api_key", "b"}})), true},
        {"later keeps the api key earlier replaced", draft({}, provider(LlmProviderKind::open_ai, {{"api_key", "a"}})),
         draft({}, provider(LlmProviderKind::open_ai, {})), false},
        {"both keep the api key", draft({}, provider(LlmProviderKind::open_ai, {})),
         draft({}, provider(LlmProviderKind::google, {})), true},
        {"later keeps the api key earlier had no provider for", draft({}),
         draft({}, provider(LlmProviderKind::open_ai, {})), false},
        {"later keeps the api key earlier's provider dropped", draft({}, local),
         draft({}, provider(LlmProviderKind::open_ai, {})), false},
        {"later's provider needs no key", draft({}, provider(LlmProviderKind::open_ai, {{"api_key", "a"}})),
         draft({}, local), true},
        {"later has no provider", draft({}, provider(LlmProviderKind::open_ai, {{"api_key", "a"}})), draft({}),
         true},
    };
    // The rich state holds secrets for both gateway ids and the api key, so an earlier save that
    // replaces or drops one of them leaves a visible difference.
    SetupSecretsRecord rich;
    rich.gateways = {{"hooks", {{"secret", "old"}, {"extra", "old"}}}, {"chat", {{"bot_token", "old"}}}};
    rich.llm_provider = {{"api_key", "old"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(message_of(c.earlier), "ok");
        ASSERT_EQ(message_of(c.later), "ok");
        EXPECT_EQ(draft_save_supersedes(c.later, c.earlier), c.stands);
        bool all_alike = true;
        // Each case is run from an empty stored state and from the rich one. Merging the later
        // draft alone must equal merging the earlier draft and then the later one, exactly when
        // draft_save_supersedes says the later save stands for the earlier.
        for (const SetupSecretsRecord& stored : {SetupSecretsRecord{}, rich}) {
            const SetupSecretsRecord alone = merge_setup_draft(c.later, stored, 1).secrets;
            const SetupSecretsRecord both =
                merge_setup_draft(c.later, merge_setup_draft(c.earlier, stored, 1).secrets, 1).secrets;
            all_alike = all_alike && alone.gateways == both.gateways && alone.llm_provider == both.llm_provider;
        }
        EXPECT_EQ(all_alike, c.stands);
    }
}

// Exact strings pin the order, the labels and the descriptions of both option lists.
TEST(Options, RowsAndTextsAreFixed) {
    EXPECT_EQ(json::write_compact(gateway_options()),
              R"([{"kind":"telegram","label":"Telegram","description":"Collect bot token, chat routing, and delivery defaults for Telegram notifications."},)"
              R"({"kind":"discord","label":"Discord","description":"Stage guild, channel, and bot configuration for Discord delivery."},)"
              R"({"kind":"email","label":"Email","description":"Stage an IMAP + SMTP mailbox so Velmar can poll inbound email and send replies."},)"
              R"({"kind":"webhook","label":"Webhook","description":"Stage an inbound signed webhook route with an optional event filter, prompt template, and reply delivery target."}])");
    EXPECT_EQ(json::write_compact(llm_provider_options()),
              R"([{"kind":"ollama","label":"Ollama","description":"Connect to a local or remote Ollama host with model and timeout settings."},)"
              R"({"kind":"open-ai","label":"OpenAI","description":"Stage OpenAI API base settings, model choice, and secret key handling."},)"
              R"({"kind":"azure-open-ai","label":"Azure OpenAI","description":"Stage Azure endpoint, deployment, API version, and access key settings."},)"
              R"({"kind":"google","label":"Google","description":"Stage Google model selection and API credential handling."},)"
              R"({"kind":"open-ai-compatible","label":"OpenAI-Compatible","description":"Stage a custom compatible endpoint with model and optional auth token."}])");
}

}  // namespace
}  // namespace zq::api
