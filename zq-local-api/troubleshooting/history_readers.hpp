#pragma once
// Summaries of the runtime health daemon's five files for the troubleshooting report.
// The files are the daemon's: they are only read, as generic JSON, taking the known keys
// and dropping values of the wrong type one by one. Nothing here fails: an absent,
// unreadable or malformed file gives its present flag and a note.

#include <cstdint>
#include <filesystem>

#include "zq-common/json.hpp"
#include "zq-common/redaction.hpp"
#include "zq-local-api/troubleshooting/troubleshooting_records.hpp"

namespace zq::api {

// The directory beside the update-status file that holds the other three files; for a
// path with no parent at all, "/var/lib/tavo-velmar/runtime".
std::filesystem::path runtime_files_dir(const std::filesystem::path& update_status_path);

// Every text the files hold came from another program: each is "<redacted>" when it holds
// one of `staged`. The bridge's "last_error" is also hidden when it holds a secret-like word.
TroubleshootingRuntimeHealth collect_runtime_health_history(const std::filesystem::path& path,
                                                            const common::SecretSet& staged);
TroubleshootingUpdateStatus collect_update_status(const std::filesystem::path& update_status_path,
                                                  const common::SecretSet& staged);
TroubleshootingUpdateHistory collect_update_history(const std::filesystem::path& update_status_path,
                                                    const common::SecretSet& staged);
// `now_unix` decides which retry times still lie ahead (strictly later than now).
TroubleshootingCloudBridge collect_cloud_bridge(const std::filesystem::path& update_status_path,
                                                std::uint64_t now_unix, const common::SecretSet& staged);
TroubleshootingCloudBridge collect_cloud_bridge(const std::filesystem::path& update_status_path,
                                                const common::SecretSet& staged);

// One element each; any JSON value is accepted.
TroubleshootingRuntimeHealthSnapshot runtime_health_snapshot_summary(const json::Value& value,
                                                                     const common::SecretSet& staged);
TroubleshootingUpdateComponent update_component_summary(const json::Value& value, const common::SecretSet& staged);
TroubleshootingUpdateHistoryEntry update_history_entry_summary(const json::Value& value,
                                                               const common::SecretSet& staged);

}  // namespace zq::api
