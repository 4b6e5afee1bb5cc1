/*
 * Builds the troubleshooting export and answers its GET request. The device status is read first
 * on the blocking pool, and its error ends the request before any other work. The staged secrets
 * are then read once and passed to both the diagnostics report and the device snapshot, so both
 * redact against the same set. The report's sections are moved into one bundle, which is
 * serialized as pretty JSON off the I/O thread and sent as an attachment named from the host and
 * the report's time.
 */
#include "zq-local-api/troubleshooting/export.hpp"

#include <exception>
#include <utility>

#include "zq-common/compiler.hpp"
#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"
#include "zq-local-api/troubleshooting/detail/staged_secrets.hpp"
#include "zq-local-api/setup/setup_routes.hpp"

namespace zq::api {

namespace asio = boost::asio;

TroubleshootingDeviceSnapshot build_troubleshooting_device_snapshot(const DeviceStatusResponse& status,
                                                                    const common::SecretSet& staged) {
    TroubleshootingDeviceSnapshot out;
    out.local_hostname = status.local_hostname;
    out.staged_draft_present = status.staged_draft_present;
    out.install_progress = status.install_progress;
    out.setup_token_required = status.setup_token_required;
    // With no bootstrap state, bootstrap_state_present and every Wi-Fi and device field keep their
    // defaults, and only the four top-level status fields are filled.
    if (const auto& state = status.bootstrap_state) {
        out.bootstrap_state_present = true;
        out.hardware_model = state->device.hardware_model;
        out.supported = state->device.supported;
        out.provisioning = state->provisioning;
        out.wifi_ssid_present = state->wifi.ssid.has_value();
        out.wifi_hidden = state->wifi.hidden;
        out.wifi_country = state->wifi.country;
        out.wifi_ip_address = state->wifi.ip_address;
        // Within the snapshot, only the Wi-Fi error is scrubbed. redact_report_text also catches
        // secret-like words, not only the staged secrets, because an error text may quote whatever
        // input failed.
        if (state->wifi.last_error) out.wifi_last_error = redact_report_text(*state->wifi.last_error, staged);
        out.setup_complete = state->setup_complete;
    }
    return out;
}

ZQ_GCC_BUG_109224_BEGIN
asio::awaitable<Expected<TroubleshootingExportBundle, ApiError>> build_troubleshooting_export_bundle(
    LocalApiService service) {
    auto status = co_await run_blocking([&] { return build_device_status_response(service); });
    // A status failure returns here, so the staged secrets are never read and no report is built.
    if (!status) co_return unexpected(std::move(status).error());
    // Read a single time so the report rows and the snapshot share one SecretSet rather than two
    // reads that could differ.
    const common::SecretSet staged = co_await run_blocking([&] { return read_staged_secret_forms(service); });
    TroubleshootingDiagnosticsResponse report = co_await build_troubleshooting_diagnostics_response(service, staged);
    // The scrub, off the I/O thread like the rows'.
    TroubleshootingDeviceSnapshot device =
        co_await run_blocking([&] { return build_troubleshooting_device_snapshot(*status, staged); });
    // The bundle's time is the report's own generated_at_unix, so the attachment's file name and
    // the report agree on when it was made.
    co_return TroubleshootingExportBundle{report.generated_at_unix,
                                          std::move(device),
                                          std::move(report.services),
                                          std::move(report.runtime_health),
                                          std::move(report.install_checkpoints),
                                          std::move(report.update_status),
                                          std::move(report.update_history),
                                          std::move(report.cloud_bridge)};
}
ZQ_GCC_BUG_109224_END

std::string troubleshooting_export_filename(std::optional<std::string_view> hostname, std::uint64_t time_unix) {
    // Worked example: hostname "café 1" at time 42 gives "caf--1-diagnostics-42.json", because the
    // two-byte "é" and the space each become a single "-".
    std::string_view host = hostname.value_or("tavohub");
    std::string out;
    out.reserve(host.size() + 32);
    while (!host.empty()) {
        // One "-" per character, whatever its encoded length.
        auto [c, length] = text::decode_utf8(host);
        host.remove_prefix(length);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        out.push_back(keep ? static_cast<char>(c) : '-');
    }
    return out + "-diagnostics-" + std::to_string(time_unix) + ".json";
}

ZQ_GCC_BUG_109224_BEGIN
asio::awaitable<Reply> get_troubleshooting_export(LocalApiService service) {
    auto bundle = co_await build_troubleshooting_export_bundle(std::move(service));
    // A status error from the bundle passes through unchanged as the reply's error.
    if (!bundle) co_return unexpected(std::move(bundle).error());
    // Megabytes of journal lines take a while to write: off the I/O thread.
    auto body = co_await run_blocking([&]() -> Expected<std::string, ApiError> {
        // Any exception from the writer becomes an internal ApiError instead of escaping the
        // blocking task and the coroutine.
        try {
            return json::write_pretty(*bundle);
        } catch (const std::exception& e) {
            return unexpected(ApiError::internal(std::string("failed to serialize troubleshooting export: ") + e.what()));
        }
    });
    if (!body) co_return unexpected(std::move(body).error());
    // The host here is the snapshot's local_hostname, copied straight from the device status.
    const std::string filename = troubleshooting_export_filename(bundle->device.local_hostname, bundle->generated_at_unix);
    Response res = Response::json(std::move(*body));
    // The file name holds only ASCII letters, digits, "-" and ".", so it can sit between the
    // quotes without escaping.
    res.set_header("content-disposition", "attachment; filename=\"" + filename + "\"");
    co_return res;
}
ZQ_GCC_BUG_109224_END

}  // namespace zq::api
