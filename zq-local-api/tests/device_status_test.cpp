/*
 * Tests for how the device status is put together: whether setup counts as complete, the local
 * host name read from a file, and the exact JSON shape of the assembled status. The helpers build
 * a bootstrap state whose update time the draft times are compared against, and an install
 * progress with fixed text so the serialized output can be matched exactly.
 */
#include "zq-local-api/setup/device_status.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_files.hpp"

namespace zq::api {
namespace {

using zq::testing::TempDir;
using zq::testing::write_file;

// Only the update time and the stored completion flag vary. The table uses 1000 and compares each
// draft time against it.
common::BootstrapState state_at(std::uint64_t updated, bool complete = true) {
    common::BootstrapState s;
    s.version = 1;
    s.device.hostname = "tavo-velmar-a1b2";
    s.device.hardware_model = "Raspberry Pi 5";
    s.setup_complete = complete;
    s.created_at_unix = 100;
    s.updated_at_unix = updated;
    return s;
}

// The step, the detail and the timestamp 1 are fixed so that the compact JSON below can be matched
// byte for byte.
InstallProgress progress(InstallState state) {
    return {state, "step", "detail", 1};
}

TEST(EffectiveSetupComplete, Table) {
    struct Case {
        const char* name;
        bool stored;
        InstallState state;
        std::optional<std::uint64_t> draft;
        bool expected;
    };
    // Running and queued always hide completion. With idle or failed, a draft only one second
    // newer than the stored time of 1000 hides it, while a draft of the same time does not.
    // Completed keeps it even with a draft at 2000.
    const std::vector<Case> cases = {
        {"not complete stays false", false, InstallState::completed, std::nullopt, false},
        {"complete, idle, no draft", true, InstallState::idle, std::nullopt, true},
        {"running hides it", true, InstallState::running, std::nullopt, false},
        {"queued hides it", true, InstallState::queued, 500, false},
        {"completed with a newer draft", true, InstallState::completed, 2000, true},
        {"idle with a draft of the same time", true, InstallState::idle, 1000, true},
        {"idle with a draft one second newer", true, InstallState::idle, 1001, false},
        {"failed with a newer draft", true, InstallState::failed, 1001, false},
        {"blocked with an older draft", true, InstallState::blocked, 999, true},
        {"failed without a draft", true, InstallState::failed, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_setup_complete(state_at(1000, c.stored), progress(c.state), c.draft), c.expected)
            << c.name;
    }
}

TEST(LocalHostname, FromTheFileTrimmed) {
    TempDir dir;
    // A missing file, a file of only whitespace, a file holding a non-UTF-8 byte and a directory
    // path each give no host name.
    EXPECT_FALSE(current_local_hostname(dir / "absent"));
    write_file(dir / "blank", " \n\t\n");
    EXPECT_FALSE(current_local_hostname(dir / "blank"));
    write_file(dir / "name", "  kitchen-pi \n");
    EXPECT_EQ(current_local_hostname(dir / "name"), "kitchen-pi");
    write_file(dir / "binary", "pi\xff\n");
    EXPECT_FALSE(current_local_hostname(dir / "binary"));
    EXPECT_FALSE(current_local_hostname(dir.path()));
}

TEST(DeviceStatus, AssemblyAndKeyOrder) {
    // An exact string comparison pins both the key order and the null or false values that appear
    // when nothing is known.
    auto none = assemble_device_status(std::nullopt, progress(InstallState::idle), std::nullopt, std::nullopt,
                                       false, false);
    EXPECT_EQ(json::write_compact(none),
              R"({"bootstrap_state":null,"local_hostname":null,"staged_draft_present":false,)"
              R"("install_progress":{"state":"idle","step":"step","detail":"detail","updated_at_unix":1},)"
              R"("setup_token_required":false})");

    // The device's host name stands in for a blank host-name file; the flag is the effective one.
    auto fallback = assemble_device_status(state_at(1000), progress(InstallState::running), 900, std::nullopt,
                                           true, true);
    ASSERT_TRUE(fallback.bootstrap_state);
    EXPECT_EQ(fallback.local_hostname, "tavo-velmar-a1b2");
    EXPECT_FALSE(fallback.bootstrap_state->setup_complete);
    EXPECT_TRUE(fallback.staged_draft_present);
    EXPECT_TRUE(fallback.setup_token_required);
    const std::string text = json::write_compact(fallback);
    // The state built by state_at sets no provisioning or Wi-Fi values, so their defaults
    // serialize as "idle" and a null SSID.
    EXPECT_NE(text.find(R"("provisioning":"idle","wifi":{"ssid":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("setup_complete":false,"created_at_unix":100,"updated_at_unix":1000})"),
              std::string::npos)
        << text;

    // A host name read from the file takes precedence over the device's own host name.
    auto named = assemble_device_status(state_at(1000), progress(InstallState::idle), std::nullopt,
                                        std::string("kitchen-pi"), false, false);
    EXPECT_EQ(named.local_hostname, "kitchen-pi");
    EXPECT_TRUE(named.bootstrap_state->setup_complete);
}

}  // namespace
}  // namespace zq::api
