// Request bodies at the reader level (texts, paths, positions, status class) and the
// exact written form of the API records.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zq-local-api/state/records.hpp"

namespace json = zq::json;
using namespace zq::api;

namespace {

// The refusal a body gets as a route's record, or none when it is accepted.
using BodyReader = std::optional<json::Error> (*)(std::string_view);

// Turns `read_body<T>` into a function of the body alone, so rows for different request types can
// share one `BodyReader` pointer type.
template <class T>
std::optional<json::Error> refusal(std::string_view body) {
    auto r = json::read_body<T>(body);
    if (r) return std::nullopt;
    return r.error();
}

// One row per body: the reader for the route, the body text, and the expected outcome.
struct Case {
    BodyReader read;
    const char* body;
    int status;        // 0 accepted, 400 syntax, 422 data
    const char* text;  // Error::to_string
};

// Each alias names one template instantiation, so the table can store it as a plain function
// pointer.
constexpr auto draft = refusal<SetupDraftRequest>;
constexpr auto provider = refusal<LlmProviderDraftRequest>;
constexpr auto gateway = refusal<GatewayDraftRequest>;
constexpr auto install = refusal<InstallStartRequest>;
constexpr auto cloud = refusal<CloudConfig>;
constexpr auto reset = refusal<FactoryResetRequest>;
constexpr auto cleanup = refusal<RuntimeCleanupRequest>;
constexpr auto restart = refusal<TroubleshootingServiceRestartRequest>;

// The list of allowed names that follows "unknown variant" in each kind error; it is shared so the
// expected texts stay in step with the declared order.
const char* const gateway_kinds = "expected one of `telegram`, `discord`, `email`, `webhook`";
const char* const provider_kinds = "expected one of `ollama`, `open-ai`, `azure-open-ai`, `google`, `open-ai-compatible`";

// Plain concatenation; the defaults let it join two or three parts.
std::string with(const char* a, const char* b = "", const char* c = "") {
    return std::string(a) + b + c;
}

}  // namespace

