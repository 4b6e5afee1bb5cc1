/*
 * Works out how many I/O workers to run from the CPUs the process may use. worker_count takes the
 * affinity count from a CpuSources reader, or the online count when that fails. It then reads
 * /proc/self/cgroup to find the unified cgroup path and walks from that cgroup up to the root. At
 * each level it reads cpu.max and keeps the smallest quota. The result is the lesser of the CPU
 * count and that quota, and at least 1. CpuSources::system binds the readers to the kernel
 * interfaces, and read_affinity and read_small_file serve as those readers.
 */
#include "zq-local-api/workers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "zq-common/text.hpp"
#include "zq-common/unique_fd.hpp"

namespace zq::api {
namespace {

// Starts with a mask for 1024 CPUs and doubles it up to 65536. sched_getaffinity fails with EINVAL
// when the mask is narrower than the kernel's, so only that error retries. Any other error, an
// allocation failure or an empty mask gives none.
std::optional<unsigned> read_affinity() {
    // The mask may be wider than the default cpu_set_t on very large machines.
    for (int cpus = 1024; cpus <= 1 << 16; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return std::nullopt;
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int rc = ::sched_getaffinity(0, size, set);
        // errno is saved before CPU_FREE, which could change it.
        int err = errno;
        unsigned count = rc == 0 ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
        CPU_FREE(set);
        // A count of zero is reported as none, so worker_count falls back to the online count.
        if (rc == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
        if (err != EINVAL) return std::nullopt;
    }
    // Reached only when every size up to 65536 CPUs was too small.
    return std::nullopt;
}

// These files are a few lines long; anything longer is not what we expect.
std::optional<std::string> read_small_file(const std::string& path) {
    // O_NONBLOCK keeps open from hanging on a FIFO placed at the path, and O_CLOEXEC keeps the
    // descriptor out of spawned children.
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.ok()) return std::nullopt;
    std::string text;
    char buf[4096];
    constexpr std::size_t limit = 64 * 1024;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The total is checked before appending: past 64 KiB the whole read gives none rather than
        // a truncated text.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

CpuSources CpuSources::system() {
    CpuSources s;
    s.affinity_cpus = read_affinity;
    s.read_file = read_small_file;
    s.online_cpus = [] {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf returns -1 on error; that and 0 both become 0, meaning unknown.
        return n > 0 ? static_cast<unsigned>(n) : 0u;
    };
    return s;
}

// Trailing newlines and spaces are dropped, then the text splits at its first space into quota and
// period. The quota is rounded up to whole CPUs: "50000 100000" gives 0 + 1 = 1.
std::optional<unsigned> cpu_quota_cpus(std::string_view cpu_max) {
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
    std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view quota_text = cpu_max.substr(0, space);
    auto period = text::parse_decimal(cpu_max.substr(space + 1));
    // A period of 0 would divide by zero, and "max" means no limit, so both give none.
    if (quota_text == "max" || !period || *period == 0) return std::nullopt;
    auto quota = text::parse_decimal(quota_text);
    if (!quota) return std::nullopt;
    std::uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    // Clamped to 1..65536, so a quota of 0 still yields one CPU and a huge quota fits in unsigned.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(whole, 1, 1u << 16));
}

// Scans line by line. Only a line starting "0::/" is the cgroup v2 entry, and the path is returned
// with its leading slash. Lines of v1 hierarchies, and "0::" with nothing after it, are skipped.
std::optional<std::string> unified_cgroup_path(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.rfind("0::", 0) == 0 && line.size() > 3 && line[3] == '/') return std::string(line.substr(3));
    }
    return std::nullopt;
}

unsigned worker_count(const CpuSources& sources) {
    // A reader left empty counts the same as a failed read.
    std::optional<unsigned> cpus = sources.affinity_cpus ? sources.affinity_cpus() : std::nullopt;
    if (!cpus) {
        unsigned online = sources.online_cpus ? sources.online_cpus() : 0;
        if (online > 0) cpus = online;
    }

    // A parent's quota binds its children too, so the tightest one on the way up counts.
    std::optional<unsigned> quota;
    if (sources.read_file) {
        if (auto own = sources.read_file("/proc/self/cgroup")) {
            // A path containing "/.." is not walked, so the file names built below stay under
            // cgroup_root.
            if (auto path = unified_cgroup_path(*own); path && path->find("/..") == std::string::npos) {
                std::string dir = *path;
                for (;;) {
                    // For "/a/b" this reads cgroup_root/a/b/cpu.max, then cgroup_root/a/cpu.max,
                    // then cgroup_root/cpu.max for the root.
                    std::string file = sources.cgroup_root + (dir == "/" ? "" : dir) + "/cpu.max";
                    if (auto text = sources.read_file(file)) {
                        // An unreadable file or an unlimited quota leaves the running minimum
                        // unchanged.
                        if (auto q = cpu_quota_cpus(*text)) quota = quota ? std::min(*quota, *q) : *q;
                    }
                    if (dir == "/") break;
                    std::size_t slash = dir.rfind('/');
                    // rfind on "/a/b" gives 2, so the next dir is "/a"; on "/a" it gives 0, so the
                    // next dir is "/".
                    dir = slash == 0 ? "/" : dir.substr(0, slash);
                }
            }
        }
    }

    // A quota alone still sets the count when no CPU figure was found.
    if (quota) cpus = cpus ? std::min(*cpus, *quota) : *quota;
    // With neither figure known, one worker is used.
    return cpus && *cpus > 0 ? *cpus : 1;
}

unsigned worker_count() { return worker_count(CpuSources::system()); }

}  // namespace zq::api
