// Every file the daemon replaces, through each writer's own temporary name: a link or a
// FIFO planted there is neither written through nor waited on, the target ends a regular
// file with its mode from the first byte, and a failed sync keeps the old file and says so.
// The completion marker alone is written in place, with no temporary name.
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "zq-common/device_state.hpp"
#include "tests/support/file_calls_recorder.hpp"
#include "tests/support/test_files.hpp"
#include "zq-local-api/setup/detail/cloud_config.hpp"
#include "zq-local-api/service.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/secret_bundle.hpp"
#include "zq-provisioner/saved_file.hpp"
#include "zq-provisioner/validation/webhook_subscriptions.hpp"

namespace zq::api {
namespace {

namespace fs = std::filesystem;
namespace pv = zq::provisioner;
using zq::testing::mode_of;
using zq::testing::read_file;
using zq::testing::TempDir;
using zq::testing::write_file;

// A minimal bootstrap state. prepare writes it for every writer: the "bootstrap state" row reloads
// and resaves it, and persist_setup_complete saves it before writing the marker.
constexpr std::string_view state_json = R"({
  "version": 1,
  "device": {"hostname": "pi", "hardware_model": "m", "serial_number": null, "primary_mac": null, "supported": true},
  "provisioning": "connected",
  "wifi": {"ssid": null, "hidden": false, "country": null, "ip_address": null, "last_error": null},
  "setup_complete": false,
  "created_at_unix": 1,
  "updated_at_unix": 2
})";

// A fresh service for each call. Its state, draft, secrets and progress files all lie under
// `root`, and its completion marker is root/bootstrap-complete.
LocalApiService service(const fs::path& root) {
    RecoveryConfig rc;
    rc.bootstrap_complete_path = root / "bootstrap-complete";
    return LocalApiService(root / "bootstrap-state.json", root / "setup/staged-config.json",
                           root / "setup/staged-secrets.json", root / "setup/install-progress.json", std::nullopt)
        .with_recovery_config(rc);
}

// Provisioner paths lie under root/setup/phase3. Its machine-id path is the file prepare writes,
// so writers that read it find one.
pv::Provisioner provisioner(const fs::path& root) {
    pv::Provisioner p(pv::ProvisionerPaths(root / "setup/phase3"), pv::ProvisionerConfig{});
    p.with_machine_id_paths({root / "machine-id"});
    return p;
}

// Both overloads turn a result into the writer's error text, or "" on success, so every table
// row's `write` returns a string the tests can compare.
std::string text_of(const pv::Status& st) { return st ? "" : st.error().display(); }
template <class T>
std::string text_of(const Expected<T, ApiError>& r) {
    return r ? "" : r.error().message;
}

// One enabled webhook gateway with a secret, so the secret-bundle and webhook-subscription writers
// have something to write.
pv::ProvisioningInput input_with_secrets() {
    pv::ProvisioningInput in;
    in.gateways.push_back({"hook", zq::common::GatewayKind::webhook, true, {{"route_name", "orders"}}, {{"secret", "hmac-s3cret"}}});
    return in;
}

struct Writer {
    const char* name;
    const char* target;  // below the test's root
    const char* temp;    // the writer's own temporary name beside it
    mode_t mode;
    // When true, prepare plants "old" at the target, and the sync test expects it back unchanged.
    // When false, the target must not exist after a failed sync.
    bool has_old;            // whether an older target is there to keep
    // When null, the sync test skips the error text but still checks the renames and the target.
    const char* sync_error;  // the writer's text for a failed sync; null: it only logs
    // Writes the file; the writer's error text, or "" on success.
    std::function<std::string(const fs::path& root)> write;
};

