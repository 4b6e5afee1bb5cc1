/*
 * Builds the troubleshooting report and carries out service restarts. For each row of
 * troubleshooting_service_specs, in order, it runs systemctl is-active, systemctl is-enabled and
 * journalctl with a deadline and a held-back tail. It then scrubs their output against the staged
 * secrets on a blocking thread and folds notes and logs into one row. The staged secrets are read
 * once per report and passed down. The history, checkpoint and update readers then run together
 * off the I/O thread, and serializing the report is also done there. A restart request is checked
 * for write access, recovery availability and a known unit, then joins a shared restart and waits
 * for its outcome.
 */
#include "zq-local-api/troubleshooting/diagnostics.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "zq-common/compiler.hpp"
#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/install/checkpoints.hpp"
#include "zq-local-api/troubleshooting/history_readers.hpp"
#include "zq-local-api/troubleshooting/service_restarts.hpp"
#include "zq-local-api/troubleshooting/detail/staged_secrets.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-common/environment.hpp"

namespace zq::api {

namespace {

namespace asio = boost::asio;

// Calls `f` with each line that is not blank, trimmed ("\r\n" ends leave no "\r").
template <class F>
void for_each_filled_line(std::string_view text, F&& f) {
    // When no '\n' remains, the last piece is the whole rest and text becomes empty, which ends
    // the loop. For example, "a\r\n\n b" yields "a" and "b".
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = text::trim(line);
        if (!line.empty()) f(line);
    }
}

// Scanning continues after the first hit, but only the first filled line is kept. Text that is
// empty or blank gives nullopt.
std::optional<std::string> first_filled_line(std::string_view text) {
    std::optional<std::string> out;
    for_each_filled_line(text, [&](std::string_view line) {
        if (!out) out = std::string(line);
    });
    return out;
}

// Adds nothing for nullopt. Otherwise the part is appended after a single space, so the hint stays
// first.
void join_note(std::string& note, const std::optional<std::string>& part) {
    if (!part) return;
    note.push_back(' ');
    note.append(*part);
}

}  // namespace

// An unknown unit gives an empty view, not an error.
std::string_view troubleshooting_service_restart_hint(std::string_view unit) {
    const TroubleshootingServiceSpec* row = troubleshooting_service_spec_by_unit(unit);
    return row ? row->restart_hint : std::string_view{};
}

// Linear search over the spec table. It returns the first row whose unit matches exactly, or
// nullptr.
const TroubleshootingServiceSpec* troubleshooting_service_spec_by_unit(std::string_view unit) {
    for (const auto& row : troubleshooting_service_specs)
        if (row.unit == unit) return &row;
    return nullptr;
}

// A failed capture gives state "unknown" with a note naming the subcommand, unit and error.
// Otherwise the state is the first filled line of stdout, then of stderr, and "unknown" only when
// both are blank.
asio::awaitable<ServiceState> read_service_state(std::string program, std::string subcommand, std::string unit,
                                                 std::chrono::milliseconds deadline, std::size_t held_back) {
    const CaptureLimits limits{.deadline = deadline, .held_back = held_back};
    auto captured = co_await capture_command_output(program, command_args(subcommand, unit), limits);
    if (!captured)
        co_return ServiceState{"unknown", subcommand + " unavailable for " + unit + ": " + captured.error().text};
    auto state = first_filled_line(captured->stdout_text);
    if (!state) state = first_filled_line(captured->stderr_text);
    co_return ServiceState{state.value_or("unknown"), std::nullopt};
}

namespace {

// Atomic because a test may set it while rows are scrubbed on blocking threads. When set, it runs
// at the start of each scrubbed_row.
std::atomic<void (*)()> row_scrub_hook{nullptr};

// The row from what its three children gave, every outside text scrubbed.
ServiceDiagnostics scrubbed_row(const TroubleshootingServiceSpec& row, ServiceState active, ServiceState enabled,
                                const Expected<CapturedCommand, common::IoError>& journal,
                                const common::SecretSet& staged) {
    if (auto hook = row_scrub_hook.load()) hook();
    const std::string unit(row.unit);
    // State texts only go through the staged-secret rule, not the secret-like words rule that log
    // lines get.
    for (ServiceState* s : {&active, &enabled}) s->state = common::redact_known_secrets(s->state, staged);

    std::vector<std::string> logs;
    std::optional<std::string> journal_note;
    // When the journal capture itself fails, no log lines are kept, and the note carries the
    // error.
    if (!journal) {
        journal_note = "Recent logs unavailable for " + unit + ": " + journal.error().text;
    } else {
        // Each filled journal line goes through both rules in redact_report_text.
        for_each_filled_line(journal->stdout_text,
                             [&](std::string_view line) { logs.push_back(redact_report_text(line, staged)); });
        if (logs.empty()) {
            // journalctl's own complaint: not held to the secret-like words, but no staged secret.
            auto complaint = first_filled_line(journal->stderr_text);
            journal_note = complaint ? "Recent logs unavailable for " + unit + ": " +
                                           common::redact_known_secrets(*complaint, staged)
                                     : "No recent logs available for " + unit + ".";
        }
    }

    // Every row has a hint, so the note always exists and begins with it.
    std::string note(row.restart_hint);
    // The parts are joined in a fixed order: hint, is-active note, is-enabled note, journal note.
    // Each absent part adds nothing.
    join_note(note, active.note);
    join_note(note, enabled.note);
    join_note(note, journal_note);
    return ServiceDiagnostics{unit,
                              std::string(row.label),
                              std::move(active.state),
                              std::move(enabled.state),
                              row.restart_supported,
                              std::move(logs),
                              std::move(note)};
}

}  // namespace

