// The bootstrap state file: its reading rules, its writing form, modes and failures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/test_files.hpp"
#include "zq-common/compiler.hpp"
#include "zq-common/device_state.hpp"

namespace fs = std::filesystem;
using namespace zq::common;
using namespace zq::testing;

namespace {

// This is the exact text save_state writes: two-space indent, keys in declaration order and no
// final newline. It is used both as input and as expected output.
const char* const full_state = R"({
  "version": 1,
  "device": {
    "hostname": "tavo-velmar-1a2b",
    "hardware_model": "Raspberry Pi 5 Model B Rev 1.0",
    "serial_number": "10000000abcdef01",
    "primary_mac": "d8:3a:dd:00:11:22",
    "supported": true
  },
  "provisioning": "connected",
  "wifi": {
    "ssid": "Home \"5G\"",
    "hidden": false,
    "country": "DE",
    "ip_address": "192.168.1.20",
    "last_error": null
  },
  "setup_complete": false,
  "created_at_unix": 1765000000,
  "updated_at_unix": 1765000100
})";

// sample() equals full_state; setup_complete is left at its default, which must be false for the
// two to match.
BootstrapState sample() {
    BootstrapState s;
    s.version = 1;
    s.device = {"tavo-velmar-1a2b", "Raspberry Pi 5 Model B Rev 1.0", "10000000abcdef01", "d8:3a:dd:00:11:22", true};
    s.provisioning = ProvisioningStage::connected;
    s.wifi = {"Home \"5G\"", false, "DE", "192.168.1.20", std::nullopt};
    s.created_at_unix = 1765000000;
    s.updated_at_unix = 1765000100;
    return s;
}

// Loads `text` from a file and returns the error's display text, or "" when it loads.
std::string load_error(const std::string& text) {
    TempDir dir;
    write_file(dir / "bootstrap-state.json", text);
    auto r = load_state(dir / "bootstrap-state.json");
    // The file exists, so a successful load must carry a state, not none.
    if (r) {
        EXPECT_TRUE(r->has_value());
        return "";
    }
    return r.error().to_string();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. The EXPECT flags a pattern that is missing, so that a
    // case cannot silently test the unchanged text.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(DeviceState, FullFileLoadsAndSavesToTheSameText) {
    TempDir dir;
    write_file(dir / "bootstrap-state.json", full_state);
    auto r = load_state(dir / "bootstrap-state.json");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, sample());
    ASSERT_TRUE(save_state(dir / "again.json", **r));
    // Loading and saving again reproduces full_state byte for byte.
    EXPECT_EQ(read_file(dir / "again.json"), full_state);
}

TEST(DeviceState, SavedStateLoadsEqualWithProvisioningBeforeWifi) {
    TempDir dir;
    // The nested parents do not exist yet, so saving must create them.
    fs::path path = dir / "var/lib/tavo-velmar/bootstrap-state.json";
    BootstrapState s = sample();
    s.provisioning = ProvisioningStage::retry_required;
    s.setup_complete = true;
    // 65535 is the largest u16 and 18446744073709551615 is the largest u64, so both limits survive
    // the round trip.
    s.version = 65535;
    s.updated_at_unix = 18446744073709551615u;
    ASSERT_TRUE(save_state(path, s));
    std::string text = read_file(path);
    // The hyphenated name is what is written, and provisioning comes before wifi in the text.
    EXPECT_LT(text.find("\"provisioning\": \"retry-required\""), text.find("\"wifi\""));
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(fs::exists(dir / "var/lib/tavo-velmar/bootstrap-state.json.tmp"));
    auto back = load_state(path);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, s);
}