// An error's column is the position of the last character consumed. In `{"gateways":null}`, `null`
// ends at column 16, and in `["pi","Europe/Berlin",[],null,1]` the extra `1` sits at column 31. An
// empty body reports column 0.
TEST(RequestBodies, EdgeCasesGiveExactTextsAndStatusClasses) {
    const std::string unknown_gateway = with("gateways[0].kind: unknown variant `sms`, ", gateway_kinds, " at line 1 column 35");
    const std::string unknown_second =
        with("gateways[1].kind: unknown variant `Email`, ", gateway_kinds, " at line 1 column 78");
    // Named, so the table's pointer outlives the statement that builds it.
    const std::string unknown_in_array = with("[2][0].kind: unknown variant `fax`, ", gateway_kinds, " at line 1 column 34");
    const std::string unknown_provider =
        with("llm_provider.kind: unknown variant `openai`, ", provider_kinds, " at line 1 column 32");
    // The `text` pointers to the strings built above stay valid because those strings live until
    // the end of the test.
    const Case cases[] = {
        // kinds: an unknown string is a data error, anything but a string a syntax error
        {draft, R"({"gateways":[{"id":"a","kind":"sms","enabled":true}]})", 422, unknown_gateway.c_str()},
        {draft, R"({"gateways":[{"id":"a","kind":"email","enabled":true},{"id":"b","kind":"Email","enabled":true}]})", 422,
         unknown_second.c_str()},
        {draft, R"({"llm_provider":{"kind":"openai"}})", 422, unknown_provider.c_str()},
        {draft, R"({"gateways":[{"id":"a","kind":5,"enabled":true}]})", 400, "gateways[0].kind: expected value at line 1 column 31"},
        {draft, R"({"gateways":[{"id":"a","kind":null,"enabled":true}]})", 400, "gateways[0].kind: expected value at line 1 column 31"},
        {draft, R"({"llm_provider":{"kind":true}})", 400, "llm_provider.kind: expected value at line 1 column 25"},
        {draft, R"({"llm_provider":{"kind":["ollama"]}})", 400, "llm_provider.kind: expected value at line 1 column 25"},
        {draft, R"({"llm_provider":{"kind":{"google":null}}})", 0, nullptr},
        // lists and maps refuse null; a setting must be a string
        {draft, R"({"gateways":null})", 422, "gateways: invalid type: null, expected a sequence at line 1 column 16"},
        {draft, R"({"gateways":[{"id":"a","kind":"email"}]})", 422, "gateways[0]: missing field `enabled` at line 1 column 38"},
        {draft, R"({"gateways":[{"kind":"email","enabled":true}]})", 422, "gateways[0]: missing field `id` at line 1 column 44"},
        {draft, R"({"gateways":[{"id":"a","kind":"telegram","enabled":true,"settings":{"chat_id":5}}]})", 422,
         "gateways[0].settings.chat_id: invalid type: integer `5`, expected a string at line 1 column 79"},
        {draft, R"({"gateways":[{"id":"a","kind":"email","enabled":true,"secrets":null}]})", 422,
         "gateways[0].secrets: invalid type: null, expected a map at line 1 column 67"},
        {draft, R"({"llm_provider":{"kind":"ollama","settings":null}})", 422,
         "llm_provider.settings: invalid type: null, expected a map at line 1 column 48"},
        {draft, R"({"llm_provider":{"kind":"ollama","secrets":{"api_key":false}}})", 422,
         "llm_provider.secrets.api_key: invalid type: boolean `false`, expected a string at line 1 column 59"},
        {draft, R"({"gateways":[{"id":"a","kind":"email","enabled":"yes"}]})", 422,
         R"(gateways[0].enabled: invalid type: string "yes", expected a boolean at line 1 column 53)"},
        {draft, R"({"device_name":5})", 422, "device_name: invalid type: integer `5`, expected a string at line 1 column 16"},
        {draft, R"({"llm_provider":"ollama"})", 422,
         R"(llm_provider: invalid type: string "ollama", expected struct LlmProviderDraftRequest at line 1 column 24)"},
        // repeated keys: at the top without a prefix
        {draft, R"({"device_name":"a","device_name":"b"})", 422, "duplicate field `device_name` at line 1 column 32"},
        {draft, R"({"gateways":[{"id":"a","id":"b","kind":"email","enabled":true}]})", 422,
         "gateways[0]: duplicate field `id` at line 1 column 27"},
        // the top-level value itself
        {draft, "", 400, "EOF while parsing a value at line 1 column 0"},
        {draft, "null", 422, "invalid type: null, expected struct SetupDraftRequest at line 1 column 4"},
        {draft, R"("draft")", 422, R"(invalid type: string "draft", expected struct SetupDraftRequest at line 1 column 7)"},
        {draft, R"({"device_name":"pi")", 400, "EOF while parsing an object at line 1 column 19"},
        {draft, R"({"device_name":"pi",})", 400, "trailing comma at line 1 column 21"},
        // what follows the first value is not examined
        {draft, R"({"device_name":"pi"} and then {garbage)", 0, nullptr},
        {draft, "{}\n\x01\xff", 0, nullptr},
        // unknown keys at any depth, with any value
        {draft,
         R"({"extra":{"deep":[1,{"x":[null,true,"s",-1.5e3]}]},"gateways":[{"id":"a","kind":"webhook","enabled":false,)"
         R"("unknown":[{}],"settings":{"k":"v"}}],"llm_provider":{"kind":"google","note":{"a":null}},"z":null})",
         0, nullptr},
        // array forms
        {draft, R"(["pi","Europe/Berlin",[],null])", 0, nullptr},
        {draft, R"([null,null,[["a","email",true]],["ollama"]])", 0, nullptr},
        {draft, R"(["pi","Europe/Berlin"])", 422, "invalid length 3, expected struct SetupDraftRequest with 4 elements at line 1 column 22"},
        {draft, R"([])", 422, "invalid length 0, expected struct SetupDraftRequest with 4 elements at line 1 column 2"},
        {draft, R"(["pi","Europe/Berlin",[],null,1])", 400, "trailing characters at line 1 column 31"},
        // inside an array form the path holds the positions, not the keys
        {draft, R"([null,null,[["a","email"]],null])", 422,
         "[2][0]: invalid length 2, expected struct GatewayDraftRequest with 5 elements at line 1 column 25"},
        {draft, R"([null,null,[],[]])", 422,
         "[3]: invalid length 0, expected struct LlmProviderDraftRequest with 3 elements at line 1 column 16"},
        {draft, R"([null,null,[{"id":"a","kind":"fax","enabled":true}],null])", 422,
         unknown_in_array.c_str()},
        {provider, R"(["ollama"])", 0, nullptr},
        {provider, R"(["ollama",{},{},{}])", 400, "trailing characters at line 1 column 17"},
        {provider, R"({})", 422, "missing field `kind` at line 1 column 2"},
        {gateway, R"(["a","email",true])", 0, nullptr},
        {gateway, R"(["a","email",true,{"x":"1"},{"y":"2"}])", 0, nullptr},
        {gateway, R"(["a","email",true,{},{},{}])", 400, "trailing characters at line 1 column 25"},
        {gateway, R"(["a"])", 422, "invalid length 1, expected struct GatewayDraftRequest with 5 elements at line 1 column 5"},
        {cloud, R"({})", 0, nullptr},
        {cloud, R"({"apiBaseUrl":null,"accessKey":null})", 0, nullptr},
        {cloud, R"([null,null])", 0, nullptr},
        {cloud, R"(["https://cloud.example"])", 422,
         "invalid length 1, expected struct CloudConfig with 2 elements at line 1 column 25"},
        {cloud, R"([null,null,null])", 400, "trailing characters at line 1 column 12"},
        {cloud, R"({"apiBaseUrl":5})", 422, "apiBaseUrl: invalid type: integer `5`, expected a string at line 1 column 15"},
        {cloud, R"({"api_base_url":5})", 0, nullptr},  // keys are case- and spelling-exact: unknown, skipped
        {restart, R"({})", 422, "missing field `unit` at line 1 column 2"},
        {restart, R"([])", 422,
         "invalid length 0, expected struct TroubleshootingServiceRestartRequest with 1 element at line 1 column 2"},
        {restart, R"(["a.service","b"])", 400, "trailing characters at line 1 column 14"},
        {restart, R"({"unit":null})", 422, "unit: invalid type: null, expected a string at line 1 column 12"},
        {restart, R"({"Unit":"x"})", 422, "missing field `unit` at line 1 column 12"},
        {install, R"({})", 0, nullptr},
        {install, R"([])", 0, nullptr},
        {install, R"({"retry_from_step":null})", 0, nullptr},
        {install, R"({"retry_from_step":1})", 422, "retry_from_step: invalid type: integer `1`, expected a string at line 1 column 20"},
        {reset, R"({})", 0, nullptr},
        {reset, R"([])", 0, nullptr},
        {reset, R"([true])", 0, nullptr},
        {reset, R"([true,true,true])", 400, "trailing characters at line 1 column 12"},
        {reset, R"({"wipe_network_config":null})", 422,
         "wipe_network_config: invalid type: null, expected a boolean at line 1 column 27"},
        {reset, R"({"force_clear_wpa_supplicant":"true"})", 422,
         R"(force_clear_wpa_supplicant: invalid type: string "true", expected a boolean at line 1 column 36)"},
        {cleanup, R"({})", 0, nullptr},
        {cleanup, R"([false,true])", 0, nullptr},
        {cleanup, R"([false,true,false,true])", 400, "trailing characters at line 1 column 19"},
        {cleanup, R"({"clear_staged_config":null})", 422,
         "clear_staged_config: invalid type: null, expected a boolean at line 1 column 27"},
        {cleanup, "", 400, "EOF while parsing a value at line 1 column 0"},
    };
    // One loop checks the text and the status class of every row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // `SCOPED_TRACE` has already attached the body, so any failure below names the row by its
        // input.
        auto error = c.read(c.body);
        if (c.status == 0) {
            // The streamed `to_string` runs only when the expectation fails, which is exactly when
            // `error` holds a value to dereference.
            EXPECT_FALSE(error) << error->to_string();
            continue;
        }
        // An `ASSERT` stops the whole test, so a refused row that comes back accepted ends the
        // loop before `text` is used.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->to_string(), c.text);
        // The syntax flag alone decides the class: syntax errors map to 400 and all other errors
        // to 422.
        EXPECT_EQ(error->is_syntax() ? 400 : 422, c.status);
    }
}