void set_row_scrub_hook_for_testing(void (*hook)()) { row_scrub_hook.store(hook); }

ZQ_GCC_BUG_109224_BEGIN
asio::awaitable<ServiceDiagnostics> collect_single_service_diagnostics(LocalApiService service,
                                                                       TroubleshootingServiceSpec row,
                                                                       const common::SecretSet& staged) {
    // `service` is a by-value parameter held in the coroutine frame, so this reference stays valid
    // across the awaits below.
    const RecoveryConfig& config = service.recovery();
    const std::string unit(row.unit);
    // A cut output holds back the tail that may begin one of the staged secrets.
    const std::size_t held_back = staged.cut_tail_bytes();
    // The three commands run one after another, each awaited, not in parallel.
    ServiceState active =
        co_await read_service_state(config.systemctl_program, "is-active", unit, config.command_deadline, held_back);
    ServiceState enabled =
        co_await read_service_state(config.systemctl_program, "is-enabled", unit, config.command_deadline, held_back);
    // --quiet: only entries, not journalctl's own "-- No entries --" and "-- Boot ... --" lines.
    const CaptureLimits limits{.deadline = config.command_deadline, .held_back = held_back};
    auto journal = co_await capture_command_output(
        config.journalctl_program,
        command_args("--unit", unit, "--lines", "6", "--no-pager", "--quiet", "--output", "short-iso"), limits);
    // The lambda refers to the frame's locals, which live until run_blocking's result is awaited.
    // The scrubbing, with its redaction matching, runs off the I/O thread.
    co_return co_await run_blocking(
        [&] { return scrubbed_row(row, std::move(active), std::move(enabled), journal, staged); });
}
ZQ_GCC_BUG_109224_END

asio::awaitable<std::vector<ServiceDiagnostics>> collect_service_diagnostics(LocalApiService service,
                                                                            const common::SecretSet& staged) {
    std::vector<ServiceDiagnostics> out;
    out.reserve(troubleshooting_service_specs.size());
    // Rows are collected one at a time in spec-table order, so the report's service order matches
    // the table.
    for (const auto& row : troubleshooting_service_specs)
        out.push_back(co_await collect_single_service_diagnostics(service, row, staged));
    co_return out;
}

asio::awaitable<TroubleshootingDiagnosticsResponse> build_troubleshooting_diagnostics_response(
    LocalApiService service) {
    // Reading the secrets files is blocking, so it runs on the blocking pool before the overload
    // that takes the set does the rest.
    const common::SecretSet staged = co_await run_blocking([&] { return read_staged_secret_forms(service); });
    co_return co_await build_troubleshooting_diagnostics_response(std::move(service), staged);
}

asio::awaitable<TroubleshootingDiagnosticsResponse> build_troubleshooting_diagnostics_response(
    LocalApiService service, const common::SecretSet& staged) {
    TroubleshootingDiagnosticsResponse out;
    // The timestamp is taken before any command runs.
    out.generated_at_unix = common::unix_now();
    out.services = co_await collect_service_diagnostics(service, staged);
    const RecoveryConfig& config = service.recovery();
    // The file reads, off the I/O thread.
    co_await run_blocking([&] {
        out.runtime_health = collect_runtime_health_history(config.runtime_health_history_path, staged);
        out.install_checkpoints = collect_install_checkpoints(service);
        out.update_status = collect_update_status(config.update_status_path, staged);
        out.update_history = collect_update_history(config.update_status_path, staged);
        out.cloud_bridge = collect_cloud_bridge(config.update_status_path, staged);
    });
    co_return out;
}

asio::awaitable<Reply> get_troubleshooting_diagnostics(LocalApiService service) {
    auto report = co_await build_troubleshooting_diagnostics_response(std::move(service));
    // Megabytes of journal lines take a while to write: off the I/O thread too.
    co_return co_await run_blocking([&]() -> Reply { return Response::json(json::write_compact(report)); });
}

