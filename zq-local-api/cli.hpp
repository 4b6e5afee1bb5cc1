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

// An environment value: none when unset or not valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

}  // namespace zq::api
