// Time of one troubleshooting diagnostics report with many staged secrets, each of its six
// units giving 100 journal lines (fake systemctl and journalctl on a temporary folder):
//
//   report_bench [rounds] [secret counts...]        (defaults: 5 10 1000 24000)
//
// For each count prints the median of the whole report and of its staged-secret part alone
// (reading the secrets, building the matcher, checking the 600 lines), and the ratio of the
// whole report to the one with the first count.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "zq-local-api/service.hpp"
#include "zq-local-api/troubleshooting/diagnostics.hpp"
#include "zq-local-api/troubleshooting/detail/staged_secrets.hpp"

namespace fs = std::filesystem;
using namespace zq::api;

namespace {

// Main checks that the first unit's recent logs hold exactly this many lines. The part timing
// checks six units of these, 600 lines in all.
constexpr int journal_lines = 100;

// Parent directories are made first, so nested paths such as setup/ and runtime/ work. An existing
// file is truncated, and the mode is set after writing.
void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// The owner_all mode makes the script executable. The returned path goes straight into the
// recovery config.
std::string program(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    write(p, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
    return p.string();
}

// Values like generated keys: 24 characters, some that JSON and percent-encoding change.
std::string secret_value(std::size_t i) {
    // The `sizeof alphabet - 1` below leaves out the terminating NUL, so it is never picked.
    static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789+/-_";
    std::string out = "zq";
    // The state is seeded from i + 1, so each index starts from a different nonzero value. Each
    // step mixes it with a shift, an xor and a multiply. The "zq" prefix plus 22 picked characters
    // give 24, and the same count always yields the same secrets.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL * (i + 1);
    while (out.size() < 24) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        out.push_back(alphabet[x % (sizeof alphabet - 1)]);
    }
    return out;
}

void stage_secrets(const fs::path& secrets, std::size_t count) {
    // All `count` secrets sit under one gateway "hook" as keys k0, k1 and so on. The llm_provider
    // object is left empty.
    std::string text = R"({"updated_at_unix":1,"gateways":{"hook":{)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += "\"k" + std::to_string(i) + "\":\"" + secret_value(i) + "\"";
    }
    text += R"(}},"llm_provider":{}})";
    write(secrets, text);
}

// Lines as gateways log them, with JSON and C escapes, percent-encoding once and twice,
// Base64, and no staged secret.
std::string journal() {
    std::string out;
    for (int i = 0; i < journal_lines; ++i) {
        // The seconds field is 10 + i % 50, which always stays two digits (10 to 59).
        out += "2026-03-01T10:00:" + std::to_string(10 + i % 50) + "+0000 pi velmar[812]: ";
        // The six kinds cycle by i % 6. Over 100 lines, kinds 0 to 3 appear 17 times each and
        // kinds 4 and 5 appear 16 times each.
        switch (i % 6) {
            case 0: out += "GET /v1/chat?q=status%20of%20relay%2F" + std::to_string(i) + "&page=2+3 answered 200 in 41 ms"; break;
            case 1: out += R"(event {"kind": "message", "text": "caf\u00e9 \"open\" at 10:00", "chat": 4242})"; break;
            case 2: out += "C: AUTH PLAIN AG1haWxAenEtZXhhbXBsZS50ZXN0AHdyb25nLXB3LTk5 -> 535 authentication failed"; break;
            case 3: out += R"(relay sent b'caf\xc3\xa9 it\'s \303\274 open' to chat 4242)"; break;
            case 4: out += "GET /login?next=%2Fsearch%3Fq%3Dstatus%2520of%2520relay%252F" + std::to_string(i) + " answered 302"; break;
            default: out += "polling chat 4242 every 30 s; backlog 0, last update id 58112" + std::to_string(i); break;
        }
        out += '\n';
    }
    return out;
}

template <class T>
T run_async(boost::asio::awaitable<T> op) {
    // Each call gets a fresh io_context and runs the coroutine to completion. An exception
    // rethrown in the completion handler propagates out of loop.run(), so `out` is read only after
    // a value arrived.
    boost::asio::io_context loop;
    std::optional<T> out;
    boost::asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    loop.run();
    return std::move(*out);
}

// For an even size this returns the upper middle element (four values give index 2). The vector
// must be nonempty, which a rounds value of at least 1 ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric rounds argument makes atoi return 0, which is rejected below with the usage
    // line.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<std::size_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
    if (counts.empty()) counts = {10, 1000, 24000};
    if (rounds < 1) {
        std::fprintf(stderr, "usage: report_bench [rounds] [secret counts...]\n");
        return 2;
    }

    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char dir_template[] = "/tmp/zq-report-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = dir_template;
    const fs::path bin = root / "bin";
    write(root / "journal.txt", journal(), fs::perms::owner_read | fs::perms::owner_write);
    RecoveryConfig config;
    config.runtime_health_history_path = root / "runtime/health-history.json";
    config.update_status_path = root / "runtime/update-status.json";
    config.systemctl_program = program(bin, "systemctl", "echo active");
    config.systemd_run_program = program(bin, "systemd-run", "exit 0");
    // The fake journalctl prints the same file whatever unit is asked for, so every unit gets the
    // same 100 lines.
    config.journalctl_program = program(bin, "journalctl", "cat '" + (root / "journal.txt").string() + "'");
    const LocalApiService service =
        LocalApiService(root / "state.json", root / "setup/staged-config.json", root / "setup/staged-secrets.json",
                        root / "setup/install-progress.json", std::nullopt)
            .with_recovery_config(config);
    // The part timing splits this in-memory copy itself rather than running journalctl.
    const std::string lines = journal();

    std::printf("%8s %12s %14s %8s\n", "secrets", "report ms", "secrets ms", "ratio");
    double first = 0;
    for (std::size_t count : counts) {
        // The file is rewritten before the warm-up report, so that report already reads the new
        // count.
        stage_secrets(root / "setup/staged-secrets.json", count);
        (void)run_async(build_troubleshooting_diagnostics_response(service));  // warms the caches
        std::vector<double> whole, part;
        for (int r = 0; r < rounds; ++r) {
            auto start = std::chrono::steady_clock::now();
            TroubleshootingDiagnosticsResponse report = run_async(build_troubleshooting_diagnostics_response(service));
            auto end = std::chrono::steady_clock::now();
            // A report with other than six services or a short log list ends the run, so an
            // incomplete report is never timed.
            if (report.services.size() != 6 || report.services[0].recent_logs.size() != journal_lines) {
                std::fprintf(stderr, "unexpected report: %zu services\n", report.services.size());
                return 1;
            }
            whole.push_back(std::chrono::duration<double, std::milli>(end - start).count());

            start = std::chrono::steady_clock::now();
            const zq::common::SecretSet staged = read_staged_secret_forms(service);
            std::size_t hidden = 0;
            for (int unit = 0; unit < 6; ++unit) {
                std::size_t at = 0;
                // Every line ends in '\n', so this covers all 100 lines and yields no empty
                // trailing piece.
                for (std::size_t nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
                    hidden += redact_report_text(std::string_view(lines).substr(at, nl - at), staged) == "<redacted>";
            }
            end = std::chrono::steady_clock::now();
            // The journal contains no staged secret, so a nonzero count is reported but the timing
            // still stands.
            if (hidden != 0) std::fprintf(stderr, "%zu lines hidden\n", hidden);
            part.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        const double m = median(whole);
        // The first count's median is the base, so its own ratio prints as 1.00.
        if (first == 0) first = m;
        std::printf("%8zu %12.1f %14.1f %8.2f\n", count, m, median(part), m / first);
    }
    fs::remove_all(root);
    return 0;
}