// Built once and shared by both tests. Each row's `write` runs against a fresh temporary root. The
// key and bundle rows make the same call but are checked against different target and temporary
// names. The wrapper and unit appear twice: once through write_text_file_atomically and once
// through put_saved_file.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> table{
        {"bootstrap state", "bootstrap-state.json", "bootstrap-state.json.tmp", 0640, true,
         "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             // Loads the state prepare wrote and saves it back. It reports "no state to save" when
             // the load fails or finds no state.
             auto st = common::load_state(root / "bootstrap-state.json");
             if (!st || !*st) return std::string("no state to save");
             auto saved = common::save_state(root / "bootstrap-state.json", **st);
             return saved ? std::string() : saved.error().to_string();
         }},
        {"staged draft", "setup/staged-config.json", "staged-config.json.tmp", 0640, true,
         "Input/output error (os error 5)",
         [](const fs::path& root) { return text_of(service(root).save_setup_draft(SetupDraftRequest{})); }},
        {"staged secrets", "setup/staged-secrets.json", "staged-secrets.json.tmp", 0600, false,
         "Input/output error (os error 5)",
         [](const fs::path& root) { return text_of(service(root).save_setup_draft(SetupDraftRequest{})); }},
        {"install progress", "setup/install-progress.json", "install-progress.json.tmp", 0640, true, nullptr,
         [](const fs::path& root) {
             // set_install_progress gives nothing to check, so this row always reports success,
             // and its sync_error is null.
             service(root).set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved", "d"));
             return std::string();
         }},
        {"cloud settings", "tavo-velmar-daemon", "tavo-velmar-daemon.tmp", 0600, false,
         "failed to write daemon env file: Input/output error (os error 5)",
         [](const fs::path& root) {
             return text_of(write_cloud_config(root / "tavo-velmar-daemon", CloudConfig{"https://c", "k"}));
         }},
        {"checkpoints and artefacts", "setup/phase3/checkpoints.json", "checkpoints.json.tmp", 0640, true,
         "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             auto p = provisioner(root);
             // An empty JSON object is enough to drive the checkpoints writer through its
             // temporary name.
             return text_of(pv::save_json_value(p.paths.checkpoints_path, zq::json::Value::object()));
         }},
        {"secret-bundle key", "setup/phase3/install-secrets.key", "install-secrets.key.tmp", 0600, false,
         "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             return text_of(provisioner(root).write_secret_bundle(pv::build_secret_bundle(input_with_secrets(), 1)));
         }},
        {"secret bundle", "setup/phase3/install-secrets.json", "install-secrets.json.tmp", 0640, true,
         "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             return text_of(provisioner(root).write_secret_bundle(pv::build_secret_bundle(input_with_secrets(), 1)));
         }},
        {"webhook subscriptions", "runtime/data/webhook_subscriptions.json", "webhook_subscriptions.json.tmp", 0640,
         true, "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             auto in = input_with_secrets();
             return text_of(
                 pv::write_managed_webhook_subscriptions(root / "runtime", root / "runtime/data/webhook_subscriptions.json",
                                                        in.gateways));
         }},
        {"command-line wrapper", "usr/local/bin/velmar", "velmar.tmp", 0755, true,
         "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             return text_of(pv::write_text_file_atomically(root / "usr/local/bin/velmar", "#!/bin/sh\n",
                                                           pv::set_executable_permissions));
         }},
        {"gateway unit", "etc/systemd/system/tavo-velmar-gateway.service", "tavo-velmar-gateway.service.tmp", 0644,
         true, "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             return text_of(pv::write_text_file_atomically(root / "etc/systemd/system/tavo-velmar-gateway.service",
                                                           "[Unit]\n", pv::set_service_unit_permissions));
         }},
        // A rollback puts both back with the text writer's names, not the JSON writer's.
        {"restored wrapper", "usr/local/bin/velmar", "velmar.tmp", 0755, true,
         "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             return text_of(pv::put_saved_file(root / "usr/local/bin/velmar", {false, "#!/bin/sh\n"}, 0755));
         }},
        {"restored unit", "etc/systemd/system/tavo-velmar-gateway.service", "tavo-velmar-gateway.service.tmp", 0644,
         true, "I/O error: Input/output error (os error 5)",
         [](const fs::path& root) {
             return text_of(
                 pv::put_saved_file(root / "etc/systemd/system/tavo-velmar-gateway.service", {false, "[Unit]\n"}, 0644));
         }},
    };
    return table;
}

// What every writer needs beside its target; the old target itself when it has one.
void prepare(const fs::path& root, const Writer& w) {
    // Every root gets the state file and machine-id, whichever writer runs.
    write_file(root / "bootstrap-state.json", std::string(state_json), 0640);
    write_file(root / "machine-id", "machine-a\n", 0644);
    // Nested targets such as usr/local/bin need their folder before a writer can place a temporary
    // file beside them.
    fs::create_directories((root / w.target).parent_path());
    // The exists check leaves the state file written above in place for the "bootstrap state" row,
    // so it stays loadable and is not replaced by "old".
    if (w.has_old && !fs::exists(root / w.target)) write_file(root / w.target, "old", 0640);
}

