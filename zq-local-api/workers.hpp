#pragma once
// How many I/O workers the daemon runs: one per CPU it may use. That is the CPUs of its
// affinity mask (taskset, a cpuset, systemd's AllowedCPUs=), lowered to a cgroup v2 CPU
// quota (systemd's CPUQuota=, a container limit) where one is set.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zq::api {

// Where the figures come from; tests replace each reader.
struct CpuSources {
    // CPUs in the process's affinity mask; none when it cannot be read.
    std::function<std::optional<unsigned>()> affinity_cpus;
    // A small file's text (/proc/self/cgroup, cpu.max); none when it cannot be read.
    std::function<std::optional<std::string>(const std::string& path)> read_file;
    // CPUs online; 0 when unknown.
    std::function<unsigned()> online_cpus;
    std::string cgroup_root = "/sys/fs/cgroup";

    static CpuSources system();
};

// The whole CPUs a cgroup v2 "cpu.max" text allows, rounded up: "150000 100000" gives 2,
// "max 100000" none, and so does a text that does not parse.
std::optional<unsigned> cpu_quota_cpus(std::string_view cpu_max);

// The cgroup v2 path of the process from the text of /proc/self/cgroup (the "0::" line),
// such as "/system.slice/x.service"; none without one.
std::optional<std::string> unified_cgroup_path(std::string_view proc_self_cgroup);

// The affinity count (or, only when it cannot be read, the online count), lowered to the
// tightest quota of the process's cgroup and its parents; at least 1.
unsigned worker_count(const CpuSources& sources);
unsigned worker_count();

}  // namespace zq::api