// Map values behave unlike struct fields: a repeated `chat_id` keeps the last value, "43", while a
// repeated struct field is refused. An unknown top-level key is skipped.
TEST(RequestBodies, AcceptedBodiesCarryTheirValues) {
    auto d = json::read_body<SetupDraftRequest>(
        R"({"device_name":"pi","unknown":1,"gateways":[{"id":"g1","kind":"telegram","enabled":true,)"
        R"("settings":{"chat_id":"42","chat_id":"43"},"secrets":{"bot_token":"t"}}],"llm_provider":{"kind":"open-ai-compatible"}})");
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->device_name, "pi");
    EXPECT_FALSE(d->timezone);
    ASSERT_EQ(d->gateways.size(), 1u);
    EXPECT_EQ(d->gateways[0].kind, GatewayKind::telegram);
    EXPECT_TRUE(d->gateways[0].enabled);
    EXPECT_EQ(d->gateways[0].settings, (json::StringMap{{"chat_id", "43"}}));
    EXPECT_EQ(d->gateways[0].secrets, (json::StringMap{{"bot_token", "t"}}));
    ASSERT_TRUE(d->llm_provider);
    EXPECT_EQ(d->llm_provider->kind, LlmProviderKind::open_ai_compatible);
    EXPECT_TRUE(d->llm_provider->settings.empty());

    // In the array form, fields are read by position: device name, timezone, gateways, provider.
    // The provider array holds the kind and then settings, and trailing elements may be left out.
    auto array = json::read_body<SetupDraftRequest>(R"(["pi",null,[["g","email",false]],["azure-open-ai",{"a":"1"}]])");
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->device_name, "pi");
    EXPECT_FALSE(array->timezone);
    EXPECT_EQ(array->gateways.at(0).kind, GatewayKind::email);
    EXPECT_EQ(array->llm_provider->kind, LlmProviderKind::azure_open_ai);
    EXPECT_EQ(array->llm_provider->settings.at("a"), "1");

    auto r = json::read_body<FactoryResetRequest>("{}");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->wipe_network_config);
    EXPECT_FALSE(r->force_clear_wpa_supplicant);
    // A shorter array sets only the leading fields and leaves the rest at their defaults.
    auto first_only = json::read_body<FactoryResetRequest>("[true]");
    ASSERT_TRUE(first_only);
    EXPECT_TRUE(first_only->wipe_network_config);
    EXPECT_FALSE(first_only->force_clear_wpa_supplicant);

    auto c = json::read_body<RuntimeCleanupRequest>("{}");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->clear_runtime_artifacts || c->clear_runtime_diagnostics || c->clear_staged_config);
    auto c2 = json::read_body<RuntimeCleanupRequest>(R"({"clear_staged_config":true})");
    ASSERT_TRUE(c2);
    EXPECT_TRUE(c2->clear_staged_config);
    EXPECT_FALSE(c2->clear_runtime_artifacts || c2->clear_runtime_diagnostics);

    // `CloudConfig` uses camelCase JSON keys, and the key order in the body doesn't matter.
    auto cfg = json::read_body<CloudConfig>(R"({"accessKey":"k","apiBaseUrl":"https://c"})");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->api_base_url, "https://c");
    EXPECT_EQ(cfg->access_key, "k");

    // The step name is kept exactly as sent, with its spaces.
    auto s = json::read_body<InstallStartRequest>(R"({"retry_from_step":"  verify-velmar-install "})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->retry_from_step, "  verify-velmar-install ");  // trimming is the handler's
    auto u = json::read_body<TroubleshootingServiceRestartRequest>(R"({"unit":"tavo-velmar-daemon.service"})");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->unit, "tavo-velmar-daemon.service");
}

