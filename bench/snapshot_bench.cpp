// Snapshot and rollback of a runtime-sized tree (5,000 files, 50 MiB) beside `cp -a`,
// `sync -f`, `mv` and `rm -rf` doing the same work, each run the same way: snapshot = copy
// the root to a backup; rollback = copy the backup beside the root, sync that file system
// once, put the copy in the root's place, remove the old tree and the backup. A third row
// runs the provisioner's own capture and restore (systemctl queries answered by /bin/false).
//
//   snapshot_bench [work-dir] [rounds] [sync]
//
// With "sync", every measured step starts with nothing left to write back (and the removal
// inside a rollback is synced too), so no step pays for another's writeback; without it the
// figures are those of a warm page cache.
//
// Then a chain of directories 2,000 and 8,000 levels deep (what a compromised gateway can
// make): copy_directory_tree beside `cp -a` (which at 8,000 levels stops at the path-length
// limit, so only the copy's own cost per level compares there) and remove_tree beside
// `rm -rf`, with the cost per level of each.
//
// Last, the names of one file at the bottom of a chain 2,000 levels deep with names of 255
// characters: the peak memory of a copy (in a child of its own) of 1,000 files with two
// names each, beside 2,000 files with one; and the time of a copy of one file with 5,000
// names, beside 5,000 files with one. A round that takes over 20 s is not repeated.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/recovery.hpp"
#include "zq-provisioner/tree.hpp"

namespace fs = std::filesystem;
using zq::provisioner::copy_directory_tree;
using zq::provisioner::remove_tree;
using zq::provisioner::replace_tree;

