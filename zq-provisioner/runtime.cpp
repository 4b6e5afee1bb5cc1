/*
 * Carries out steps 4 to 6 in the runtime: the environment each Velmar process gets, the runtime
 * directories with the generated config and install context, then the install and its check. Steps
 * 5 and 6 each pick a command from configuration or what is on disk, run it through
 * `run_with_receipt` with `runtime_environment`, and return a reason instead of failing when
 * nothing can be chosen. The check then writes a CLI wrapper that sets the same home and data
 * paths, and creates the data subdirectories owned like the data directory.
 */
#include "zq-provisioner/detail/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zq-provisioner/artefacts.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/detail/nofollow.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {

// Each embedded quote closes the quoted run, adds a double-quoted quote and reopens, so it's
// becomes 'it'"'"'s', one shell word whatever the text holds.
std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += '\'';
    return out;
}

// Splits the PATH value on ':' and tries every name in each directory in turn; the first regular
// file found wins, with links followed by stat. An empty segment, as in "a::b", gives an empty
// directory, so the bare name is tried relative to the working directory.
std::optional<fs::path> find_program_in(std::string_view path_value, std::span<const std::string_view> names) {
    for (std::size_t start = 0;;) {
        std::size_t end = path_value.find(':', start);
        // Without a later ':' the last segment runs to the end of the value.
        fs::path dir(path_value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        for (std::string_view name : names) {
            fs::path candidate = dir / name;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

std::optional<fs::path> find_program_on_path(std::span<const std::string_view> names) {
    const char* value = std::getenv("PATH");
    if (!value) return std::nullopt;
    return find_program_in(value, names);
}

// The paths are single-quoted, while PATH uses double quotes so $HOME expands when the script
// runs, to the runtime root just exported; exec hands the process, its exit status and "$@"
// unchanged to the binary.
std::string cli_wrapper_script(const fs::path& runtime_root, const fs::path& data_dir, const fs::path& binary) {
    std::string out = "#!/usr/bin/env bash\nset -euo pipefail\n";
    out += "export HOME=" + shell_single_quote(path_text(runtime_root)) + "\n";
    out += "export VELMAR_HOME=" + shell_single_quote(path_text(data_dir)) + "\n";
    out += "export VELMAR_INSTALL_DIR=" + shell_single_quote(path_text(runtime_root / "velmar-agent")) + "\n";
    out += "export PATH=\"$HOME/.local/bin:$PATH\"\n";
    out += "exec " + shell_single_quote(path_text(binary)) + " \"$@\"\n";
    return out;
}


// HOME and VELMAR_HOME point at the runtime root and its data directory, so a child reads and
// writes there rather than in the daemon's home.
EnvOverrides Provisioner::runtime_environment() const {
    const ProvisionerPaths& p = paths;
    return {
        {"HOME", path_text(p.runtime_root)},
        {"VELMAR_HOME", path_text(p.runtime_data_dir)},
        {"VELMAR_INSTALL_DIR", path_text(p.runtime_install_dir())},
        {"TAVO_VELMAR_PHASE3_ROOT", path_text(p.phase3_root)},
        {"TAVO_VELMAR_RUNTIME_ROOT", path_text(p.runtime_root)},
        {"TAVO_VELMAR_RUNTIME_CONFIG", path_text(p.runtime_config_dir)},
        {"TAVO_VELMAR_RUNTIME_DATA", path_text(p.runtime_data_dir)},
        {"TAVO_VELMAR_RUNTIME_LOGS", path_text(p.runtime_logs_dir)},
        {"TAVO_VELMAR_RUNTIME_SECRETS", path_text(p.runtime_secrets_dir)},
        {"TAVO_VELMAR_GENERATED_CONFIG_PATH", path_text(p.generated_config_path)},
        {"TAVO_VELMAR_INSTALL_CONTEXT_PATH", path_text(p.install_context_path)},
        {"TAVO_VELMAR_INSTALL_PLAN_PATH", path_text(p.install_plan_path)},
        {"TAVO_VELMAR_SECRET_BUNDLE_PATH", path_text(p.secret_bundle_path)},
        {"TAVO_VELMAR_SECRET_BUNDLE_KEY_PATH", path_text(p.secret_bundle_key_path)},
        {"TAVO_VELMAR_CONFIG_PREVIEW_PATH", path_text(p.config_preview_path)},
        {"TAVO_VELMAR_INSTALL_RECEIPT_PATH", path_text(p.install_receipt_path)},
        {"TAVO_VELMAR_INSTALL_VERIFICATION_PATH", path_text(p.install_verification_path)},
        {"TAVO_VELMAR_PROVIDER_VALIDATION_PATH", path_text(p.provider_validation_path)},
        {"TAVO_VELMAR_GATEWAY_VALIDATION_PATH", path_text(p.gateway_validation_path)},
    };
}

Status Provisioner::prepare_velmar_runtime(const ProvisioningInput& input, std::uint64_t draft_fingerprint) const {
    const ProvisionerPaths& p = paths;
    // The root by its own name, then each directory below it without following a link.
    fs::path anchor = runtime_anchor(p);
    // Directories come first because both records below are written inside them.
    for (const fs::path* dir : {&p.runtime_root, &p.runtime_config_dir, &p.runtime_data_dir, &p.runtime_logs_dir,
                                &p.runtime_secrets_dir}) {
        if (auto s = ensure_directory_below(anchor, *dir, 0750); !s) return s;
    }
    // The config preview built from the input is saved as the generated config, and the install
    // context records every path with the fingerprint.
    if (auto s = save_json(p.generated_config_path, build_config_preview(input, draft_fingerprint)); !s) return s;
    return save_json(p.install_context_path, VelmarRuntimeInstallContext::from_paths(p, draft_fingerprint));
}

namespace {

// Runs the chosen command, saves its receipt whatever its status, then judges the status.
Status run_with_receipt(const Provisioner& provisioner, const CommandSpec& spec, std::uint64_t draft_fingerprint,
                        const char* phase, const fs::path& receipt_path, std::string_view failure_label) {
    auto result = provisioner.execute_command(spec, provisioner.runtime_environment());
    // A command that cannot be started or awaited fails here, before any receipt exists.
    if (!result) return fail(result.error());
    if (auto s = provisioner.save_json(receipt_path,
                                       VelmarInstallReceipt::from_command(draft_fingerprint, spec, *result, phase));
        !s) {
        return s;
    }
    // The receipt is already on disk, so a nonzero exit leaves a record of the failed run.
    if (!result->success) return fail_message(command_failed_error(failure_label, spec.display, *result));
    return {};
}

// Creates `dir`, gives it the data directory's owner and group, then 0750.
Status ensure_owned_directory(const fs::path& anchor, const fs::path& dir, uid_t uid, gid_t gid) {
    // A NUL would cut the path short in the system calls, so it is refused first.
    if (dir.native().find('\0') != std::string::npos) return fail(ProvisionerError::invalid_input("path contains NUL"));
    return ensure_directory_below(anchor, dir, 0750, std::pair{uid, gid});
}

}  // namespace

// Choice order: the configured command, else the hook when its metadata can be read, else a
// blocking reason; an empty optional means the step completed.
StepBodyResult Provisioner::install_velmar_core(std::uint64_t draft_fingerprint) const {
    std::optional<CommandSpec> spec;
    if (config.install_command) {
        spec = CommandSpec::shell("configured installer command", *config.install_command);
    } else if (metadata_readable(config.install_hook_path)) {
        spec = CommandSpec::direct("installer hook path", config.install_hook_path, {});
    } else {
        return std::optional<std::string>{"Velmar install hook is not configured. Set TAVO_VELMAR_INSTALL_COMMAND in "
                                          "/etc/default/tavo-velmar-local-api or install an executable hook at " +
                                          path_text(config.install_hook_path) + "."};
    }
    if (auto s = run_with_receipt(*this, *spec, draft_fingerprint, "install", paths.install_receipt_path,
                                  "Velmar install");
        !s) {
        return fail(s.error());
    }
    return std::optional<std::string>{};
}

StepBodyResult Provisioner::verify_velmar_install(std::uint64_t draft_fingerprint) const {
    std::optional<CommandSpec> spec;
    // Choice order: the configured healthcheck, the runtime's own binary with --version, a Velmar
    // program found on PATH, else a blocking reason.
    if (config.install_healthcheck_command) {
        spec = CommandSpec::shell("configured install healthcheck command", *config.install_healthcheck_command);
    } else if (auto binary = resolve_runtime_velmar_binary()) {
        spec = CommandSpec::direct("runtime-scoped Velmar binary", *binary, {"--version"});
    } else if (auto program = find_program_on_path(velmar_program_names)) {
        spec = CommandSpec::direct("detected Velmar binary", *program, {"--version"});
    } else {
        return std::optional<std::string>{
            "Velmar install completed, but no healthcheck command is configured. Set "
            "TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND or make a Velmar binary available on PATH for automatic "
            "--version verification."};
    }
    if (auto s = run_with_receipt(*this, *spec, draft_fingerprint, "verify", paths.install_verification_path,
                                  "Velmar install verification");
        !s) {
        return fail(s.error());
    }

    // Whatever did the checking, the wrapper points at the runtime's own binary.
    if (auto binary = resolve_runtime_velmar_binary()) {
        // Group access on the binary is refreshed before the wrapper that calls it is written.
        if (auto s = refresh_runtime_cli_access(*binary); !s) return fail(s.error());
        // The writer creates the wrapper's missing parents and leaves their modes alone.
        std::string script = cli_wrapper_script(paths.runtime_root, paths.runtime_data_dir, *binary);
        if (auto s = write_text_file_atomically(config.cli_bin_path, script, set_executable_permissions); !s) {
            return fail(s.error());
        }
    }

    fs::path anchor = runtime_anchor(paths);
    // The data directory is opened without following a link, and its owner is read from that same
    // descriptor, so the owner applied below comes from the directory that was checked.
    auto data_dir = open_no_follow(anchor, paths.runtime_data_dir);
    if (!data_dir) return fail(data_dir.error());
    switch (data_dir->kind) {
        case NoFollowEntry::Kind::missing: return fail_errno(ENOENT);
        case NoFollowEntry::Kind::link: return fail_message(symbolic_link_refused(data_dir->at));
        case NoFollowEntry::Kind::other: return fail_errno(ENOTDIR);
        default: break;
    }
    struct stat data;
    if (::fstat(data_dir->fd.get(), &data) != 0) return fail_errno(errno);
    fs::path tavohub = paths.runtime_data_dir / ".tavohub_data";
    // Parents come before children, and each new directory gets the data directory's owner and
    // group.
    for (const fs::path& dir : {tavohub, tavohub / "Projects", tavohub / "Sessions"}) {
        if (auto s = ensure_owned_directory(anchor, dir, data.st_uid, data.st_gid); !s) return fail(s.error());
    }
    return std::optional<std::string>{};
}

}  // namespace zq::provisioner