// For each writer, a symlink to an outside file or a FIFO is planted at its temporary name. The
// write must then succeed without blocking. The outside file and its mode must be unchanged. The
// target must be a regular file with the row's exact mode from its first write and fresh content,
// and the temporary name must be gone.
TEST(WriterTemporaryNames, ALinkOrAFifoThereIsNeitherWrittenThroughNorWaitedOn) {
    for (const Writer& w : writers()) {
        for (const char* planted : {"link", "fifo"}) {
            SCOPED_TRACE(std::string(w.name) + ", " + planted);
            TempDir dir;
            const fs::path root = dir.path();
            prepare(root, w);
            const fs::path outside = root / "outside/passwd";
            // A fixed text and mode that later checks compare, to show the link was not written
            // through.
            write_file(outside, "root:x:0:0\n", 0644);
            const fs::path target = root / w.target;
            const fs::path temp = target.parent_path() / w.temp;
            if (std::string_view(planted) == "link") fs::create_symlink(outside, temp);
            else ASSERT_EQ(::mkfifo(temp.c_str(), 0666), 0);

            // The recorder must be live before the write so every call is captured. The watchdog's
            // stop() returns true when the write blocked on the FIFO.
            zq::testing::FileCallRecorder calls;
            zq::testing::FifoWatchdog watchdog(temp);
            const std::string error = w.write(root);
            EXPECT_FALSE(watchdog.stop()) << "the write blocked";
            ASSERT_EQ(error, "");

            EXPECT_EQ(read_file(outside), "root:x:0:0\n");
            EXPECT_EQ(mode_of(outside), 0644u);
            struct stat st {};
            // lstat rather than stat, so a link left at the target would fail the regular-file
            // check.
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, w.mode);
            // The mode the temporary file had at its first write must already be the final one, so
            // the contents are never briefly under a wider mode.
            EXPECT_EQ(calls.mode_at_first_write(w.temp), w.mode);
            const std::string content = read_file(target);
            EXPECT_FALSE(content.empty());
            // Content that is neither "old" nor the outside text shows the writer replaced the
            // target with its own bytes.
            EXPECT_NE(content, "old");
            EXPECT_NE(content, "root:x:0:0\n");
            // symlink_status also counts a dangling link, so a leftover link at the temporary name
            // fails here.
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        }
    }
}

// A failed fsync of the temporary file must leave no rename from that name. The old target must
// survive byte for byte, or stay absent when there was none, and the writer's own error text must
// come back.
TEST(WriterTemporaryNames, AFailedSyncKeepsTheOldFileAndSaysSo) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        const fs::path root = dir.path();
        prepare(root, w);
        const fs::path target = root / w.target;
        // Holds "" when there is no target, which only rows with has_old false compare against.
        const std::string before = fs::exists(target) ? read_file(target) : "";

        zq::testing::FileCallRecorder calls;
        calls.fail_fsync_of(w.temp);
        const std::string error = w.write(root);
        if (w.sync_error) {
            EXPECT_EQ(error, w.sync_error);
        }
        // rfind(prefix, 0) is 0 only when an event starts with "rename <temp> ", so each recorded
        // rename must come from some other name.
        for (const auto& e : calls.events_of({"rename"}))
            EXPECT_NE(e.rfind(std::string("rename ") + w.temp + " ", 0), 0u) << e;
        if (w.has_old) {
            EXPECT_EQ(read_file(target), before);
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// The marker is rewritten in root's own folder: opened without O_EXCL and truncated, so an
// existing one keeps its inode, mode and owner; the data is synced, then its directory.
TEST(CompletionMarker, WrittenInPlaceThroughNoTemporaryName) {
    TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "bootstrap-state.json", std::string(state_json), 0640);
    const fs::path marker = root / "bootstrap-complete";
    write_file(marker, "old", 0600);
    const fs::path outside = root / "outside/passwd";
    write_file(outside, "root:x:0:0\n", 0644);
    // The link at the marker's would-be temporary name must still be a link afterwards, with its
    // outside file unchanged, which shows that name was never opened.
    fs::create_symlink(outside, root / "bootstrap-complete.tmp");  // never used
    struct stat before {};
    // The inode is kept to show the marker was rewritten in place, not replaced.
    ASSERT_EQ(::stat(marker.c_str(), &before), 0);

    zq::testing::FileCallRecorder calls;
    ASSERT_EQ(text_of(service(root).persist_setup_complete()), "");
    const std::string m = marker.string();
    const std::string d = root.string();
    // The state is saved first; the marker's calls follow it.
    const std::vector<std::string> events = calls.events();
    // The state save comes first, so the sequence starts at the marker's first open. If the marker
    // is never opened, the slice is empty and the comparison fails.
    const auto first = std::find(events.begin(), events.end(), "open " + m);
    EXPECT_EQ(std::vector<std::string>(first, events.end()), (std::vector<std::string>{"open " + m, "write " + m, "fsync " + m, "close " + m,
                                                      "open " + d, "fsync " + d, "close " + d}));
    struct stat after {};
    ASSERT_EQ(::stat(marker.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(marker), "complete");
    EXPECT_EQ(read_file(outside), "root:x:0:0\n");
    EXPECT_TRUE(fs::is_symlink(root / "bootstrap-complete.tmp"));

    // A second recorder fails the marker's own fsync. The call must then return that error text,
    // not success.
    zq::testing::FileCallRecorder failing;
    failing.fail_fsync_of(m);
    EXPECT_EQ(text_of(service(root).persist_setup_complete()), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace zq::api