TEST(DeviceState, EveryStageRoundTrips) {
    const std::pair<ProvisioningStage, const char*> stages[] = {
        {ProvisioningStage::idle, "idle"},           {ProvisioningStage::receiving, "receiving"},
        {ProvisioningStage::connecting, "connecting"}, {ProvisioningStage::connected, "connected"},
        {ProvisioningStage::failed, "failed"},       {ProvisioningStage::retry_required, "retry-required"},
    };
    for (const auto& [stage, name] : stages) {
        BootstrapState s = sample();
        s.provisioning = stage;
        // write_compact emits no spaces, so the key and value are searched with nothing between
        // the colon and the quote.
        std::string text = zq::json::write_compact(s);
        EXPECT_NE(text.find(std::string("\"provisioning\":\"") + name + "\""), std::string::npos) << text;
        auto back = zq::json::read_document<BootstrapState>(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->provisioning, stage);
    }
}

TEST(DeviceState, AbsentOptionalsLoadAsNullAndAreWrittenBack) {
    // Every optional is missing from sparse, and the unknown "extra" key with nested content is
    // skipped without error.
    const char* sparse = R"({"version":2,"device":{"hostname":"h","hardware_model":"m","supported":false},
"provisioning":"idle","wifi":{"hidden":true},"setup_complete":false,"created_at_unix":5,"updated_at_unix":6,
"extra":{"nested":[1,2,{"x":null}]}})";
    TempDir dir;
    write_file(dir / "s.json", sparse);
    auto r = load_state(dir / "s.json");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    const BootstrapState& s = **r;
    EXPECT_FALSE(s.device.serial_number || s.device.primary_mac || s.wifi.ssid || s.wifi.country ||
                 s.wifi.ip_address || s.wifi.last_error);
    // Saving over the same path writes every key, with nulls for the missing optionals.
    ASSERT_TRUE(save_state(dir / "s.json", s));
    // Every key written, nulls included; the unknown key is gone.
    EXPECT_EQ(read_file(dir / "s.json"),
              "{\n  \"version\": 2,\n  \"device\": {\n    \"hostname\": \"h\",\n    \"hardware_model\": \"m\",\n"
              "    \"serial_number\": null,\n    \"primary_mac\": null,\n    \"supported\": false\n  },\n"
              "  \"provisioning\": \"idle\",\n  \"wifi\": {\n    \"ssid\": null,\n    \"hidden\": true,\n"
              "    \"country\": null,\n    \"ip_address\": null,\n    \"last_error\": null\n  },\n"
              "  \"setup_complete\": false,\n  \"created_at_unix\": 5,\n  \"updated_at_unix\": 6\n}");
    // Explicit nulls read the same as absent keys.
    EXPECT_EQ(load_error(read_file(dir / "s.json")), "");
}

TEST(DeviceState, ArrayFormLoadsLikeTheObject) {
    // The array form gives the fields in declaration order, and nested structs are arrays in turn;
    // a missing wifi error stays null.
    const char* array_form = R"([1,["tavo-velmar-1a2b","Raspberry Pi 5 Model B Rev 1.0","10000000abcdef01",
"d8:3a:dd:00:11:22",true],"connected",["Home \"5G\"",false,"DE","192.168.1.20",null],false,1765000000,1765000100])";
    TempDir dir;
    write_file(dir / "a.json", array_form);
    auto r = load_state(dir / "a.json");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, sample());
}