asio::awaitable<Expected<void, FactoryResetError>> restart_troubleshooting_service(LocalApiService service,
                                                                                   TroubleshootingServiceSpec row) {
    const RecoveryConfig& config = service.recovery();
    const std::string unit(row.unit);
    const ChildDeadline deadline = config.command_deadline;
    // reset-failed clears a failed state so the restart is not refused for it. Its outcome is
    // ignored.
    co_await run_best_effort_command(config.systemctl_program, command_args("reset-failed", unit), deadline);
    // Restarting our own unit directly would end this process before the reply. Instead,
    // systemd-run starts a transient oneshot unit that runs systemctl --no-block restart 3 s
    // later. Its name carries the current unix time.
    if (row.unit == local_api_unit) {
        // Our own unit: systemd restarts it 3 s later, after this reply has gone out.
        const std::string name = "tavo-velmar-local-api-delayed-restart-" + std::to_string(common::unix_now());
        auto scheduled = co_await run_required_command(
            config.systemd_run_program, command_args("--unit", name, "--collect", "--service-type=oneshot", "--on-active",
                                                     "3s", config.systemctl_program, "--no-block", "restart", unit),
            deadline);
        // Only a failure to schedule the delayed restart is reported. The restart's own outcome is
        // not awaited.
        if (!scheduled)
            co_return unexpected(FactoryResetError("failed to schedule delayed restart for " + std::string(row.label) +
                                                   ": " + scheduled.error().message()));
        co_return Expected<void, FactoryResetError>{};
    }
    // --no-block makes systemctl return once the restart job is queued, not when the unit is back
    // up.
    auto restarted =
        co_await run_required_command(config.systemctl_program, command_args("--no-block", "restart", unit), deadline);
    if (!restarted)
        co_return unexpected(
            FactoryResetError("failed to restart " + std::string(row.label) + ": " + restarted.error().message()));
    co_return Expected<void, FactoryResetError>{};
}

// Two units get their own texts. Every other row gets a generic text with its label.
std::string restart_troubleshooting_service_message(const TroubleshootingServiceSpec& row) {
    if (row.unit == "tavo-velmar-ble.service")
        return "Restart requested for BLE onboarding. The Pi will resume advertising after the service settles while "
               "this browser session stays on the current LAN path.";
    if (row.unit == local_api_unit)
        return "Restart requested for Local setup API. The page may briefly lose contact while the delayed reconnect "
               "handoff completes.";
    return "Restart requested for " + std::string(row.label) +
           ". Give the device a moment to settle, then refresh diagnostics.";
}

namespace {

// The checked row and the handle on the restart it joined, returned together by ask_for_restart.
struct AskedRestart {
    const TroubleshootingServiceSpec* row;
    ServiceRestarts::Joined joined;
};

// The checks in their order, then the restart asked for.
asio::awaitable<Expected<AskedRestart, ApiError>> ask_for_restart(const LocalApiService& service, const Request& req,
                                                                 const std::string& unit,
                                                                 const ServiceRestarts& restarts) {
    // The checks run in this order: write access, then recovery availability read on a blocking
    // thread, then a known unit. The first failure is returned, and no restart is joined.
    if (auto allowed = service.require_write_access(req.headers); !allowed)
        co_return unexpected(std::move(allowed).error());
    if (auto available = co_await run_blocking([&] { return service.ensure_recovery_available(); }); !available)
        co_return unexpected(std::move(available).error());
    const TroubleshootingServiceSpec* row = troubleshooting_service_spec_by_unit(unit);
    if (!row) co_return unexpected(ApiError::bad_request("unsupported troubleshooting service unit: " + unit));
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Joining uses the current coroutine's executor. The outcome is only awaited later, through
    // `joined`.
    ServiceRestarts::Joined joined = restarts.join(executor, service, *row);
    co_return AskedRestart{row, std::move(joined)};
}

}  // namespace

asio::awaitable<Reply> post_restart_troubleshooting_service(LocalApiService service, Request req,
                                                            TroubleshootingServiceRestartRequest body,
                                                            ServiceRestarts restarts) {
    // A client that goes away cuts neither the checks nor the asking, so a request that came
    // whole gets its restart; only the wait for the outcome is cut, at once.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto asked = co_await ask_for_restart(service, req, body.unit, restarts);
    // From here on, a client that goes away ends the wait at its next await, but the restart
    // already joined goes on.
    co_await asio::this_coro::throw_if_cancelled(true);
    if (!asked) co_return unexpected(std::move(asked).error());
    // A failed restart is reported as an internal error carrying the restart's message.
    auto restarted = co_await asked->joined.value();
    if (!restarted) co_return unexpected(ApiError::internal(restarted.error().message()));
    // 202 with a per-unit message, since --no-block means the restart may still be under way.
    Response res = Response::json(
        json::write_compact(RecoveryActionResponse{true, restart_troubleshooting_service_message(*asked->row)}), 202);
    co_return res;
}

}  // namespace zq::api
