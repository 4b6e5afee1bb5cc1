#pragma once
// The command line and the start-up report.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>


namespace zq::api {

struct CliArgs {
    std::optional<std::string> bind;
    std::optional<std::filesystem::path> state_path;
    std::optional<std::filesystem::path> draft_path;
    std::optional<std::filesystem::path> secret_path;
    std::optional<std::filesystem::path> progress_path;
    std::optional<std::filesystem::path> setup_ui_dir;
    bool version = false;

    // `args[0]` is the program name. Only whole, exact option names count ("--bind=x"
    // and prefixes are ignored); a value option takes the next argument verbatim, and as
    // the last argument leaves its field unset. The last repetition wins. Never fails.
    static CliArgs parse(const std::vector<std::string>& args);
};

// A start-up failure: its message and the chain of causes, outermost first.
struct StartupError {
    std::string message;
    std::vector<std::string> causes;

    // "Error: {message}", then a blank line, "Caused by:" and each cause indented by four
    // spaces ("0: ", "1: " ... when there are several); ends with a line feed.
    std::string report() const;
};

// Puts /dev/null on each of descriptors 0 to 2 that is closed, so that no socket or file
// the daemon opens later can take a standard stream's number and receive log lines.
void hold_standard_descriptors();

// Installs logging (the filter from SPDLOG_LEVEL, colours unless NO_COLOR). A standard
// output that cannot take log lines (closed, read-only) does not stop it: lines that
// cannot be written are dropped.
void init_logging();

// A failure before the command line is read: "{message}: {cause}" on standard error. The
// process then ends with status 101.
std::string internal_failure_report(const std::string& message, const std::string& cause);

// Takes the setup token out of the environment, so that no child the daemon runs
// inherits it and the process's environment block no longer shows it. A value that is
// not UTF-8 is still a configured token.
std::optional<std::string> take_setup_token();

}  // namespace zq::api