TEST(DeviceState, CorruptContentIsAJsonErrorWithItsPosition) {
    const std::string s = full_state;
    // Each case edits full_state and expects one error with its line and column. "Version" is an
    // unknown key, so version counts as missing at the closing brace, and 70000 is beyond u16's
    // 65535. A one-key object naming a variant with null content loads, and trailing whitespace is
    // allowed. The array cases report how many elements were found against the struct's count.
    const std::pair<std::string, const char*> cases[] = {
        {s.substr(0, s.find(",\n  \"wifi\"")) + s.substr(s.find(",\n  \"setup_complete\"")),
         "JSON error: missing field `wifi` at line 14 column 1"},
        {replaced(s, R"("wifi": {)", R"("wifi": null, "x": {)"), "JSON error: invalid type: null, expected struct WifiState at line 11 column 14"},
        {replaced(s, R"("connected")", R"("Connected")"),
         "JSON error: unknown variant `Connected`, expected one of `idle`, `receiving`, `connecting`, `connected`, "
         "`failed`, `retry-required` at line 10 column 29"},
        {replaced(s, R"("connected")", R"("RETRY-REQUIRED")"),
         "JSON error: unknown variant `RETRY-REQUIRED`, expected one of `idle`, `receiving`, `connecting`, `connected`, "
         "`failed`, `retry-required` at line 10 column 34"},
        {replaced(s, R"("connected")", "3"), "JSON error: expected value at line 10 column 19"},
        {replaced(s, R"("connected")", R"({"connected": null})"), ""},
        {replaced(s, R"("connected")", "{1: null}"), "JSON error: invalid type: integer `1`, expected variant identifier at line 10 column 20"},
        {replaced(s, R"("version": 1)", R"("version": 70000)"), "JSON error: invalid value: integer `70000`, expected u16 at line 2 column 18"},
        {replaced(s, R"("version": 1)", R"("version": 1, "version": 1)"), "JSON error: duplicate field `version` at line 2 column 25"},
        {replaced(s, R"("version": 1)", R"("Version": 1)"), "JSON error: missing field `version` at line 21 column 1"},
        {replaced(s, R"("hostname")", R"("Hostname")"), "JSON error: missing field `hostname` at line 9 column 3"},
        {replaced(s, R"("device": {)", R"("device": "x", "y": {)"), R"(JSON error: invalid type: string "x", expected struct DeviceIdentity at line 3 column 15)"},
        {s + " \n", ""},
        {s + " x", "JSON error: trailing characters at line 21 column 3"},
        {"", "JSON error: EOF while parsing a value at line 1 column 0"},
        {"[1]", "JSON error: invalid length 1, expected struct BootstrapState with 7 elements at line 1 column 3"},
        {R"([1,["h","m"],"idle",[null,true],false,1,2])", "JSON error: invalid length 2, expected struct DeviceIdentity with 5 elements at line 1 column 12"},
        {R"([1,["h","m",null,null,true],"idle",[null,true],false,1,2])", "JSON error: invalid length 2, expected struct WifiState with 5 elements at line 1 column 46"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(load_error(text), error) << text;
}

TEST(DeviceState, MissingOrInaccessibleFileIsNone) {
    TempDir dir;
    // A missing file is a success with no state, not an error.
    auto missing = load_state(dir / "missing.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    // A path below a regular file cannot be looked up at all.
    write_file(dir / "plain", "x");
    // A path below a regular file (ENOTDIR) is likewise none.
    auto below_file = load_state(dir / "plain/bootstrap-state.json");
    ASSERT_TRUE(below_file);
    EXPECT_FALSE(below_file->has_value());

}

TEST(DeviceState, FileInADirectoryWithoutSearchPermissionIsNone) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(dir / "closed");
    write_file(dir / "closed/bootstrap-state.json", full_state);
    ::chmod((dir / "closed").c_str(), 0600);  // readable, but nobody may search it
    int outcome = run_unprivileged([&] {
        auto r = load_state(dir / "closed/bootstrap-state.json");
        // The child returns 1 for an error, 2 if the state loaded and 0 for none.
        return !r ? 1 : r->has_value() ? 2 : 0;
    });
    EXPECT_EQ(outcome, 0) << "1: error, 2: loaded";
    ::chmod((dir / "closed").c_str(), 0700);
}

TEST(DeviceState, UnreadableContentIsAnIoError) {
    TempDir dir;
    ZQ_GCC_BUG_105651_BEGIN
    write_file(dir / "latin1.json", std::string(full_state).replace(40, 1, "\xe9"));
    ZQ_GCC_BUG_105651_END
    auto bad = load_state(dir / "latin1.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DeviceError::Kind::io);
    EXPECT_EQ(bad.error().to_string(), "I/O error: stream did not contain valid UTF-8");

    fs::create_directory(dir / "dir.json");
    // Opening a directory succeeds in finding it, so this is an I/O error, not none.
    auto directory = load_state(dir / "dir.json");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().to_string(), "I/O error: Is a directory (os error 21)");
}

TEST(DeviceState, SavedFileIsExactly0640WhateverUmaskAndOldMode) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        // 04777 checks that even the set-user-ID bit of the old file is not carried over.
        for (mode_t old_mode : {mode_t{0}, mode_t{0600}, mode_t{0644}, mode_t{0777}, mode_t{04777}}) {
            TempDir dir;
            ScopedUmask scoped(mask);
            fs::path path = dir / "bootstrap-state.json";
            write_file(path, full_state, old_mode);
            ASSERT_TRUE(save_state(path, sample()));
            EXPECT_EQ(mode_of(path), 0640) << std::oct << "umask " << mask << " old " << old_mode;
        }
    }
}

