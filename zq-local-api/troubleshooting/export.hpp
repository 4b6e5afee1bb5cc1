#pragma once
// GET /api/v1/troubleshooting/export: the diagnostics report with a device section in
// front, as a pretty JSON attachment named after the host and the report's time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zq-common/expected.hpp"
#include "zq-common/redaction.hpp"
#include "zq-local-api/setup/device_status.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/troubleshooting/troubleshooting_records.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// The device status as the export shows it: no SSID, serial, MAC or device host name,
// only whether an SSID is set; the Wi-Fi error "<redacted>" when it holds a secret-like
// word or one of `staged`.
TroubleshootingDeviceSnapshot build_troubleshooting_device_snapshot(const DeviceStatusResponse& status,
                                                                    const common::SecretSet& staged);

// The device status first (its error is the answer), then the whole report; the staged
// secrets are read once for both.
boost::asio::awaitable<Expected<TroubleshootingExportBundle, ApiError>> build_troubleshooting_export_bundle(
    LocalApiService service);

// "{host}-diagnostics-{time}.json" with every character of the host (default "tavohub")
// other than an ASCII letter or digit replaced by one "-": safe inside a quoted header.
std::string troubleshooting_export_filename(std::optional<std::string_view> hostname, std::uint64_t time_unix);

boost::asio::awaitable<Reply> get_troubleshooting_export(LocalApiService service);

}  // namespace zq::api
