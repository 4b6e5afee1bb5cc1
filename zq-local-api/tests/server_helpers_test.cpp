// The daemon's small helpers: command-line and address parsing, start-up errors, the logger,
// the write guard, storage texts, setup completion and static file paths; and the server's
// connection cap, with a cap given to it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/wait.hpp"
#include "zq-local-api/cli.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/http/router.hpp"
#include "zq-local-api/http/server.hpp"
#include "zq-local-api/http/socket_address.hpp"
#include "zq-local-api/http/static_files.hpp"
#include "zq-local-api/state/storage.hpp"
#include "zq-local-api/service.hpp"
#include "zq-common/environment.hpp"

namespace zq::api {
namespace {

using zq::test::TempDir;
using zq::testing::read_file;

// CliArgs::parse matches options only by their exact name and takes the next argument as the value
// unchanged, even when that argument looks like an option; when an option repeats, its last value
// wins.
TEST(CliArgs, ExactNamesNextArgumentVerbatimLastWins) {
    auto p = CliArgs::parse({"zq-local-api", "--bind", "--version", "--state-path", "s", "--state-path", "t",
                             "--bind=1.2.3.4:5", "--draft", "x", "--draft-path", " d ", "--secret-path", "--x",
                             "--progress-path", "p", "--setup-ui-dir", "", "--VERSION"});
    EXPECT_EQ(p.bind, "--version");
    EXPECT_FALSE(p.version);
    EXPECT_EQ(p.state_path, std::filesystem::path("t"));
    EXPECT_EQ(p.draft_path, std::filesystem::path(" d "));
    EXPECT_EQ(p.secret_path, std::filesystem::path("--x"));
    EXPECT_EQ(p.progress_path, std::filesystem::path("p"));
    // An empty argument still counts as a value: setup_ui_dir holds an empty path here rather than
    // being unset.
    EXPECT_EQ(p.setup_ui_dir, std::filesystem::path(""));

    auto last = CliArgs::parse({"prog", "--bind", "1.2.3.4:5", "--version", "--bind"});
    EXPECT_TRUE(last.version);
    EXPECT_FALSE(last.bind);  // an option as the last argument is unset again

    // The "=" form, the prefix "--vers" and the single-dash "-bind" each match nothing, so every
    // field stays unset and "x" is just a stray argument.
    auto none = CliArgs::parse({"prog", "--bind=127.0.0.1:1", "--vers", "-bind", "x"});
    EXPECT_FALSE(none.bind);
    EXPECT_FALSE(none.version);
    EXPECT_FALSE(none.setup_ui_dir);
}

// Only numeric hosts are accepted: four dotted IPv4 parts, or IPv6 inside brackets, followed by a
// port from 0 to 65535. The shown form is the canonical text that to_string produces.
TEST(SocketAddress, NumericFormsOnly) {
    struct Case {
        const char* text;
        const char* shown;  // null: refused
    };
    // A leading zero in the port is dropped ("08081" becomes 8081), but one in an IPv4 part ("01")
    // is refused. Full IPv6 text is shortened ("[0:0:0:0:0:0:0:1]" becomes "[::1]"). IPv4 inside
    // brackets, signs, spaces, a missing port and unbracketed IPv6 are all refused.
    const Case cases[] = {
        {"127.0.0.1:8081", "127.0.0.1:8081"},
        {"0.0.0.0:8081", "0.0.0.0:8081"},
        {"[::]:8081", "[::]:8081"},
        {"[::1]:0", "[::1]:0"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
        {"127.0.0.1:08081", "127.0.0.1:8081"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"localhost:8081", nullptr},
        {"", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.1:+80", nullptr},
        {"127.0.0.01:80", nullptr},
        {"127.0.1:80", nullptr},
        {"::1:80", nullptr},
        {"[::1]", nullptr},
        {"[::1:80", nullptr},
        {"[127.0.0.1]:80", nullptr},
        {" 127.0.0.1:80", nullptr},
        {"127.0.0.1:80 ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parse_socket_address(c.text);
        if (!c.shown) {
            EXPECT_FALSE(a);
        } else {
            // ASSERT stops this case before a missing address would be dereferenced on the next
            // line.
            ASSERT_TRUE(a);
            EXPECT_EQ(a->to_string(), c.shown);
        }
    }
}

// report() always opens with "Error: " and the message. With no causes, that line is all. A single
// cause is indented four spaces with no number, and two or more causes are numbered from 0.
TEST(StartupError, ReportLayout) {
    EXPECT_EQ((StartupError{"invalid bind address: x", {"invalid socket address syntax"}}.report()),
              "Error: invalid bind address: x\n\nCaused by:\n    invalid socket address syntax\n");
    EXPECT_EQ((StartupError{"m", {}}.report()), "Error: m\n");
    EXPECT_EQ((StartupError{"m", {"a", "b"}}.report()), "Error: m\n\nCaused by:\n    0: a\n    1: b\n");
}

// The line is a UTC timestamp with six fractional digits and a Z, then the level right-aligned to
// five characters, which gives two spaces before INFO or WARN and one before ERROR. Then come the
// target, a colon, the message, and the fields as key=value in the order given.
TEST(Log, LineLayout) {
    std::string plain = log::format_line(log::Level::info, "zq_local_api", "zq-local-api listening",
                                         {{"bind", "127.0.0.1:8081"}}, false);
    // regex_match must cover the whole string, so this also proves there is no trailing newline or
    // extra text.
    EXPECT_TRUE(std::regex_match(
        plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zq_local_api: zq-local-api listening bind=127\.0\.0\.1:8081)")))
        << plain;
    std::string warn = log::format_line(log::Level::warn, "zq_local_api", "m", {{"error", "e"}, {"path", "/p"}}, false);
    EXPECT_NE(warn.find("Z  WARN zq_local_api: m error=e path=/p"), std::string::npos) << warn;
    EXPECT_NE(log::format_line(log::Level::error, "t", "m", {}, false).find("Z ERROR t: m"), std::string::npos);
    EXPECT_NE(log::format_line(log::Level::debug, "t", "m", {}, false).find("Z DEBUG t: m"), std::string::npos);
    EXPECT_NE(log::format_line(log::Level::trace, "t", "m", {}, false).find("Z TRACE t: m"), std::string::npos);
    // With colour on, the level and each field name are wrapped in ANSI escape sequences, each
    // followed by a reset. The values stay plain.
    std::string colour = log::format_line(log::Level::info, "zq_local_api", "m", {{"bind", "x"}}, true);
    EXPECT_NE(colour.find(" \x1b[32m INFO\x1b[0m zq_local_api: m \x1b[3mbind\x1b[0m=x"), std::string::npos) << colour;
}

// Calls with no target behave like the zq_local_api target, since directives for that target move
// them. The other column checks info for a different target. A bare level sets the default for
// every target, and "name=level" overrides that one target only.
TEST(Log, FilterDirectives) {
    struct Case {
        const char* directives;
        bool info, warn, debug, other_info;
    };
    // Level names ignore case, and "WARNING" counts as warn. "off" and "critical" turn everything
    // off. An unknown or empty level leaves info as the default. Spaces around commas and "=" are
    // tolerated. A directive with a bad level is dropped, while the rest of the list still
    // applies.
    const Case cases[] = {
        {"info", true, true, false, true},
        {"warn", false, true, false, false},
        {"WARNING", false, true, false, false},
        {"debug", true, true, true, true},
        {"zq_local_api=debug", true, true, true, true},
        {"zq_local_api=warn", false, true, false, true},
        {"error, zq_local_api = debug", true, true, true, false},
        {"off", false, false, false, false},
        {"critical", false, false, false, false},
        {"nonsense", true, true, false, true},
        {"", true, true, false, true},
        {"zq_local_api=nonsense,warn", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        // The filter is state shared by the whole log namespace, so each case replaces the last.
        // The reset to "info" after the loop keeps later tests from inheriting the final case.
        log::set_filter(c.directives);
        EXPECT_EQ(log::enabled(log::Level::info), c.info);
        EXPECT_EQ(log::enabled(log::Level::warn), c.warn);
        EXPECT_EQ(log::enabled(log::Level::debug), c.debug);
        EXPECT_EQ(log::enabled(log::Level::info, "zq_provisioner"), c.other_info);
    }
    log::set_filter("info");
}

// setup_dir_for returns the parent of the progress path after the path is tidied: repeated slashes
// and "." parts are folded, and a trailing slash or "." is dropped first. So "a/b/." gives "a". A
// bare name gives an empty path. When no file name is left ("/", "", "//"), it falls back to the
// parent of default_install_progress_path().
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

// These are the built-in defaults pinned exactly. Any change to a default path or program name has
// to be mirrored here.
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

// All services made here share one temp dir and the same four file names, none of which exist yet;
// only the configured token differs.
LocalApiService service_with_token(const TempDir& dir, std::optional<std::string> token) {
    return LocalApiService(dir.file("state.json"), dir.file("d.json"), dir.file("s.json"), dir.file("p.json"),
                           std::move(token));
}

// The write header is checked before the token. Its name matches in any case, but its value must
// be exactly "setup-ui", and only the first of repeated values counts. A token is checked only
// when one is configured. Every refusal is ApiError::unauthorized with the listed text.
TEST(WriteGuard, StepsAndTexts) {
    TempDir dir;
    auto open = service_with_token(dir, std::nullopt);
    auto tokened = service_with_token(dir, std::string("s3cret"));
    auto empty = service_with_token(dir, std::string(""));
    auto not_utf8 = service_with_token(dir, std::string("\xff\xfe"));
    // A 256-byte token that matches is admitted; the refused case is the same text with one more
    // byte.
    std::string long_token(256, 'a');
    auto long_tokened = service_with_token(dir, long_token);

    struct Case {
        const char* name;
        const LocalApiService* svc;
        Headers headers;
        const char* error;  // null: admitted
    };
    // With a token configured, the header must equal it byte for byte: a longer value, a prefix or
    // an embedded control byte all fail. An empty configured token is never satisfied: an empty
    // header is "invalid" and an absent one is "missing".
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
    // Admitted cases check only success, but refused cases compare the whole ApiError, so the
    // status and the message must both match.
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

// to_response gives status 409 with a JSON content type. The body is a single "error" member with
// no whitespace, and the message's quotes are escaped.
TEST(ApiErrorRendering, CompactJsonWithStatus) {
    Response r = ApiError::conflict("a \"quoted\" text").to_response();
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"a \"quoted\" text"})");
}

// An I/O error shows the OS message plus "(os error N)", and debug_string gives a nested Io(Os
// {...}) form. storage_error_for_path puts "failed to update <path>: " in front, and to_api_error
// turns the plain text into an internal error.
TEST(Storage, ErrorTexts) {
    auto io = ApiStorageError::io(common::IoError::from_errno(EACCES));
    EXPECT_EQ(io.to_string(), "Permission denied (os error 13)");
    EXPECT_EQ(io.debug_string(), R"(Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))");
    EXPECT_EQ(storage_error_for_path("/x/p.json", io), "failed to update /x/p.json: Permission denied (os error 13)");
    EXPECT_EQ(to_api_error(io), ApiError::internal("Permission denied (os error 13)"));

    // The document has no `step` field, so it fails to parse as InstallProgress. The text is 16
    // characters long, so the reported column 16 is the closing brace, where the missing field is
    // found.
    auto read = json::read_document<InstallProgress>(R"({"state":"idle"})");
    ASSERT_FALSE(read);
    auto js = ApiStorageError::json(read.error());
    EXPECT_EQ(js.to_string(), "missing field `step` at line 1 column 16");
    EXPECT_EQ(js.debug_string(), "Json(Error(\"missing field `step`\", line: 1, column: 16))");
    // Named "serialize" even for a file that was being read.
    EXPECT_EQ(storage_error_for_path("/x/p.json", js),
              "failed to serialize /x/p.json: missing field `step` at line 1 column 16");
}

// A missing file loads as success holding an empty optional, not as an error. Saving creates the
// missing "deep/er" folders, and the value read back equals the one saved.
TEST(Storage, LoadAndSave) {
    TempDir dir;
    auto none = load_json<InstallProgress>(dir.file("absent.json"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    InstallProgress p{InstallState::failed, "s", "d", 9};
    ASSERT_TRUE(save_json(dir.file("deep/er/p.json"), p));
    auto back = load_json<InstallProgress>(dir.file("deep/er/p.json"));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, p);
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before load_json reads it.
    std::ofstream(dir.file("bad.json")) << "{";
    auto bad = load_json<InstallProgress>(dir.file("bad.json"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_json());
    // A byte that is not valid UTF-8 is reported as an I/O error, whereas the truncated "{" above
    // is a JSON error.
    std::ofstream(dir.file("latin1.json")) << "\xff";
    auto latin = load_json<InstallProgress>(dir.file("latin1.json"));
    ASSERT_FALSE(latin);
    EXPECT_TRUE(latin.error().is_io());
}

// A validation error becomes bad_request with its own text. An error built from an I/O error
// becomes internal, with "I/O error: " before the OS text.
TEST(DeviceErrorConversion, ValidationIs400OthersAre500) {
    auto v = to_api_error(common::DeviceError::with_text(common::DeviceError::Kind::validation, "bad name"));
    EXPECT_EQ(v, ApiError::bad_request("bad name"));
    auto io = to_api_error(common::DeviceError::from_io(common::IoError::from_errno(ENOENT)));
    EXPECT_EQ(io, ApiError::internal("I/O error: No such file or directory (os error 2)"));
}

// This state has setup_complete false and fixed timestamps, so the tests can see which fields
// persist_setup_complete rewrites and which it keeps.
constexpr std::string_view bootstrap_json = R"({
  "version": 1,
  "device": {"hostname": "pi", "hardware_model": "m", "serial_number": null, "primary_mac": null, "supported": true},
  "provisioning": "connected",
  "wifi": {"ssid": "net", "hidden": false, "country": null, "ip_address": null, "last_error": null},
  "setup_complete": false,
  "created_at_unix": 100,
  "updated_at_unix": 200
})";

// persist_setup_complete fails with no marker written in two cases: when the state file is absent,
// and when the state is corrupt (500 with a "JSON error: " prefix). With valid state, it sets
// setup_complete, keeps created_at, sets updated_at to now, and writes "complete" to the marker,
// creating the folder above it.
TEST(SetupComplete, MarksStateThenWritesMarker) {
    TempDir dir;
    RecoveryConfig rc;
    rc.bootstrap_complete_path = dir.file("deep/bootstrap-complete");
    auto svc = service_with_token(dir, std::nullopt).with_recovery_config(rc);

    auto missing = svc.persist_setup_complete();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ApiError::internal("cannot mark setup complete before bootstrap state exists"));
    EXPECT_FALSE(std::filesystem::exists(rc.bootstrap_complete_path));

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
    // EXPECT_NEAR needs floating values, and a 5-second margin absorbs slow runs between the save
    // and this check.
    EXPECT_NEAR(static_cast<double>((*state)->updated_at_unix), static_cast<double>(common::unix_now()), 5);

    // The old marker content is longer than the eight bytes of "complete", so leftover bytes would
    // show if the rewrite did not truncate.
    std::ofstream(rc.bootstrap_complete_path, std::ios::trunc) << "something much longer than eight";
    ASSERT_TRUE(svc.persist_setup_complete());
    EXPECT_EQ(read_file(rc.bootstrap_complete_path), "complete");
}

// A regular file named "blocker" stands where the marker's folder must be, so creating that folder
// fails with "File exists". The state still reads back with setup_complete true, which shows the
// state is saved first and is not rolled back.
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

// static_relative_path decodes percent escapes and drops leading slashes, repeated slashes and "."
// parts; "/" maps to an empty path. Any ".." part is refused outright, even one that stays inside
// the root ("/a/../x"). Names that only contain dots, such as "..." or "..a", are kept.
TEST(StaticPaths, DecodingAndConfinement) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", ""},
        {"/index.html", "index.html"},
        {"/a/b.js", "a/b.js"},
        {"//a///./b.js", "a/b.js"},
        {"/file%20name.txt", "file name.txt"},
        {"/%41", "A"},
        {"/..", nullptr},
        {"/../x", nullptr},
        {"/a/../x", nullptr},
        {"/%2e%2e/x", nullptr},
        {"/%2E%2E/x", nullptr},
        {"/a/%2e%2e%2fx", nullptr},
        {"/..%2fx", nullptr},
        {"/%00", nullptr},
        {"/%zz", nullptr},
        {"/%4", nullptr},
        {"/a%5c..%5cx", nullptr},
        {"/...", "..."},
        {"/..a", "..a"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto r = static_relative_path(in);
        if (!out) {
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, out);
        }
    }
}

// http_date turns Unix seconds into the fixed GMT form. parse_http_date reads the same instant
// from all three HTTP date forms, and refuses free text or trailing junk.
TEST(StaticPaths, HttpDates) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_FALSE(parse_http_date("yesterday"));
    EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT junk"));
}

// The type and subtype ignore case. They must be application/json or application/ followed by a
// name ending in "+json". Parameters, quoted or not, must each be name=value. Control bytes,
// non-ASCII parameter bytes, a parameter with no "=", a missing subtype and an empty value are all
// refused.
TEST(JsonContentType, MediaTypes) {
    const std::pair<const char*, bool> cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/merge-patch+json", true},
        {"application/vnd.api+json; x=y", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/json+xml", false},
        {"application/jsonx", false},
        {"application/", false},
        {"application json", false},
        {"application/json; charset", false},
        {"application/json\x01", false},
        {"application/json; a=\xc3\xa9", false},
        {"", false},
    };
    for (const auto& [value, ok] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(is_json_content_type(std::string_view(value)), ok);
    }
    EXPECT_FALSE(is_json_content_type(std::nullopt));
}

// The server's sockets of connections on `port` that this process holds open (both ends
// of a loopback connection made here are in this process; the server's have `port` as
// their local port). The listening socket is not counted.
std::size_t server_sockets(int port) {
    // Inode numbers of the matching sockets are first gathered from the IPv4 TCP table, then
    // matched against this process's descriptors. Only the IPv4 table is read; the server in the
    // test below binds 127.0.0.1.
    std::set<std::string> inodes;
    if (FILE* f = std::fopen("/proc/net/tcp", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            char local[128], state[8];
            unsigned long inode = 0;
            // The fields read are the local address, the state and the inode. The header row fails
            // to give three fields and is skipped.
            if (std::sscanf(line, " %*s %127s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) != 3) continue;
            // The local address is hex IP, a colon, then the hex port, so the text after the last
            // colon is parsed in base 16.
            const char* colon = std::strrchr(local, ':');
            // Rows in state 0A are left out; this is what keeps the listening socket out of the
            // count, as described above.
            if (colon && std::strtol(colon + 1, nullptr, 16) == port && std::strcmp(state, "0A") != 0 && inode != 0)
                inodes.insert("socket:[" + std::to_string(inode) + "]");
        }
        std::fclose(f);
    }
    std::size_t n = 0;
    std::error_code ec;
    // Errors go to error codes, so a failing directory read ends the loop instead of throwing. A
    // descriptor whose link cannot be read adds nothing.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        n += inodes.count(std::filesystem::read_symlink(it->path(), link_ec).string());
    }
    return n;
}

// A connection given up to make room counts until its socket is closed, which happens on
// its own I/O thread. With that thread held up by a handler, accepting waits: the server
// never holds more sockets than its cap and the one being accepted, and the descriptors
// kept for the daemon's own files stay free.
TEST(HttpServerCap, SocketsGivenUpCountUntilTheirThreadClosesThem) {
    // The promise lets the held handler finish. Release sets it when the test leaves scope, even
    // after a failed ASSERT, so the detached server thread is never left blocked. It swallows the
    // exception set_value throws when the test has already set it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (...) {
            }
        }
    } release_at_end{release};
    // The handler sets holding, so the test can tell when its I/O thread is actually occupied.
    std::atomic<bool> holding{false};
    Router router;
    router.add(Method::get, "/healthz", [](const Request&) -> Reply { return Response::empty(204); });
    router.add(Method::get, "/hold", [released, &holding](const Request&) -> Reply {
        holding = true;
        released.wait();  // holds its I/O thread
        return Response::empty(204);
    });
    constexpr std::size_t cap = 4;
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    // The server gets two I/O threads and a cap of 4 connections. No port is chosen here; the port
    // actually bound is read back from local_address.
    auto bound = HttpServer::bind(loopback, 2, ServerOptions{.connection_cap = cap});
    ASSERT_TRUE(bound) << bound.error();
    const int port = (*bound)->local_address().port;
    // The server and router are moved into a detached thread, so the test never waits on serve.
    std::thread([server = std::move(*bound), router = std::move(router)]() mutable {
        server->serve(std::move(router));
    }).detach();

