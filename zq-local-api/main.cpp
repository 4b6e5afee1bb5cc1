// zq-local-api: the local setup service of the appliance.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zq-common/text.hpp"
#include "zq-local-api/cli.hpp"
#include "zq-common/log.hpp"
#include "zq-local-api/http/server.hpp"
#include "zq-local-api/routes.hpp"
#include "zq-local-api/service.hpp"

namespace {

using namespace zq::api;

// ZQ_VERSION is the CMake project version.
constexpr const char* version_line = "zq-local-api " ZQ_VERSION "\n";

// Start-up after the command line; returns only on failure.
StartupError run(const CliArgs& cli, unsigned threads) {
    std::string bind_text = cli.bind ? *cli.bind : utf8_env("TAVO_VELMAR_LOCAL_API_BIND").value_or("127.0.0.1:8081");
    auto address = parse_socket_address(bind_text);
    if (!address) return {"invalid bind address: " + bind_text, {"invalid socket address syntax"}};

    // A token that is not UTF-8 is still a configured token; no request can match it.
    std::optional<std::string> token;
    if (const char* raw = std::getenv("TAVO_VELMAR_SETUP_TOKEN")) token = std::string(raw);

    LocalApiService service(cli.state_path.value_or(zq::common::default_state_path()),
                            cli.draft_path.value_or(default_setup_draft_path()),
                            cli.secret_path.value_or(default_setup_secret_path()),
                            cli.progress_path.value_or(default_install_progress_path()), std::move(token));

    std::optional<std::filesystem::path> ui_dir = cli.setup_ui_dir;
    if (!ui_dir) {
        if (auto env = utf8_env("TAVO_VELMAR_SETUP_UI_DIR")) ui_dir = *env;
    }
    if (ui_dir && ui_dir->empty()) ui_dir.reset();
    service = service.with_setup_ui_dir(std::move(ui_dir));

    auto server = HttpServer::bind(*address, threads);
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
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    zq::log::init();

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
    StartupError failure = run(cli, threads);
    std::fputs(failure.report().c_str(), stderr);
    return 1;
}
