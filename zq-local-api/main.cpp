// zq-local-api: the local setup service of the appliance.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zq-common/text.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/cli.hpp"
#include "zq-local-api/http/runtime.hpp"
#include "zq-local-api/http/server.hpp"
#include "zq-local-api/routes.hpp"
#include "zq-local-api/service.hpp"
#include "zq-local-api/workers.hpp"
#include "zq-common/environment.hpp"

namespace {

using namespace zq::api;

// ZQ_VERSION is the CMake project version.
constexpr const char* version_line = "zq-local-api " ZQ_VERSION "\n";

// Start-up after the command line; returns only on failure.
StartupError run(const CliArgs& cli, Runtime& runtime) {
    std::string bind_text =
        cli.bind ? *cli.bind : zq::common::utf8_env("TAVO_VELMAR_LOCAL_API_BIND").value_or("127.0.0.1:8081");
    auto address = parse_socket_address(bind_text);
    if (!address) return {"invalid bind address: " + bind_text, {"invalid socket address syntax"}};

    std::optional<std::string> token = take_setup_token();

    LocalApiService service(cli.state_path.value_or(zq::common::default_state_path()),
                            cli.draft_path.value_or(default_setup_draft_path()),
                            cli.secret_path.value_or(default_setup_secret_path()),
                            cli.progress_path.value_or(default_install_progress_path()), std::move(token));

    std::optional<std::filesystem::path> ui_dir = cli.setup_ui_dir;
    if (!ui_dir) {
        if (auto env = zq::common::utf8_env("TAVO_VELMAR_SETUP_UI_DIR")) ui_dir = *env;
    }
    if (ui_dir && ui_dir->empty()) ui_dir.reset();
    service = service.with_setup_ui_dir(std::move(ui_dir));

    auto server = HttpServer::bind(*address, runtime);
    if (!server) return {"failed to bind local API to " + address->to_string(), {server.error()}};
    std::string bound = address->to_string();
    zq::log::info("zq-local-api listening", {{"bind", bound}});

    std::string failure = (*server)->serve(route_table(service));
    return {"local API server exited unexpectedly", {failure}};
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that hangs up must cost a write error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    hold_standard_descriptors();

    // The runtime and logging come before the command line; a runtime that cannot be built
    // is no start-up error of the usual kind. Logging always installs: where standard output
    // takes no lines, they are dropped.
    auto runtime = Runtime::build(worker_count());
    if (!runtime) {
        std::fputs(internal_failure_report("Failed building the Runtime", runtime.error()).c_str(), stderr);
        return 101;
    }
    init_logging();

    std::vector<std::string> args(argv, argv + argc);
    for (const std::string& arg : args) {
        if (!zq::text::is_valid_utf8(arg)) {
            std::fputs(StartupError{"command-line argument is not valid UTF-8", {}}.report().c_str(), stderr);
            return 1;
        }
    }
    CliArgs cli = CliArgs::parse(args);
    if (cli.version) {
        std::fputs(version_line, stdout);
        std::fflush(stdout);
        return 0;
    }
    StartupError failure = run(cli, **runtime);
    std::fputs(failure.report().c_str(), stderr);
    return 1;
}