// Each enum value writes its wire name and reads back to the same value, so writer and reader use
// the same name tables.
TEST(Kinds, EveryNameReadsBackToItsVariant) {
    const std::pair<GatewayKind, const char*> gateways[] = {
        {GatewayKind::telegram, "telegram"}, {GatewayKind::discord, "discord"},
        {GatewayKind::email, "email"},       {GatewayKind::webhook, "webhook"}};
    for (const auto& [kind, name] : gateways) {
        EXPECT_EQ(json::kind_name(kind), name);
        GatewayDraftRequest g;
        g.id = "g";
        g.kind = kind;
        // Round-trips a whole record, so the kind name is checked in the context of a full request
        // body.
        auto back = json::read_body<GatewayDraftRequest>(json::write_compact(g));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, kind);
    }
    const std::pair<LlmProviderKind, const char*> providers[] = {
        {LlmProviderKind::ollama, "ollama"},
        {LlmProviderKind::open_ai, "open-ai"},
        {LlmProviderKind::azure_open_ai, "azure-open-ai"},
        {LlmProviderKind::google, "google"},
        {LlmProviderKind::open_ai_compatible, "open-ai-compatible"}};
    for (const auto& [kind, name] : providers) {
        EXPECT_EQ(json::kind_name(kind), name);
        LlmProviderDraftRequest p;
        p.kind = kind;
        auto back = json::read_body<LlmProviderDraftRequest>(json::write_compact(p));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, kind);
    }
}