TEST(DeviceState, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    fs::path path = dir / "bootstrap-state.json";
    write_file(path, full_state, 0640);
    // The temporary name is taken by a directory, so the save fails before the rename, and even an
    // empty default state never reaches the file.
    fs::create_directory(dir / "bootstrap-state.json.tmp");
    auto r = save_state(path, BootstrapState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DeviceError::Kind::io);
    EXPECT_EQ(r.error().to_string(), "I/O error: Is a directory (os error 21)");
    EXPECT_EQ(read_file(path), full_state);

    write_file(dir / "plain", "x");
    // mkdir of plain/sub fails with ENOTDIR because plain is a regular file.
    auto blocked = save_state(dir / "plain/sub/state.json", sample());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().to_string(), "I/O error: Not a directory (os error 20)");
}

TEST(DeviceState, SetPrivatePermissionsIsExactly0640) {
    TempDir dir;
    // The set-user-ID bit of 04777 is cleared as well, leaving exactly 0640.
    for (mode_t old_mode : {mode_t{0}, mode_t{0600}, mode_t{04777}}) {
        write_file(dir / "f", "x", old_mode);
        ::chmod((dir / "f").c_str(), old_mode);
        ASSERT_TRUE(set_private_permissions(dir / "f"));
        EXPECT_EQ(mode_of(dir / "f"), 0640);
    }
    auto missing = set_private_permissions(dir / "missing");
    ASSERT_FALSE(missing);
    // A missing file is an error here, unlike loading, and keeps its system message.
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(DeviceState, TouchSetsOnlyTheUpdateTime) {
    BootstrapState s = sample();
    // Whole seconds since the epoch are read before and after, bracketing the value that touch
    // sets.
    auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    s.touch();
    auto after = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_GE(s.updated_at_unix, before);
    EXPECT_LE(s.updated_at_unix, after);
    BootstrapState expected = sample();
    expected.updated_at_unix = s.updated_at_unix;
    // Apart from updated_at_unix, the state must equal the untouched sample.
    EXPECT_EQ(s, expected);
}

TEST(DeviceState, ErrorTextsAndDefaultPath) {
    EXPECT_EQ(default_state_path(), "/var/lib/tavo-velmar/bootstrap-state.json");
    using K = DeviceError::Kind;
    // to_string prefixes the kind's label, while text() returns the message alone.
    EXPECT_EQ(DeviceError::with_text(K::validation, "x").to_string(), "validation failed: x");
    EXPECT_EQ(DeviceError::with_text(K::validation, "x").text(), "x");
    EXPECT_EQ(DeviceError::with_text(K::unsupported_hardware, "x").to_string(), "unsupported hardware: x");
    EXPECT_EQ(DeviceError::with_text(K::bluetooth_controller_not_found, "x").to_string(),
              "Bluetooth controller not found: x");
    EXPECT_EQ(DeviceError::with_text(K::bluetooth, "x").to_string(), "Bluetooth error: x");
    EXPECT_EQ(DeviceError::from_io(IoError::from_errno(ENOENT)).to_string(),
              "I/O error: No such file or directory (os error 2)");
}
