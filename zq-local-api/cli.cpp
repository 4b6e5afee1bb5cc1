/*
 * Process-start helpers. They parse the command-line options, format a startup error with its
 * numbered causes, reopen any closed standard descriptor on /dev/null, start logging, and take the
 * setup token out of the environment so that it can no longer be read there.
 */
#include "zq-local-api/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zq-common/text.hpp"
#include "zq-common/log.hpp"
#include "zq-common/unique_fd.hpp"

extern char** environ;

namespace zq::api {

// args[0] is skipped and unknown arguments are ignored. A later copy of an option overrides an
// earlier one, and an option given last with no value clears its field.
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
        // Causes are numbered from 0, but only when there is more than one.
        if (causes.size() > 1) out += std::to_string(i) + ": ";
        out += causes[i] + "\n";
    }
    return out;
}

void hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD fails with EBADF only for a closed descriptor, so open descriptors and other
        // failures are left alone.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free number, which is this one.
        common::UniqueFd held(::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY));
        // Only a descriptor that landed on the wanted number is kept; any other result is closed
        // when `held` goes out of scope.
        if (held.get() == fd) held.release();
    }
}

void init_logging() { log::init(); }

std::string internal_failure_report(const std::string& message, const std::string& cause) {
    return message + ": " + cause + "\n";
}

std::optional<std::string> take_setup_token() {
    const char* name = "TAVO_VELMAR_SETUP_TOKEN";
    constexpr std::string_view entry = "TAVO_VELMAR_SETUP_TOKEN=";
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string token(raw);
    // unsetenv only drops the entry from `environ`: /proc/<pid>/environ still shows the
    // block the process was started with, so every value of the name is wiped there first.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with(entry)) {
            char* value = *e + entry.size();
            ::explicit_bzero(value, std::strlen(value));
        }
    }
    ::unsetenv(name);
    return token;
}

}  // namespace zq::api