    // Connections go to the two threads in turn: the first to the accepting thread, the
    // second to the other, which the handler then holds.
    zq::test::HttpConnection first(port);
    ASSERT_EQ(first.request("GET", "/healthz").status, 204);
    zq::test::HttpConnection held(port);
    held.send_request("GET", "/hold");
    ASSERT_TRUE(zq::test::eventually([&] { return holding.load(); }));

    // Idle connections beyond the cap: every second one is given to the held thread.
    std::vector<std::unique_ptr<zq::test::HttpConnection>> flood;
    // Forty idle connections, far above the cap, are all kept open in flood.
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<zq::test::HttpConnection>(port));
    // EXPECT_FALSE on eventually requires that the count stays at cap + 1 or below for the whole
    // two seconds, not just at one moment.
    EXPECT_FALSE(zq::test::eventually([&] { return server_sockets(port) > cap + 1; }, std::chrono::seconds(2)))
        << server_sockets(port) << " sockets";

    // Once the handler is released, the held thread can finish its response and close the sockets
    // handed to it.
    release.set_value();
    EXPECT_EQ(held.read_response().status, 204);
    // http_get may throw while the server is still catching up, so a throw counts as "not yet" and
    // the polling continues.
    EXPECT_TRUE(zq::test::eventually([&] {
        try {
            return zq::test::http_get(port, "/healthz").status == 204;
        } catch (const std::exception&) {
            return false;
        }
    }));
    // After the backlog clears, the server must still be within its cap plus the one socket being
    // accepted.
    EXPECT_LE(server_sockets(port), cap + 1);
}

}  // namespace
}  // namespace zq::api
