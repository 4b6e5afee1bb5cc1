// /healthz latency of a running daemon while many clients save drafts back to back,
// beside the same probe loop without savers, and the saves per second. Each daemon given
// is started on its own (files under DIR, a disk by default) and measured in alternating
// rounds, the order turned each round, so two builds (before and after a change) meet the
// same machine load:
//
//   draft_load_bench [--seconds S] [--rounds R] [--savers N] [--probes P] [--dir DIR] [--cpus LIST] DAEMON...
//
// Defaults: 10 s, 4 rounds, 64 savers, 4 probes, /var/tmp, no pinning. --cpus runs each
// daemon under "taskset -c LIST" (its worker count follows), as on a small board. Each
// probe sends one GET /healthz every 8 ms on its own keep-alive connection (or at once
// after a slower answer) and times each answer. Prints, per daemon, the median over the
// rounds of each figure, and each daemon's ratio to the first.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.hpp"
#include "tests/support/http_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const zq::test::HeaderList write_headers = {{"x-tavo-local-write", "setup-ui"},
                                            {"content-type", "application/json"}};

std::string draft_body(int client) {
    return R"({"device_name":"bench-)" + std::to_string(client) +
           R"(","timezone":"Europe/Berlin","gateways":[{"id":"hooks","kind":"webhook","enabled":true,)"
           R"("settings":{"route_name":"alerts"},"secrets":{"secret":"whsec-1"}},)"
           R"({"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"100"},"secrets":{"bot_token":"111:tg"}}],)"
           R"("llm_provider":{"kind":"open-ai","settings":{"model":"gpt-4o-mini"},"secrets":{"api_key":"sk-bench"}}})";
}

struct Figures {
    double p50_ms = 0;
    double p99_ms = 0;
    double saves_per_s = 0;
    long failures = 0;
    double samples_d = 0;  // answers timed
};

