// The CLI access group: members of one system group may run the Velmar wrapper, so the
// runtime paths it needs are given group access and the runtime's ".env" stays readable.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zq-provisioner/detail/nofollow.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {

namespace {

// When this variable yields a name, that group must exist; otherwise the default group is looked
// up and may be absent.
constexpr std::string_view cli_group_variable = "TAVO_VELMAR_CLI_GROUP";
constexpr std::string_view default_cli_group = "tavo";
// With a group: owner rwx, group r-x, others nothing. Without one, everyone gets r-x, so the
// wrapper can still reach the paths.
constexpr mode_t target_mode_with_group = 0750;
constexpr mode_t target_mode_without_group = 0755;
// .env: owner read/write, group read, others nothing.
constexpr mode_t env_mode = 0640;
constexpr int stable_passes_needed = 3;
constexpr int max_passes = 12;
// Twelve passes at 250 ms bound the stabilizing wait to about three seconds of sleeping, plus the
// time each pass takes.
constexpr std::chrono::milliseconds pass_interval{250};

// The C calls below would stop at an embedded NUL and act on a shorter name, so such input is
// rejected first.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status stat_path(const fs::path& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
    return {};
}

}  // namespace

// Gives the group's id if it exists, an empty optional if it does not, and an error otherwise.
// getgrnam_r's buffer starts at 1 KiB and doubles on ERANGE; once it reaches 1 MiB, ERANGE is
// returned as an error.
Result<std::optional<gid_t>> lookup_group_id(std::string_view name) {
    if (has_nul(name)) return fail(ProvisionerError::invalid_input("group name contains NUL"));
    std::string owned(name);
    std::vector<char> buf(1024);
    for (;;) {
        struct group entry;
        struct group* found = nullptr;
        int rc = ::getgrnam_r(owned.c_str(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr) return std::optional<gid_t>(found->gr_gid);
        // These mean "no such group" on some systems rather than a failure.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::optional<gid_t>{};
        return fail_errno(rc);
    }
}

// A configured group that does not exist is an error. A missing default group gives none, which
// callers treat as running without a group.
Result<std::optional<gid_t>> resolve_cli_access_group_id() {
    if (auto name = common::non_empty_env(std::string(cli_group_variable).c_str())) {
        auto id = lookup_group_id(*name);
        if (!id) return id;
        if (!*id) {
            return fail_message("Configured Velmar CLI group '" + *name + "' from " + std::string(cli_group_variable) +
                                " does not exist on this device.");
        }
        return id;
    }
    return lookup_group_id(default_cli_group);
}

Status set_group_ownership(const fs::path& path, gid_t group) {
    if (has_nul(path.native())) return fail(ProvisionerError::invalid_input("path contains NUL"));
    // A uid of -1 leaves the owner unchanged. chown follows a link at the path, which is why this
    // is used only for targets outside the runtime root.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) return fail_errno(errno);
    return {};
}

// Refresh and check both walk this same list: the runtime directories, the venv and its bin, then
// the binary.
std::vector<fs::path> Provisioner::runtime_cli_access_targets(const fs::path& binary) const {
    fs::path install_dir = paths.runtime_install_dir();
    return {paths.runtime_root,
            paths.runtime_config_dir,
            paths.runtime_data_dir,
            paths.runtime_logs_dir,
            paths.runtime_local_bin_dir(),
            install_dir,
            install_dir / "venv",
            install_dir / "venv" / "bin",
            binary};
}

namespace {

// A target as it stands now. Below the runtime root it is reached without following a
// link, and a link or special file there is left alone like a missing target (every target
// is optional); elsewhere, as for a runtime binary installed outside the tree, the path is
// followed.
struct AccessTarget {
    // False means the target is skipped, whether it is missing, a link or a special file.
    bool present = false;
    UniqueFd fd;       // below the runtime root
    fs::path outside;  // elsewhere
};

// regular_only admits only regular files, which .env uses; otherwise directories count too. An
// error while opening below the root fails the call, while outside the root a failed stat just
// leaves present false.
Result<AccessTarget> open_access_target(const ProvisionerPaths& paths, const fs::path& target, bool regular_only) {
    AccessTarget out;
    if (within(paths.runtime_root, target)) {
        auto entry = open_no_follow(runtime_anchor(paths), target);
        if (!entry) return fail(std::move(entry).error());
        // Links, devices, sockets and missing entries below the root all stay not present.
        bool wanted = entry->kind == NoFollowEntry::Kind::regular ||
                      (!regular_only && entry->kind == NoFollowEntry::Kind::directory);
        if (wanted) {
            out.present = true;
            out.fd = std::move(entry->fd);
        }
        return out;
    }
    struct stat st;
    // stat follows links, so outside the root a link to a regular file counts as present.
    if (::stat(target.c_str(), &st) != 0 || (regular_only && !S_ISREG(st.st_mode))) return out;
    out.present = true;
    out.outside = target;
    return out;
}

Status stat_target(const AccessTarget& t, struct stat& st) {
    // Only a target below the root holds a descriptor; any other target is addressed by its path.
    if (!t.fd.ok()) return stat_path(t.outside, st);
    if (::fstat(t.fd.get(), &st) != 0) return fail_errno(errno);
    return {};
}

Status set_target_group(const AccessTarget& t, gid_t group) {
    if (!t.fd.ok()) return set_group_ownership(t.outside, group);
    if (::fchown(t.fd.get(), static_cast<uid_t>(-1), group) != 0) return fail_errno(errno);
    return {};
}

Status set_target_bits(const AccessTarget& t, mode_t bits) {
    if (!t.fd.ok()) return set_permission_bits(t.outside, bits);
    if (::fchmod(t.fd.get(), bits) != 0) return fail_errno(errno);
    return {};
}

}  // namespace

// Each present target gets the group, when there is one, and then its mode. .env is changed only
// when a group exists. Without a group, targets become 0755 and .env is left as it is. An error
// stops the walk, leaving earlier targets already changed.
Status Provisioner::refresh_runtime_cli_access(const fs::path& binary) const {
    auto group = resolve_cli_access_group_id();
    if (!group) return fail(std::move(group).error());
    for (const auto& path : runtime_cli_access_targets(binary)) {
        auto target = open_access_target(paths, path, false);
        if (!target) return fail(std::move(target).error());
        if (!target->present) continue;  // not every layout has every path
        if (*group) {
            if (auto ok = set_target_group(*target, **group); !ok) return ok;
        }
        struct stat st;
        if (auto ok = stat_target(*target, st); !ok) return ok;
        if (auto ok = set_target_bits(*target, *group ? target_mode_with_group : target_mode_without_group); !ok) {
            return ok;
        }
    }

    auto env_file = open_access_target(paths, paths.runtime_env_path(), true);
    if (!env_file) return fail(std::move(env_file).error());
    if (env_file->present) {
        // The group is looked up again before .env is touched. An error here fails the refresh
        // after the targets above were changed.
        auto again = resolve_cli_access_group_id();
        if (!again) return fail(std::move(again).error());
        if (*again) {
            if (auto ok = set_target_group(*env_file, **again); !ok) return ok;
            if (auto ok = set_target_bits(*env_file, env_mode); !ok) return ok;
        }
    }
    return {};
}

// True only if every present target has exactly the given group and 0750, and .env has the group
// and 0640. The first mismatch or error ends the scan. It always expects the with-group mode,
// matching ensure_runtime_cli_access_stable, which calls it only when a group exists.
Result<bool> Provisioner::runtime_cli_access_matches(gid_t group, const fs::path& binary) const {
    auto matches = [&](const fs::path& path, mode_t bits, bool regular_only) -> Result<bool> {
        auto target = open_access_target(paths, path, regular_only);
        if (!target) return fail(std::move(target).error());
        if (!target->present) return true;  // what a refresh skips is no mismatch either
        struct stat st;
        if (auto ok = stat_target(*target, st); !ok) return fail(std::move(ok).error());
        // Masking with 0777 ignores the file type and the setuid, setgid and sticky bits.
        return st.st_gid == group && (st.st_mode & 0777) == bits;
    };
    for (const auto& target : runtime_cli_access_targets(binary)) {
        auto ok = matches(target, target_mode_with_group, false);
        // Passes back either the error or false at once.
        if (!ok || !*ok) return ok;
    }
    return matches(paths.runtime_env_path(), env_mode, true);
}

// Each pass refreshes, checks and sleeps. A mismatch resets the run, so match, match, miss, match,
// match, match succeeds on the sixth pass. An error from refresh or check returns at once.
Status stabilize_cli_access(const std::function<Status()>& refresh, const std::function<Result<bool>()>& check,
                            const std::function<void()>& sleep) {
    // The gateway may rewrite its files, or their modes, while it starts: only access that
    // holds over several passes in a row counts.
    int in_a_row = 0;
    for (int pass = 0; pass < max_passes; ++pass) {
        if (auto ok = refresh(); !ok) return ok;
        auto matched = check();
        if (!matched) return fail(std::move(matched).error());
        if (*matched) {
            // The sleep is skipped once the third matching pass in a row is reached.
            if (++in_a_row == stable_passes_needed) return {};
        } else {
            in_a_row = 0;
        }
        sleep();
    }
    // After the last pass, one more check without a refresh decides.
    auto matched = check();
    if (!matched) return fail(std::move(matched).error());
    if (*matched) return {};
    return fail_message(
        "Managed Velmar runtime CLI access did not stabilize after gateway startup; the tavo shell wrapper may "
        "not be able to read VELMAR_HOME/.env.");
}

// Without a CLI group nothing is refreshed or checked, and it succeeds at once. The lambdas
// capture by reference, which holds because stabilize_cli_access runs them before this call
// returns.
Status Provisioner::ensure_runtime_cli_access_stable(const fs::path& binary) const {
    auto group = resolve_cli_access_group_id();
    if (!group) return fail(std::move(group).error());
    if (!*group) return {};
    gid_t gid = **group;
    return stabilize_cli_access([&] { return refresh_runtime_cli_access(binary); },
                                [&] { return runtime_cli_access_matches(gid, binary); },
                                [&] { sleep_for(pass_interval); });
}

}  // namespace zq::provisioner
