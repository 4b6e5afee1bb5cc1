// The reader's error texts, positions and classes, and the writer's exact bytes.
#include <gtest/gtest.h>

#include <string>

#include "zq-common/json.hpp"

namespace json = zq::json;

namespace {

// The reader's unknown-variant message lists these four names in this order, as the data-error
// cases below expect.
enum class Kind { telegram, discord, email, webhook };
// A name's position in the array matches its enumerator's value. The cases below show a kind read
// either from the bare string or from an object whose single key is mapped to null.
constexpr std::array<std::string_view, 4> json_names(Kind) { return {"telegram", "discord", "email", "webhook"}; }

// Three fields are required and one is defaulted. A gateway without `enabled` fails with "missing
// field", and one without settings is accepted with an empty map. json_name is the struct name
// quoted in "expected struct GatewayDraftRequest".
struct Gateway {
    std::string id;
    Kind kind{};
    bool enabled = false;
    json::StringMap settings;
    static constexpr std::string_view json_name = "GatewayDraftRequest";
    // Tuple order fixes the order the writer emits keys in, as the compact output in
    // ValuesRoundTripAndEscapes shows: id, kind, enabled, settings.
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Gateway::id), json::required("kind", &Gateway::kind),
                          json::required("enabled", &Gateway::enabled), json::defaulted("settings", &Gateway::settings)};
    }
};

// Every field is optional or defaulted, so `{"provider":null}` is accepted. The writer emits each
// absent optional as null.
struct Draft {
    std::optional<std::string> device_name;
    std::optional<std::string> timezone;
    std::vector<Gateway> gateways;
    std::optional<Kind> provider;
    static constexpr std::string_view json_name = "SetupDraftRequest";
    // The tuple order is also the position order for the array form. The accepted case
    // `["n","tz",[],null]` fills device_name, timezone, gateways and provider, in that order.
    static constexpr auto json_fields() {
        return std::tuple{json::optional("device_name", &Draft::device_name), json::optional("timezone", &Draft::timezone),
                          json::defaulted("gateways", &Draft::gateways), json::optional("provider", &Draft::provider)};
    }
};

// A single required field: `{}` fails with "missing field `unit`", and the array form needs
// exactly one element.
struct Restart {
    std::string unit;
    static constexpr std::string_view json_name = "TroubleshootingServiceRestartRequest";
    static constexpr auto json_fields() { return std::tuple{json::required("unit", &Restart::unit)}; }
};

// Fixed-width integers make the reader range-check values: 70000 overflows u16, and -1 or 2^64
// overflow u64. Because flag is defaulted, `[1,2]` is accepted while `[1]` is too short.
struct Stored {
    std::uint16_t version = 0;
    std::uint64_t at = 0;
    bool flag = false;
    static constexpr std::string_view json_name = "Stored";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &Stored::version), json::required("at", &Stored::at),
                          json::defaulted("flag", &Stored::flag)};
    }
};

// One table row. body is the input. text is the expected Error::to_string, or nullptr when the
// read must succeed. syntax is the expected is_syntax.
struct Case {
    const char* body;
    const char* text;  // Error::to_string
    bool syntax;
};

// Builds an object whose key holds depth nested empty arrays. For example, nested(2) is
// {"x":[[]]}. "x" is not a Draft field, so the reader skips the value rather than binding it.
std::string nested(std::size_t depth) { return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

}  // namespace

