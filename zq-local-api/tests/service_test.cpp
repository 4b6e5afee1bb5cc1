// The service: its fixed paths, the write guard, device errors as API errors, and setup
// completion.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "zq-common/device_state.hpp"
#include "zq-common/environment.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {
namespace {

using zq::test::TempDir;
using zq::testing::read_file;

// setup_dir_for takes the parent after folding repeated slashes and "." parts and dropping a
// trailing slash or ".". A bare file name gives an empty path. A path with no file name left falls
// back to the parent of default_install_progress_path().
TEST(SetupDir, ParentOfTheProgressPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/var/lib/tavo-velmar/setup/install-progress.json", "/var/lib/tavo-velmar/setup"},
        {"/tmp/x/p.json", "/tmp/x"},
        {"/p.json", "/"},
        {"p.json", ""},
        {"./p.json", "."},
        {"a/b/", "a"},
        {"a//b", "a"},
        {"a/b/.", "a"},
        {"/a/./b", "/a"},
        {"../p.json", ".."},
        {"/", "/var/lib/tavo-velmar/setup"},
        {"", "/var/lib/tavo-velmar/setup"},
        {"//", "/var/lib/tavo-velmar/setup"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(setup_dir_for(in).string(), out);
    }
}

// These built-in defaults are pinned exactly, so any change to a default path or program name must
// be made here too.
TEST(DefaultPaths, Fixed) {
    EXPECT_EQ(default_setup_draft_path(), "/var/lib/tavo-velmar/setup/staged-config.json");
    EXPECT_EQ(default_setup_secret_path(), "/var/lib/tavo-velmar/setup/staged-secrets.json");
    EXPECT_EQ(default_install_progress_path(), "/var/lib/tavo-velmar/setup/install-progress.json");
    RecoveryConfig r = RecoveryConfig::defaults();
    EXPECT_EQ(r.bootstrap_complete_path, "/var/lib/tavo-velmar/bootstrap-complete");
    EXPECT_EQ(r.runtime_health_history_path, "/var/lib/tavo-velmar/runtime/health-history.json");
    EXPECT_EQ(r.update_status_path, "/var/lib/tavo-velmar/runtime/update-status.json");
    EXPECT_EQ(r.gateway_unit_path, "/etc/systemd/system/tavo-velmar-gateway.service");
    EXPECT_EQ(r.velmar_cli_path, "/usr/local/bin/velmar");
    EXPECT_EQ(r.network_connection_path, "/etc/NetworkManager/system-connections/tavo-velmar.nmconnection");
    EXPECT_EQ(r.wpa_supplicant_path, "/etc/wpa_supplicant/wpa_supplicant.conf");
    EXPECT_EQ(r.ble_unit, "tavo-velmar-ble.service");
    EXPECT_EQ(r.systemctl_program, "systemctl");
    EXPECT_EQ(r.systemd_run_program, "systemd-run");
    EXPECT_EQ(r.journalctl_program, "journalctl");
    EXPECT_EQ(r.nmcli_program, "nmcli");
    EXPECT_EQ(r.wpa_cli_program, "wpa_cli");
}

// Every service here uses the same four file names in one temp dir, none of which exist yet; only
// the configured token varies.
LocalApiService service_with_token(const TempDir& dir, std::optional<std::string> token) {
    return LocalApiService(dir.file("state.json"), dir.file("d.json"), dir.file("s.json"), dir.file("p.json"),
                           std::move(token));
}

// The write header comes first: any name case, value exactly "setup-ui", first of repeated values
// only. Then, only when a token is configured, the header must match it byte for byte. Every
// refusal is ApiError::unauthorized with the listed text.
TEST(WriteGuard, StepsAndTexts) {
    TempDir dir;
    auto open = service_with_token(dir, std::nullopt);
    auto tokened = service_with_token(dir, std::string("s3cret"));
    auto empty = service_with_token(dir, std::string(""));
    auto not_utf8 = service_with_token(dir, std::string("\xff\xfe"));
    // A 256-byte token that matches is admitted; the refused case is the same text with one byte
    // added.
    std::string long_token(256, 'a');
    auto long_tokened = service_with_token(dir, long_token);

    struct Case {
        const char* name;
        const LocalApiService* svc;
        Headers headers;
        const char* error;  // null: admitted
    };
    // An empty configured token can never be satisfied: an empty header is "invalid" and a missing
    // one is "missing". A configured token that is not valid UTF-8 fails even against identical
    // bytes.
    const Case cases[] = {
        {"no header", &open, {}, "missing local setup write header"},
        {"capitals", &open, {{"x-tavo-local-write", "SETUP-UI"}}, "invalid local setup write header"},
        {"empty", &open, {{"x-tavo-local-write", ""}}, "invalid local setup write header"},
        {"extra", &open, {{"x-tavo-local-write", "setup-ui2"}}, "invalid local setup write header"},
        {"non ascii", &open, {{"x-tavo-local-write", "setup-u\xc3\xad"}}, "invalid local setup write header"},
        {"admitted, name any case", &open, {{"X-Tavo-Local-Write", "setup-ui"}}, nullptr},
        {"token ignored without one configured", &open,
         {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", "\x01"}}, nullptr},
        {"first value counts", &open, {{"x-tavo-local-write", "nope"}, {"x-tavo-local-write", "setup-ui"}},
         "invalid local setup write header"},
        {"missing token", &tokened, {{"x-tavo-local-write", "setup-ui"}}, "missing setup session token"},
        {"right token", &tokened, {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", "s3cret"}}, nullptr},
        {"token plus one", &tokened, {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", "s3cret!"}},
         "invalid setup session token"},
        {"token prefix", &tokened, {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", "s3cre"}},
         "invalid setup session token"},
        {"token control byte", &tokened, {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", "s3c\x7fret"}},
         "invalid setup session token"},
        {"write header checked first", &tokened, {{"x-tavo-setup-token", "s3cret"}},
         "missing local setup write header"},
        {"empty configured token, empty header", &empty,
         {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", ""}}, "invalid setup session token"},
        {"empty configured token, no header", &empty, {{"x-tavo-local-write", "setup-ui"}},
         "missing setup session token"},
        {"not UTF-8 token matches nothing", &not_utf8,
         {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", "\xff\xfe"}}, "invalid setup session token"},
        {"256 bytes admitted", &long_tokened,
         {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", long_token}}, nullptr},
        {"257 bytes refused", &long_tokened,
         {{"x-tavo-local-write", "setup-ui"}, {"x-tavo-setup-token", long_token + "a"}}, "invalid setup session token"},
    };
    // Refused cases compare the whole ApiError, so the status and the message must both match.
    // Admitted cases check only success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.svc->require_write_access(c.headers);
        if (!c.error) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), ApiError::unauthorized(c.error));
        }
    }
}

// Validation errors become 400 with their own text. An error from I/O becomes 500, with "I/O
// error: " before the OS message.
TEST(DeviceErrorConversion, ValidationIs400OthersAre500) {
    auto v = to_api_error(common::DeviceError::with_text(common::DeviceError::Kind::validation, "bad name"));
    EXPECT_EQ(v, ApiError::bad_request("bad name"));
    auto io = to_api_error(common::DeviceError::from_io(common::IoError::from_errno(ENOENT)));
    EXPECT_EQ(io, ApiError::internal("I/O error: No such file or directory (os error 2)"));
}

// setup_complete starts false and the timestamps are fixed, so the tests can see which fields are
// rewritten and which are kept.
constexpr std::string_view bootstrap_json = R"({
  "version": 1,
  "device": {"hostname": "pi", "hardware_model": "m", "serial_number": null, "primary_mac": null, "supported": true},
  "provisioning": "connected",
  "wifi": {"ssid": "net", "hidden": false, "country": null, "ip_address": null, "last_error": null},
  "setup_complete": false,
  "created_at_unix": 100,
  "updated_at_unix": 200
})";

// Neither a missing state file nor a corrupt one (500, "JSON error: " prefix) writes the marker.
// Valid state gets setup_complete set, created_at kept and updated_at set to now. The marker is
// then written as "complete", and its missing folder is created.
TEST(SetupComplete, MarksStateThenWritesMarker) {
    TempDir dir;
    RecoveryConfig rc;
    rc.bootstrap_complete_path = dir.file("deep/bootstrap-complete");
    auto svc = service_with_token(dir, std::nullopt).with_recovery_config(rc);

    auto missing = svc.persist_setup_complete();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ApiError::internal("cannot mark setup complete before bootstrap state exists"));
    EXPECT_FALSE(std::filesystem::exists(rc.bootstrap_complete_path));

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call reads it.
    std::ofstream(dir.file("state.json")) << "{not json";
    auto corrupt = svc.persist_setup_complete();
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().status, 500u);
    EXPECT_EQ(corrupt.error().message.rfind("JSON error: ", 0), 0u) << corrupt.error().message;
    EXPECT_FALSE(std::filesystem::exists(rc.bootstrap_complete_path));

    std::ofstream(dir.file("state.json"), std::ios::trunc) << bootstrap_json;
    ASSERT_TRUE(svc.persist_setup_complete());
    EXPECT_EQ(read_file(rc.bootstrap_complete_path), "complete");
    auto state = common::load_state(dir.file("state.json"));
    ASSERT_TRUE(state && *state);
    EXPECT_TRUE((*state)->setup_complete);
    EXPECT_EQ((*state)->created_at_unix, 100u);
    // EXPECT_NEAR needs floating values, and the 5-second margin covers time passing between the
    // save and this check.
    EXPECT_NEAR(static_cast<double>((*state)->updated_at_unix), static_cast<double>(common::unix_now()), 5);

    // The old content is longer than "complete", so leftover bytes would show if the rewrite did
    // not truncate the marker.
    std::ofstream(rc.bootstrap_complete_path, std::ios::trunc) << "something much longer than eight";
    ASSERT_TRUE(svc.persist_setup_complete());
    EXPECT_EQ(read_file(rc.bootstrap_complete_path), "complete");
}

// A regular file where the marker's folder should be makes creating that folder fail with "File
// exists". The state still reads back as complete, which shows it was saved before the marker and
// is not rolled back.
TEST(SetupComplete, MarkerFailureComesAfterTheStateIsSaved) {
    TempDir dir;
    std::ofstream(dir.file("state.json")) << bootstrap_json;
    std::ofstream(dir.file("blocker")) << "a file";
    RecoveryConfig rc;
    rc.bootstrap_complete_path = dir.file("blocker/bootstrap-complete");
    auto svc = service_with_token(dir, std::nullopt).with_recovery_config(rc);
    auto r = svc.persist_setup_complete();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500u);
    EXPECT_NE(r.error().message.find("File exists (os error 17)"), std::string::npos) << r.error().message;
    auto state = common::load_state(dir.file("state.json"));
    ASSERT_TRUE(state && *state);
    EXPECT_TRUE((*state)->setup_complete);
}

}  // namespace
}  // namespace zq::api