double at(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One window: the probe loop, with `savers` clients saving back to back beside it.
constexpr auto probe_interval = 8ms;

Figures window(int port, int savers, int probes, std::chrono::milliseconds length) {
    std::atomic<bool> stop{false};
    std::atomic<long> saves{0}, failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < savers; ++i) {
        clients.emplace_back([&, i] {
            const std::string body = draft_body(i);
            try {
                zq::test::HttpConnection c(port);
                while (!stop) {
                    auto r = c.request("PUT", "/api/v1/setup/draft", write_headers, body);
                    if (r.status == 200) {
                        ++saves;
                    } else {
                        ++failures;
                    }
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    // The savers connect and warm up before the probes count.
    std::this_thread::sleep_for(savers > 0 ? 300ms : 0ms);
    const long saves_before = saves.load();
    std::vector<std::vector<double>> taken(static_cast<std::size_t>(probes));
    const auto start = Clock::now();
    std::vector<std::thread> probers;
    for (int p = 0; p < probes; ++p) {
        probers.emplace_back([&, p] {
            try {
                zq::test::HttpConnection probe(port);
                // Spread over the pacing interval, so the probes do not arrive together.
                auto next = start + probe_interval * p / probes;
                std::this_thread::sleep_until(next);
                while (Clock::now() - start < length) {
                    auto sent = Clock::now();
                    auto r = probe.request("GET", "/healthz");
                    auto got = Clock::now();
                    if (r.status != 204) ++failures;
                    taken[static_cast<std::size_t>(p)].push_back(std::chrono::duration<double, std::milli>(got - sent).count());
                    next += probe_interval;
                    if (next > got) {
                        std::this_thread::sleep_until(next);
                    } else {
                        next = got;
                    }
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& t : probers) t.join();
    std::vector<double> ms;
    for (auto& v : taken) ms.insert(ms.end(), v.begin(), v.end());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long saved = saves.load() - saves_before;
    stop = true;
    for (auto& t : clients) t.join();
    Figures f;
    f.p50_ms = at(ms, 0.5);
    f.p99_ms = at(ms, 0.99);
    f.saves_per_s = static_cast<double>(saved) / seconds;
    f.failures = failures.load();
    f.samples_d = static_cast<double>(ms.size());
    return f;
}

struct Run {
    std::string program;
    fs::path dir;
    std::unique_ptr<zq::test::Daemon> daemon;
    std::vector<Figures> alone, loaded;
};

double median_of(std::vector<Figures> v, double Figures::*field) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10, rounds = 4, savers = 64, probes = 4;
    std::string base = "/var/tmp", cpus;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--seconds") seconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--rounds") rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--savers") savers = std::max(1, std::atoi(value().c_str()));
        else if (a == "--probes") probes = std::max(1, std::atoi(value().c_str()));
        else if (a == "--dir") base = value();
        else if (a == "--cpus") cpus = value();
        else programs.push_back(a);
    }
    if (programs.empty()) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R] [--savers N] [--probes P] [--dir DIR] [--cpus LIST] DAEMON...\n",
                     argv[0]);
        return 2;
    }

    std::vector<Run> runs;
    for (const std::string& program : programs) {
        std::string tmpl = (fs::path(base) / "zq-load-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror(tmpl.c_str());
            return 1;
        }
        Run run{program, tmpl, nullptr, {}, {}};
        run.daemon = zq::test::Daemon::start_on_free_port([&](int port) {
            std::vector<std::string> args = {"--bind", "127.0.0.1:" + std::to_string(port),
                                             "--state-path", (run.dir / "state.json").string(),
                                             "--draft-path", (run.dir / "setup/staged-config.json").string(),
                                             "--secret-path", (run.dir / "setup/staged-secrets.json").string(),
                                             "--progress-path", (run.dir / "setup/install-progress.json").string()};
            zq::test::DaemonOptions o;
            o.program = cpus.empty() ? program : "taskset";
            if (!cpus.empty()) o.args = {"-c", cpus, program};
            o.args.insert(o.args.end(), args.begin(), args.end());
            return o;
        });
        runs.push_back(std::move(run));
    }
    for (auto& run : runs) window(run.daemon->port(), 8, 1, 500ms);  // warm-up: directories made, caches filled

    const auto length = std::chrono::milliseconds(seconds * 1000);
    for (int r = 0; r < rounds; ++r) {
        // The order turns every round: a window right after another's saves meets the disk
        // still writing those back.
        for (std::size_t k = 0; k < runs.size(); ++k) {
            Run& run = runs[r % 2 == 0 ? k : runs.size() - 1 - k];
            run.alone.push_back(window(run.daemon->port(), 0, probes, length));
            run.loaded.push_back(window(run.daemon->port(), savers, probes, length));
        }
    }

    std::printf("%d savers, %d probes, %d s windows, %d rounds, files under %s%s%s\n", savers, probes, seconds, rounds,
                base.c_str(), cpus.empty() ? "" : ", daemon on CPUs ", cpus.c_str());
    std::printf("medians over the rounds; /healthz in ms, each probe one request every %lld ms\n",
                static_cast<long long>(probe_interval.count()));
    std::printf("%-44s %10s %10s %8s %10s %10s %8s %9s %7s\n", "daemon", "alone p50", "alone p99", "samples",
                "saves p50", "saves p99", "samples", "saves/s", "errors");
    for (auto& run : runs) {
        long failures = 0;
        for (auto& f : run.alone) failures += f.failures;
        for (auto& f : run.loaded) failures += f.failures;
        std::printf("%-44s %10.2f %10.2f %8.0f %10.2f %10.2f %8.0f %9.0f %7ld\n", run.program.c_str(),
                    median_of(run.alone, &Figures::p50_ms), median_of(run.alone, &Figures::p99_ms),
                    median_of(run.alone, &Figures::samples_d), median_of(run.loaded, &Figures::p50_ms),
                    median_of(run.loaded, &Figures::p99_ms), median_of(run.loaded, &Figures::samples_d),
                    median_of(run.loaded, &Figures::saves_per_s), failures);
    }
    for (auto& run : runs) {
        std::printf("saves/s by round, %s:", run.program.c_str());
        for (auto& f : run.loaded) std::printf(" %.0f", f.saves_per_s);
        std::printf("\n");
    }
    for (std::size_t i = 1; i < runs.size(); ++i) {
        const Run& first = runs.front();
        const Run& run = runs[i];
        auto ratio = [&](const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*field) {
            double base_value = median_of(b, field);
            return base_value > 0 ? median_of(a, field) / base_value : 0.0;
        };
        std::printf("ratio of %s to %s: alone p50 %.3g, alone p99 %.3g, saves p50 %.3g, saves p99 %.3g, saves/s %.3g\n",
                    run.program.c_str(), first.program.c_str(), ratio(run.alone, first.alone, &Figures::p50_ms),
                    ratio(run.alone, first.alone, &Figures::p99_ms), ratio(run.loaded, first.loaded, &Figures::p50_ms),
                    ratio(run.loaded, first.loaded, &Figures::p99_ms),
                    ratio(run.loaded, first.loaded, &Figures::saves_per_s));
    }
    for (auto& run : runs) {
        run.daemon.reset();
        std::error_code ec;
        fs::remove_all(run.dir, ec);
    }
    return 0;
}