namespace {

constexpr int file_count = 5000;
constexpr std::size_t total_bytes = 50u << 20;

void build_tree(const fs::path& root) {
    std::string block(total_bytes / file_count, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (int i = 0; i < file_count; ++i) {
        fs::path dir = root / ("pkg-" + std::to_string(i / 100)) / ("mod-" + std::to_string(i % 10));
        if (i % 10 == 0 || !fs::exists(dir)) fs::create_directories(dir);
        std::ofstream(dir / ("file-" + std::to_string(i) + ".py"), std::ios::binary) << block;
    }
    fs::create_symlink("pkg-0", root / "current");
}

void run(const char* const* argv) {
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
}

void check(const zq::provisioner::Status& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
        std::exit(1);
    }
}

bool sync_each_step = false;

void settle() {
    if (sync_each_step) sync();
}

double time_ms(const std::function<void()>& body) {
    settle();
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `depth` nested directories `name` below `top`, made one descriptor at a time (no path is
// that long): the bottom one, open.
int open_chain_bottom(const fs::path& top, int depth, const std::string& name) {
    fs::create_directories(top);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && at >= 0; ++i) {
        if (::mkdirat(at, name.c_str(), 0755) != 0) at = -1;
        int next = at < 0 ? -1 : ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (at >= 0) ::close(at);
        at = next;
    }
    if (at < 0) {
        std::fprintf(stderr, "cannot make the chain\n");
        std::exit(1);
    }
    return at;
}

// An empty file `name` in `dir`, or another name `also` of it.
void make_empty(int dir, const std::string& name, const std::string& also = {}) {
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || (!also.empty() && ::linkat(dir, name.c_str(), dir, also.c_str(), 0) != 0)) {
        std::fprintf(stderr, "cannot make %s\n", name.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// A chain of directories "d" with a small file at the bottom.
void build_chain(const fs::path& top, int depth) {
    int bottom = open_chain_bottom(top, depth, "d");
    make_empty(bottom, "leaf");
    ::close(bottom);
}

void measure_chain(const fs::path& work, int depth, int rounds) {
    const fs::path chain = work / "chain", copy = work / "chain-copy";
    build_chain(chain, depth);
    std::vector<double> own_copy, own_rm, cp_copy, rm_rf;
    const bool cp_can = depth <= 2000;  // deeper, cp meets the path-length limit
    std::string from = chain.string(), to = copy.string();
    for (int i = 0; i < rounds; ++i) {
        own_copy.push_back(time_ms([&] { check(copy_directory_tree(chain, copy), "chain copy"); }));
        own_rm.push_back(time_ms([&] { check(remove_tree(copy), "chain removal"); }));
        if (cp_can) {
            const char* cp[] = {"cp", "-a", from.c_str(), to.c_str(), nullptr};
            cp_copy.push_back(time_ms([&] { run(cp); }));
        } else {
            check(copy_directory_tree(chain, copy), "chain copy");
        }
        const char* rm[] = {"rm", "-rf", to.c_str(), nullptr};
        rm_rf.push_back(time_ms([&] { run(rm); }));
    }
    auto per_level = [depth](double ms) { return ms * 1000.0 / depth; };
    std::printf("chain %5d levels  copy_directory_tree %8.1f ms (%5.1f us/level)", depth, median(own_copy),
                per_level(median(own_copy)));
    if (cp_can) std::printf("   cp -a %8.1f ms (%5.1f us/level)", median(cp_copy), per_level(median(cp_copy)));
    std::printf("\n                   remove_tree         %8.1f ms (%5.1f us/level)   rm -rf %8.1f ms (%5.1f us/level)\n",
                median(own_rm), per_level(median(own_rm)), median(rm_rf), per_level(median(rm_rf)));
    check(remove_tree(chain), "chain removal");
}

constexpr int link_depth = 2000;

// A name of 255 characters: `head` and `i`, padded.
std::string long_name(const std::string& head, int i) {
    std::string name = head + std::to_string(i) + "-";
    name.resize(255, 'n');
    return name;
}

// The chain of the hard-link probes, with `files` empty files at the bottom, each with
// `names` names.
void build_named_chain(const fs::path& top, int files, int names) {
    int bottom = open_chain_bottom(top, link_depth, std::string(255, 'd'));
    for (int i = 0; i < files; ++i) {
        make_empty(bottom, long_name("f-", i), names > 1 ? long_name("g-", i) : std::string());
        for (int k = 2; k < names; ++k) {
            if (::linkat(bottom, long_name("f-", i).c_str(), bottom, long_name("n-" + std::to_string(k) + "-", i).c_str(),
                         0) != 0) {
                std::fprintf(stderr, "cannot link\n");
                std::exit(1);
            }
        }
    }
    ::close(bottom);
}

// The peak resident memory, in MiB, of a child that copies `from` to `to`.
double copy_peak_mib(const fs::path& from, const fs::path& to) {
    pid_t pid = fork();
    if (pid == 0) _exit(copy_directory_tree(from, to) ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "copy in a child failed\n");
        std::exit(1);
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The median time of copying `from`, repeated up to `rounds` times while a round takes 20 s
// or less.
double copy_ms(const fs::path& from, const fs::path& to, int rounds) {
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        took.push_back(time_ms([&] { check(copy_directory_tree(from, to), "hard-link copy"); }));
        check(remove_tree(to), "hard-link copy removal");
        if (took.back() > 20000) break;
    }
    return median(took);
}

void measure_hard_links(const fs::path& work, int rounds) {
    const fs::path linked = work / "linked", distinct = work / "distinct", copy = work / "linked-copy";
    build_named_chain(linked, 1000, 2);
    build_named_chain(distinct, 2000, 1);
    const double linked_mib = copy_peak_mib(linked, copy);
    check(remove_tree(copy), "hard-link copy removal");
    const double distinct_mib = copy_peak_mib(distinct, copy);
    check(remove_tree(copy), "hard-link copy removal");
    std::printf("hard links at %d levels, names of 255 characters\n", link_depth);
    std::printf("peak memory  1,000 files x 2 names %7.1f MiB   2,000 files x 1 name %7.1f MiB\n", linked_mib,
                distinct_mib);
    check(remove_tree(linked), "hard-link chain removal");
    check(remove_tree(distinct), "hard-link chain removal");
    build_named_chain(linked, 1, 5000);
    build_named_chain(distinct, 5000, 1);
    const double linked_ms = copy_ms(linked, copy, rounds), distinct_ms = copy_ms(distinct, copy, rounds);
    std::printf("copy time    1 file x 5,000 names %8.1f ms   5,000 files x 1 name %8.1f ms   (%.2fx)\n", linked_ms,
                distinct_ms, linked_ms / distinct_ms);
    check(remove_tree(linked), "hard-link chain removal");
    check(remove_tree(distinct), "hard-link chain removal");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zq-snapshot-bench";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    sync_each_step = argc > 3 && std::string(argv[3]) == "sync";
    check(remove_tree(work), "cleanup");  // a chain left behind is deeper than any path
    fs::path root = work / "runtime" / "velmar";
    fs::path backup = work / "phase3" / "recovery-backups" / "runtime-root-1";
    build_tree(root);
    fs::create_directories(backup.parent_path());
    sync();

    ::setenv("TAVO_VELMAR_SYSTEMCTL_BIN", "/bin/false", 1);
    ::setenv("TAVO_VELMAR_CLI_BIN_PATH", (work / "bin" / "velmar").c_str(), 1);
    ::setenv("TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH", (work / "unit.service").c_str(), 1);
    auto provisioner = zq::provisioner::Provisioner::from_setup_root(work);

    std::vector<double> own_snap, own_roll, cp_snap, cp_roll, own_rm, cp_rm, full_snap, full_roll;
    std::chrono::steady_clock::time_point own_rm_start;
    for (int i = 0; i < rounds; ++i) {
        own_snap.push_back(time_ms([&] { check(copy_directory_tree(root, backup), "snapshot"); }));
        own_roll.push_back(time_ms([&] {
            check(replace_tree(backup, root, [&](std::string_view at) {
                      if (at == "swapped") own_rm_start = std::chrono::steady_clock::now();
                  }),
                  "restore");
            own_rm.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - own_rm_start).count());
            check(remove_tree(backup), "discard");
        }));
        std::optional<zq::provisioner::ManagedRuntimeRecoverySnapshot> snapshot;
        full_snap.push_back(time_ms([&] {
            auto taken = provisioner.capture_managed_runtime_snapshot();
            if (!taken) {
                std::fprintf(stderr, "capture: %s\n", taken.error().display().c_str());
                std::exit(1);
            }
            snapshot = std::move(*taken);
        }));
        full_roll.push_back(time_ms([&] {
            auto restored = provisioner.restore_managed_runtime_snapshot(*snapshot);
            if (!restored) {
                std::fprintf(stderr, "restore: %s\n", restored.error().error.display().c_str());
                std::exit(1);
            }
        }));
        std::string r = root.string(), b = backup.string();
        std::string staging = (root.parent_path() / "staging").string(), old = (root.parent_path() / "old").string();
        cp_snap.push_back(time_ms([&] {
            const char* cp[] = {"cp", "-a", r.c_str(), b.c_str(), nullptr};
            run(cp);
        }));
        cp_roll.push_back(time_ms([&] {
            const char* cp[] = {"cp", "-a", b.c_str(), staging.c_str(), nullptr};
            const char* sync_fs[] = {"sync", "-f", staging.c_str(), nullptr};
            const char* aside[] = {"mv", "-T", r.c_str(), old.c_str(), nullptr};
            const char* in[] = {"mv", "-T", staging.c_str(), r.c_str(), nullptr};
            const char* rm_old[] = {"rm", "-rf", old.c_str(), nullptr};
            const char* rm_backup[] = {"rm", "-rf", b.c_str(), nullptr};
            run(cp);
            run(sync_fs);
            run(aside);
            run(in);
            cp_rm.push_back(time_ms([&] { run(rm_old); }));
            run(rm_backup);
        }));
    }
    std::printf("tree: %d files, %zu MiB, %d rounds (median ms)%s\n", file_count, total_bytes >> 20, rounds,
                sync_each_step ? ", synced before each step" : "");
    std::printf("snapshot  copy_directory_tree %8.1f   cp -a          %8.1f\n", median(own_snap), median(cp_snap));
    std::printf("rollback  replace_tree+discard %7.1f   cp/sync/mv/rm  %8.1f\n", median(own_roll), median(cp_roll));
    std::printf("provisioner capture           %8.1f   restore        %8.1f\n", median(full_snap), median(full_roll));
    std::printf("of which removing the old tree: remove_tree %8.1f   rm -rf %8.1f\n", median(own_rm), median(cp_rm));
    fs::remove_all(work / "runtime");
    fs::remove_all(work / "phase3");
    for (int depth : {2000, 8000}) measure_chain(work, depth, std::min(rounds, 3));
    measure_hard_links(work, std::min(rounds, 3));
    check(remove_tree(work), "cleanup");
}