// Every message starts with the key path of the failing value, written with dots and [index]. It
// ends with the line and column at which the reader stopped. Top-level failures carry no path.
TEST(JsonReader, BodyErrorsCarryPathMessageAndPosition) {
    // The column counts the characters read on the line when the error is noticed, so empty input
    // gives column 0 and two spaces give column 2. In array form, a fifth element is reported as
    // trailing characters, while a trailing comma gets its own message.
    const Case cases[] = {
        // syntax: one per cause
        {"", "EOF while parsing a value at line 1 column 0", true},
        {"  ", "EOF while parsing a value at line 1 column 2", true},
        {"[", "EOF while parsing a list at line 1 column 1", true},
        {"{", "EOF while parsing an object at line 1 column 1", true},
        {R"({"device_name":"ab)", "device_name: EOF while parsing a string at line 1 column 18", true},
        {R"({"device_name" 1})", "device_name: expected `:` at line 1 column 16", true},
        {R"({"x":[1 2]})", "x: expected `,` or `]` at line 1 column 9", true},
        {R"({"device_name":"a" "timezone":"b"})", "expected `,` or `}` at line 1 column 20", true},
        {R"({"device_name":nul})", "device_name: expected ident at line 1 column 19", true},
        {R"({"device_name":x})", "device_name: expected value at line 1 column 16", true},
        {R"({"device_name":"\x"})", "device_name: invalid escape at line 1 column 18", true},
        {R"({"device_name":01})", "device_name: invalid number at line 1 column 17", true},
        {R"({"device_name":-})", "device_name: invalid number at line 1 column 17", true},
        {R"({"device_name":1.})", "device_name: invalid number at line 1 column 18", true},
        {R"({"x":1e999})", "x: number out of range at line 1 column 10", true},
        {"{\"device_name\":\"\xff\"}", "device_name: invalid unicode code point at line 1 column 18", true},
        {"{\"device_name\":\"\xed\xa0\x80\"}", "device_name: invalid unicode code point at line 1 column 20", true},
        {"{\"device_name\":\"a\tb\"}", "device_name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18", true},
        {R"({1:2})", "key must be a string at line 1 column 2", true},
        {R"({"device_name":"\udc00"})", "device_name: lone leading surrogate in hex escape at line 1 column 22", true},
        {R"({"device_name":"\ud800\u0041"})", "device_name: lone leading surrogate in hex escape at line 1 column 28", true},
        {R"({"device_name":"\ud800"})", "device_name: unexpected end of hex escape at line 1 column 23", true},
        {R"({"device_name":"\u12)", "device_name: EOF while parsing a string at line 1 column 20", true},
        {R"({"device_name":"a",})", "trailing comma at line 1 column 20", true},
        {R"({"gateways":[{"id":"a","kind":"email","enabled":true},]})", "gateways: trailing comma at line 1 column 55", true},
        {R"([null,null,[],null,1])", "trailing characters at line 1 column 20", true},
        {R"([null,null,[],null,])", "trailing comma at line 1 column 20", true},
        // a kind given as anything but a string or an object is a syntax error
        {R"({"gateways":[{"id":"a","kind":5,"enabled":true}]})", "gateways[0].kind: expected value at line 1 column 31", true},
        {R"({"provider":null})", nullptr, false},
        {R"({"provider":[]})", "provider: expected value at line 1 column 13", true},
        // data errors
        {R"({"gateways":[{"id":"a","kind":"nope","enabled":true}]})",
         "gateways[0].kind: unknown variant `nope`, expected one of `telegram`, `discord`, `email`, `webhook` at line 1 column 36", false},
        {R"({"provider":"Email"})", "provider: unknown variant `Email`, expected one of `telegram`, `discord`, `email`, `webhook` at line 1 column 19", false},
        {R"({"provider":{"email":null}})", nullptr, false},
        {R"({"provider":{"email":1}})", "provider.email: invalid type: integer `1`, expected unit at line 1 column 22", false},
        {R"({"provider":{"email":null,"x":1}})", "provider: expected value at line 1 column 25", true},
        {R"({"gateways":null})", "gateways: invalid type: null, expected a sequence at line 1 column 16", false},
        {R"({"gateways":{}})", "gateways: invalid type: map, expected a sequence at line 1 column 12", false},
        {R"({"gateways":["x"]})", R"(gateways[0]: invalid type: string "x", expected struct GatewayDraftRequest at line 1 column 16)", false},
        {R"({"gateways":[{"id":"a","kind":"email"}]})", "gateways[0]: missing field `enabled` at line 1 column 38", false},
        {R"({"gateways":[{"id":"a","kind":"email","enabled":1}]})", "gateways[0].enabled: invalid type: integer `1`, expected a boolean at line 1 column 49", false},
        {R"({"gateways":[{"id":"a","kind":"email","enabled":true,"settings":{"chat_id":5}}]})",
         "gateways[0].settings.chat_id: invalid type: integer `5`, expected a string at line 1 column 76", false},
        {R"({"gateways":[{"id":"a","kind":"email","enabled":true,"settings":null}]})",
         "gateways[0].settings: invalid type: null, expected a map at line 1 column 68", false},
        {R"({"device_name":"a","device_name":"b"})", "duplicate field `device_name` at line 1 column 32", false},
        {R"({"device_name":-0})", "device_name: invalid type: floating point `-0.0`, expected a string at line 1 column 17", false},
        {R"({"device_name":1e3})", "device_name: invalid type: floating point `1000.0`, expected a string at line 1 column 18", false},
        {R"({"gateways":[{"id":"a","kind":"email","enabled":"a\nb\u0007"}]})",
         R"(gateways[0].enabled: invalid type: string "a\nb\u{7}", expected a boolean at line 1 column 60)", false},
        {R"({"device_name":true})", "device_name: invalid type: boolean `true`, expected a string at line 1 column 19", false},
        {R"(5)", "invalid type: integer `5`, expected struct SetupDraftRequest at line 1 column 1", false},
        {R"(["n","tz"])", "invalid length 3, expected struct SetupDraftRequest with 4 elements at line 1 column 10", false},
        {"{\n  \"device_name\": 5\n}", "device_name: invalid type: integer `5`, expected a string at line 2 column 18", false},
        // accepted
        {R"({"device_name":"a"} trailing text)", nullptr, false},
        {R"({"zz":{"a":[1,{"b":null}],"c":"\ud83d\ude00"},"gateways":[{"id":"a","kind":"email","enabled":true,"more":[{}]}]})", nullptr, false},
        {R"(["n","tz",[],null])", nullptr, false},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE labels any failure in this iteration with the input body.
        SCOPED_TRACE(c.body);
        auto r = json::read_body<Draft>(c.body);
        // If a read that should succeed fails, the streamed error text shows why.
        if (!c.text) {
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
            continue;
        }
        // ASSERT ends the test on an unexpected success, since calling error() on a value would be
        // invalid.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.text);
        // is_syntax separates malformed JSON from well-formed JSON of the wrong shape. A duplicate
        // struct field and a wrong value type are data errors, not syntax errors.
        EXPECT_EQ(r.error().is_syntax(), c.syntax);
    }
}

