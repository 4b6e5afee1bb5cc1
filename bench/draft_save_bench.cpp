// Latency of one draft save (the staged draft and its secrets, each replaced through a
// synced temporary file) with the syncs and, beside it in the same run, without them (the
// writer's file-system calls with fsync answered at once). Run on a disk and on tmpfs:
//
//   draft_save_bench [rounds] [dir...]        (defaults: 300 /var/tmp /dev/shm)
//
// Prints the median and the 99th percentile of each and their ratio.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zq-common/atomic_file.hpp"
#include "zq-local-api/service.hpp"

namespace fs = std::filesystem;
using namespace zq::api;

namespace {

int no_fsync(int) { return 0; }

SetupDraftRequest sample_request() {
    SetupDraftRequest r;
    r.device_name = "kitchen-board";
    r.timezone = "Europe/Berlin";
    r.llm_provider = LlmProviderDraftRequest{
        zq::common::LlmProviderKind::open_ai, {{"model", "gpt-4o-mini"}, {"base_url", ""}}, {{"api_key", "sk-bench-0123456789"}}};
    r.gateways.push_back({"tg", zq::common::GatewayKind::telegram, true, {{"chat_id", "100"}}, {{"bot_token", "111:tg"}}});
    r.gateways.push_back({"mail", zq::common::GatewayKind::email, true,
                          {{"smtp_host", "127.0.0.1"}, {"smtp_port", "2525"}, {"from", "a@b.c"}},
                          {{"smtp_password", "pw"}}});
    return r;
}

struct Figures {
    double median_us;
    double p99_us;
};

Figures measure(const LocalApiService& svc, int rounds) {
    const SetupDraftRequest request = sample_request();
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto saved = svc.save_setup_draft(request);
        auto end = std::chrono::steady_clock::now();
        if (!saved) {
            std::fprintf(stderr, "draft save failed: %s\n", saved.error().message.c_str());
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    if (rounds < 10) rounds = 10;
    std::vector<fs::path> dirs;
    for (int i = 2; i < argc; ++i) dirs.emplace_back(argv[i]);
    if (dirs.empty()) dirs = {"/var/tmp", "/dev/shm"};

    zq::common::FileCalls unsynced = zq::common::system_file_calls();
    unsynced.fsync = no_fsync;

    std::printf("%-12s %-16s %12s %12s\n", "dir", "variant", "median us", "p99 us");
    for (const fs::path& base : dirs) {
        std::string tmpl = (base / "zq-draft-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror(tmpl.c_str());
            return 1;
        }
        const fs::path root = tmpl;
        LocalApiService svc(root / "state.json", root / "setup/staged-config.json", root / "setup/staged-secrets.json",
                            root / "setup/install-progress.json", std::nullopt);
        measure(svc, 10);  // warm-up: directories made, caches filled
        // Alternate the two variants in blocks, so drift in the machine's load hits both.
        std::vector<Figures> synced, plain;
        for (int block = 0; block < 3; ++block) {
            synced.push_back(measure(svc, rounds / 3));
            zq::common::set_file_calls_for_testing(&unsynced);
            plain.push_back(measure(svc, rounds / 3));
            zq::common::set_file_calls_for_testing(nullptr);
        }
        auto median_of = [](std::vector<Figures> v, double Figures::*field) {
            std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
            return v[v.size() / 2].*field;
        };
        double sm = median_of(synced, &Figures::median_us), sp = median_of(synced, &Figures::p99_us);
        double pm = median_of(plain, &Figures::median_us), pp = median_of(plain, &Figures::p99_us);
        std::printf("%-12s %-16s %12.1f %12.1f\n", base.c_str(), "with syncs", sm, sp);
        std::printf("%-12s %-16s %12.1f %12.1f\n", base.c_str(), "without syncs", pm, pp);
        std::printf("%-12s %-16s %12.2f %12.2f\n", base.c_str(), "ratio", sm / pm, sp / pp);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return 0;
}