namespace {

// Writes `record`, reads it back as a body and writes it again: the same bytes.
template <class T>
void expect_round_trip(const T& record, const std::string& expected) {
    // Checks the exact bytes first, then reads them back and writes again. Together these show
    // that the writer's output is accepted by the reader and doesn't drift.
    std::string text = json::write_compact(record);
    EXPECT_EQ(text, expected);
    auto back = json::read_body<T>(text);
    // On failure the reader's error text is printed, and the second write is skipped.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(json::write_compact(*back), text);
}

}  // namespace

// The expected forms show that unset optionals are written as null, quotes and newlines are
// escaped, and the uint64 maximum keeps all its digits.
TEST(RecordWriting, EveryRecordRoundTripsInItsExactForm) {
    SetupDraftRequest d;
    d.device_name = "pi \"1\"";
    // The settings are inserted as "b" then "a", but they are written as "a" then "b".
    d.gateways.push_back({"g1", GatewayKind::discord, true, {{"b", "2"}, {"a", "1"}}, {{"bot_token", "x"}}});
    d.llm_provider = LlmProviderDraftRequest{LlmProviderKind::open_ai, {{"model", "m"}}, {}};
    expect_round_trip(d,
                      R"({"device_name":"pi \"1\"","timezone":null,"gateways":[{"id":"g1","kind":"discord","enabled":true,)"
                      R"("settings":{"a":"1","b":"2"},"secrets":{"bot_token":"x"}}],)"
                      R"("llm_provider":{"kind":"open-ai","settings":{"model":"m"},"secrets":{}}})");
    // A default-built request writes every field, with nulls and an empty list, not an empty
    // object.
    expect_round_trip(SetupDraftRequest{}, R"({"device_name":null,"timezone":null,"gateways":[],"llm_provider":null})");
    expect_round_trip(InstallStartRequest{}, R"({"retry_from_step":null})");
    expect_round_trip(InstallStartRequest{"write-install-plan"}, R"({"retry_from_step":"write-install-plan"})");
    expect_round_trip(CloudConfig{}, R"({"apiBaseUrl":null,"accessKey":null})");
    expect_round_trip(CloudConfig{"https://cloud.example/api", "k\n"}, R"({"apiBaseUrl":"https://cloud.example/api","accessKey":"k\n"})");
    expect_round_trip(FactoryResetRequest{true, false}, R"({"wipe_network_config":true,"force_clear_wpa_supplicant":false})");
    expect_round_trip(RuntimeCleanupRequest{false, true, false},
                      R"({"clear_runtime_artifacts":false,"clear_runtime_diagnostics":true,"clear_staged_config":false})");
    expect_round_trip(TroubleshootingServiceRestartRequest{"nginx.service"}, R"({"unit":"nginx.service"})");
    expect_round_trip(ErrorResponse{"no setup draft has been staged"}, R"({"error":"no setup draft has been staged"})");
    expect_round_trip(RecoveryActionResponse{true, "Runtime cleanup started."}, R"({"accepted":true,"message":"Runtime cleanup started."})");
    expect_round_trip(InstallCheckpointView{"prepare-workspace", "Prepare workspace", false, std::nullopt},
                      R"({"name":"prepare-workspace","label":"Prepare workspace","completed":false,"completed_at_unix":null})");
    expect_round_trip(InstallCheckpointView{"prepare-workspace", "Prepare workspace", true, 18446744073709551615u},
                      R"({"name":"prepare-workspace","label":"Prepare workspace","completed":true,)"
                      R"("completed_at_unix":18446744073709551615})");
}

TEST(RecordWriting, MapsAreInByteOrderAndStringsEscaped) {
    GatewayDraftRequest g;
    g.id = "tab\there";
    g.kind = GatewayKind::webhook;
    g.settings = {{"b", "1"}, {"a", "2"}, {"Z", "3"}, {"\xc3\xa9", "4"}, {"_", "5"}, {"\x01", "\x1f"}};
    // `enabled` was never set and is written as false, which is its default.
    EXPECT_EQ(json::write_compact(g),
              "{\"id\":\"tab\\there\",\"kind\":\"webhook\",\"enabled\":false,"
              "\"settings\":{\"\\u0001\":\"\\u001f\",\"Z\":\"3\",\"_\":\"5\",\"a\":\"2\",\"b\":\"1\",\"\xc3\xa9\":\"4\"},"
              "\"secrets\":{}}");
    // Unlike `enabled` above, `accepted` defaults to true.
    RecoveryActionResponse defaulted;
    EXPECT_TRUE(defaulted.accepted);
}