// The depth limit applies even though "x" is skipped, so unknown keys cannot carry unbounded
// nesting.
TEST(JsonReader, NestingIsLimitedAlsoInsideSkippedValues) {
    // The object plus 126 arrays is the deepest accepted input.
    EXPECT_TRUE(json::read_body<Draft>(nested(126)));
    // The 127th '[' exceeds the limit. Its column is 132: the five characters of {"x": plus 127
    // brackets.
    auto deep = json::read_body<Draft>(nested(127));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "x: recursion limit exceeded at line 1 column 132");
    // Exceeding the recursion limit is classed as a syntax error.
    EXPECT_TRUE(deep.error().is_syntax());
    // Far deeper than the limit: refused without exhausting the stack.
    EXPECT_FALSE(json::read_body<Draft>(std::string(1'000'000, '[')));
}

// A struct with one required field. The object form reports the missing key, and the array form
// reports its length with a singular "element".
TEST(JsonReader, RecordOfOneKeyAndItsArrayForm) {
    auto empty = json::read_body<Restart>("{}");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "missing field `unit` at line 1 column 2");
    EXPECT_FALSE(empty.error().is_syntax());
    // An empty array is a data error reported at column 2, after the closing bracket.
    auto short_array = json::read_body<Restart>("[]");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().to_string(),
              "invalid length 0, expected struct TroubleshootingServiceRestartRequest with 1 element at line 1 column 2");
    // A one-element array binds its element to the sole field, unit.
    auto ok = json::read_body<Restart>(R"(["tavo-velmar-ble.service"])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->unit, "tavo-velmar-ble.service");
}

