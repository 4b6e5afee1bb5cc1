#include "zq-local-api/cli.hpp"

#include <cstdlib>
#include <string_view>

#include "zq-common/text.hpp"

namespace zq::api {

CliArgs CliArgs::parse(const std::vector<std::string>& args) {
    CliArgs out;
    auto take_path = [&](std::size_t& i, std::optional<std::filesystem::path>& field) {
        if (i + 1 < args.size()) {
            field = args[++i];
        } else {
            field.reset();
        }
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--version") {
            out.version = true;
        } else if (arg == "--bind") {
            if (i + 1 < args.size()) {
                out.bind = args[++i];
            } else {
                out.bind.reset();
            }
        } else if (arg == "--state-path") {
            take_path(i, out.state_path);
        } else if (arg == "--draft-path") {
            take_path(i, out.draft_path);
        } else if (arg == "--secret-path") {
            take_path(i, out.secret_path);
        } else if (arg == "--progress-path") {
            take_path(i, out.progress_path);
        } else if (arg == "--setup-ui-dir") {
            take_path(i, out.setup_ui_dir);
        }
    }
    return out;
}

std::string StartupError::report() const {
    std::string out = "Error: " + message + "\n";
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += "    ";
        if (causes.size() > 1) out += std::to_string(i) + ": ";
        out += causes[i] + "\n";
    }
    return out;
}

std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace zq::api
