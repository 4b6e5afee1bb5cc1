#pragma once
// The blocking command layer: every child process of the provisioner runs through
// `execute_command`, with the daemon's environment plus overrides, an empty stdin and
// both outputs captured.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/redaction.hpp"
#include "zq-common/spawn.hpp"
#include "zq-provisioner/error.hpp"

namespace zq::provisioner {

using EnvOverrides = std::map<std::string, std::string>;

struct CommandSpec {
    std::string display;  // as shown in messages and receipts
    std::string program;  // a path, or a name looked up on PATH
    std::vector<std::string> args;
    std::string label;    // where the command came from; a receipt's `command_source`

    // "/bin/sh" "-lc" {command_line}; displayed as the command line itself.
    static CommandSpec shell(std::string label, std::string command_line);
    // The program with its arguments; displayed as program and arguments joined by blanks.
    static CommandSpec direct(std::string label, const std::filesystem::path& program,
                              std::vector<std::string> args);

    // Replaces what messages show, e.g. to leave a secret argument out of a failure text.
    CommandSpec&& with_display(std::string shown) && {
        display = std::move(shown);
        return std::move(*this);
    }
};

struct CommandResult {
    std::string status;          // "exit code {}" or the wait-status text
    std::string stdout_excerpt;  // lossy UTF-8, then truncate_output
    std::string stderr_excerpt;
    bool success = false;        // exited with code 0
};

struct CommandOptions {
    // Scrubbed from both outputs before they are cut to excerpts.
    common::SecretSet secrets;
    std::chrono::milliseconds output_grace = common::child_output_grace;
};

// Runs the command to completion. Io when it cannot be started or waited for; a NUL byte
// in the program, an argument or the environment is refused before anything starts.
Result<CommandResult> execute_command(const CommandSpec& spec, const EnvOverrides& env,
                                      const CommandOptions& options = {});

// Trimmed of Unicode white space; over 240 characters it keeps the first 240 and adds "...".
// Text that may hold a secret goes through common::scrubbed_excerpt instead.
std::string truncate_output(std::string_view text);

// "{label} command failed: {display} ({status})", then ": {stderr}" when stderr is not empty.
std::string command_failed_error(std::string_view label, std::string_view display,
                                 const CommandResult& result);

// The text of a raw wait status: "exit code 3", "signal: 9 (SIGKILL)", "... (core dumped)".
std::string wait_status_text(int wait_status);

}  // namespace zq::provisioner