// read_document differs from read_body. Trailing whitespace is allowed but any other trailing text
// fails, and messages carry no key path.
TEST(JsonReader, DocumentsCheckWidthsAndTrailingText) {
    const Case cases[] = {
        {R"({"version":1,"at":2})", nullptr, false},
        {R"({"version":1,"at":2} )", nullptr, false},
        {"{\"version\":1,\"at\":2}\n x", "trailing characters at line 2 column 2", true},
        {R"({"version":70000,"at":2})", "invalid value: integer `70000`, expected u16 at line 1 column 16", false},
        {R"({"version":1,"at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20", false},
        {R"({"version":1,"at":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 38", false},
        {R"({"version":1,"at":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 21", false},
        {R"({"version":1,"at":"2"})", R"(invalid type: string "2", expected u64 at line 1 column 21)", false},
        {R"({"version":1,"at":2,"flag":null})", "invalid type: null, expected a boolean at line 1 column 31", false},
        {R"([1,2])", nullptr, false},
        {R"([1])", "invalid length 1, expected struct Stored with 3 elements at line 1 column 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Documents are read as Stored, whose integer widths and defaulted flag drive these cases.
        auto r = json::read_document<Stored>(c.body);
        if (!c.text) {
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        // Files carry no key path.
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_EQ(r.error().is_syntax(), c.syntax);
    }
    // Even a failure nested inside gateways[0].id is reported without a path, only with its
    // position.
    auto nested_error = json::read_document<Draft>(R"({"gateways":[{"id":1}]})");
    ASSERT_FALSE(nested_error);
    EXPECT_EQ(nested_error.error().to_string(), "invalid type: integer `1`, expected a string at line 1 column 20");
}

// This exercises every string escape, the object form of a kind, and a repeated key inside a map.
TEST(JsonReader, ValuesRoundTripAndEscapes) {
    auto r = json::read_body<Draft>(
        R"({"device_name":"caf\u00e9 \"q\" \\ \/ \b\f\n\r\t \ud83d\ude00","gateways":[{"id":"g","kind":{"webhook":null},"enabled":false,"settings":{"b":"2","a":"1","b":"3"}}]})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r->device_name, "caf\xc3\xa9 \"q\" \\ / \b\f\n\r\t \xf0\x9f\x98\x80");
    EXPECT_EQ(r->gateways.at(0).kind, Kind::webhook);
    EXPECT_EQ(r->gateways.at(0).settings.at("b"), "3");  // a repeated map key keeps its last value
    // The writer leaves '/' and non-ASCII bytes unescaped and writes absent optionals as null. It
    // emits a kind as its bare name even when it was read as an object. Settings keys come out
    // ascending, "a" before "b", although "b" came first in the input.
    EXPECT_EQ(json::write_compact(*r),
              "{\"device_name\":\"caf\xc3\xa9 \\\"q\\\" \\\\ / \\b\\f\\n\\r\\t \xf0\x9f\x98\x80\",\"timezone\":null,"
              "\"gateways\":[{\"id\":\"g\",\"kind\":\"webhook\",\"enabled\":false,\"settings\":{\"a\":\"1\",\"b\":\"3\"}}],"
              "\"provider\":null}");
}

// Pretty output indents nested levels by two spaces per level and puts a space after each colon.
TEST(JsonWriter, PrettyFormHasTwoSpaceIndentAndNoFinalLineFeed) {
    Draft d;
    d.device_name = "pi";
    // Aggregate initialisation follows the field order: id, kind, enabled, settings.
    d.gateways.push_back({"g1", Kind::email, true, {{"z", "1"}, {"\x01", "ctl"}}});
    EXPECT_EQ(json::write_pretty(d),
              "{\n  \"device_name\": \"pi\",\n  \"timezone\": null,\n  \"gateways\": [\n    {\n      \"id\": \"g1\",\n"
              "      \"kind\": \"email\",\n      \"enabled\": true,\n      \"settings\": {\n        \"\\u0001\": \"ctl\",\n"
              "        \"z\": \"1\"\n      }\n    }\n  ],\n  \"provider\": null\n}");
    // An empty sequence is written inline as [] with no inner line break.
    Draft empty;
    EXPECT_EQ(json::write_pretty(empty),
              "{\n  \"device_name\": null,\n  \"timezone\": null,\n  \"gateways\": [],\n  \"provider\": null\n}");
    // read_document accepts the pretty form. Comparing compact forms checks the round trip without
    // an equality operator.
    auto back = json::read_document<Draft>(json::write_pretty(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(json::write_compact(*back), json::write_compact(d));
}
