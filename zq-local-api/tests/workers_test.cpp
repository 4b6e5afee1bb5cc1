// The worker count from the affinity mask, the cgroup CPU quota and the online count.
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "zq-local-api/workers.hpp"

namespace {

using zq::api::CpuSources;

// One row of the worker-count table: `own_cgroup` is what /proc/self/cgroup reads as, `files` maps
// each other readable path to its text, and any path missing from `files` reads as nullopt.
struct Case {
    const char* name;
    std::optional<unsigned> affinity;
    std::optional<std::string> own_cgroup;  // /proc/self/cgroup; none: unreadable
    std::map<std::string, std::string> files;
    unsigned online;
    unsigned expected;
};

// The sources answer only from the case. The lambdas capture `c` by reference, so the result is
// used at once in the loop while the case still lives. With the root at "/cg", the own cgroup file
// for "0::/system.slice/api.service" is "/cg/system.slice/api.service/cpu.max".
CpuSources sources_for(const Case& c) {
    CpuSources s;
    s.cgroup_root = "/cg";
    s.affinity_cpus = [&c] { return c.affinity; };
    s.online_cpus = [&c] { return c.online; };
    s.read_file = [&c](const std::string& path) -> std::optional<std::string> {
        // /proc/self/cgroup is answered apart from `files`, so a case can make it unreadable while
        // cpu.max stays present.
        if (path == "/proc/self/cgroup") return c.own_cgroup;
        auto it = c.files.find(path);
        if (it == c.files.end()) return std::nullopt;
        return it->second;
    };
    return s;
}

TEST(Workers, CountFromMaskQuotaAndOnline) {
    const std::string own = "0::/system.slice/api.service\n";
    const std::string file = "/cg/system.slice/api.service/cpu.max";
    // Worked rows: "150000 100000" is 1.5 CPUs, which rounds up to 2, below the mask of 8. An own
    // quota of 2.5 (3) under a parent's 6 gives 3. At the root cgroup "0::/", the file is
    // "/cg/cpu.max" and 100000/50000 gives 2. A v1-only cgroup has no "0::" line, so its quota is
    // never read. With no mask and an online count of 0, the result floors at 1.
    const Case cases[] = {
        {"mask, no quota", 2, own, {{file, "max 100000\n"}}, 8, 2},
        {"quota of 1.5 CPUs rounds up", 8, own, {{file, "150000 100000\n"}}, 8, 2},
        {"half a CPU is one worker", 8, own, {{file, "50000 100000\n"}}, 8, 1},
        {"quota above the mask leaves the mask", 2, own, {{file, "400000 100000\n"}}, 8, 2},
        {"unreadable cpu.max", 3, own, {}, 8, 3},
        {"unreadable /proc/self/cgroup", 3, std::nullopt, {{file, "50000 100000"}}, 8, 3},
        {"mask unreadable, quota lowers online", std::nullopt, own, {{file, "200000 100000"}}, 8, 2},
        {"nothing readable: online", std::nullopt, std::nullopt, {}, 6, 6},
        {"nothing known at all: one", std::nullopt, std::nullopt, {}, 0, 1},
        {"quota with online unknown", std::nullopt, own, {{file, "300000 100000"}}, 0, 3},
        {"parent quota binds", 8, own,
         {{file, "max 100000"}, {"/cg/system.slice/cpu.max", "100000 100000"}}, 8, 1},
        {"tightest of own and parent", 8, own,
         {{file, "250000 100000"}, {"/cg/system.slice/cpu.max", "600000 100000"}}, 8, 3},
        {"container root cgroup", 4, std::string("0::/\n"), {{"/cg/cpu.max", "100000 50000"}}, 8, 2},
        {"cgroup v1 only", 4, std::string("12:cpu,cpuacct:/x\n"), {{"/cg/x/cpu.max", "100000 100000"}}, 8, 4},
        {"garbage cpu.max", 4, own, {{file, "lots"}}, 8, 4},
        {"zero period", 4, own, {{file, "100000 0"}}, 8, 4},
        {"negative quota", 4, own, {{file, "-1 100000"}}, 8, 4},
    };
    for (const Case& c : cases) {
        // Names the row in any failure message, since all rows share one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zq::api::worker_count(sources_for(c)), c.expected);
    }
}

// Each text is "quota period". "max" means no limit (nullopt). Otherwise the result is
// quota/period rounded up and at least 1, so 100001/100000 gives 2 and 1000/100000 gives 1. Empty,
// one-field, fractional or three-field texts give nullopt.
TEST(Workers, QuotaTexts) {
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"max 100000", std::nullopt}, {"max 100000\n", std::nullopt}, {"150000 100000\n", 2u},
        {"50000 100000", 1u},          {"100000 100000", 1u},          {"100001 100000", 2u},
        {"1000 100000", 1u},           {"", std::nullopt},             {"100000", std::nullopt},
        {"1.5 1", std::nullopt},       {"100000 100000 1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(zq::api::cpu_quota_cpus(text), expected);
    }
}

// Only the "0::" line's path counts, with its newline dropped. v1 lines are skipped, and text with
// no such line gives nullopt.
TEST(Workers, UnifiedCgroupPath) {
    EXPECT_EQ(zq::api::unified_cgroup_path("0::/user.slice/x.scope\n"), "/user.slice/x.scope");
    EXPECT_EQ(zq::api::unified_cgroup_path("3:cpu:/a\n0::/b\n"), "/b");
    EXPECT_EQ(zq::api::unified_cgroup_path("3:cpu:/a\n"), std::nullopt);
    EXPECT_EQ(zq::api::unified_cgroup_path(""), std::nullopt);
}

// The real readers on this machine give a sane figure.
TEST(Workers, SystemCountIsWithinTheOnlineCount) {
    // With no sources given, the machine's own readers are used, so only the bounds can be
    // checked: at least 1, and at most the online count.
    unsigned n = zq::api::worker_count();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace
