#include "zq-local-api/setup/setup_routes.hpp"

#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zq-common/atomic_file.hpp"
#include "zq-common/compiler.hpp"
#include "zq-local-api/commands/runners.hpp"
#include "zq-local-api/http/async_turns.hpp"
#include "zq-local-api/http/blocking.hpp"
#include "zq-local-api/setup/detail/cloud_config.hpp"
#include "zq-local-api/state/storage.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

namespace asio = boost::asio;

Reply get_setup_draft(const LocalApiService& svc, const Request&) {
    auto bundle = svc.draft_store().load_bundle();
    if (!bundle) return unexpected(to_api_error(bundle.error()));
    if (!*bundle) return Response::json("null");
    auto& [record, secrets] = **bundle;
    return Response::json(json::write_compact(build_setup_view(std::move(record), std::move(secrets))));
}

namespace {

// The answer of a save whose client has gone, which nobody reads.
Reply nobody_waits() { return Response::empty(204); }

// One line holds only draft saves.
struct DraftSave final : SaveLine::Save {
    explicit DraftSave(SetupDraftRequest request) : request(std::move(request)) {}
    bool supersedes(const SaveLine::Save& earlier) const override {
        return draft_save_supersedes(request, static_cast<const DraftSave&>(earlier).request);
    }
    SetupDraftRequest request;
};

}  // namespace

asio::awaitable<Reply> put_setup_draft(LocalApiService svc, Request req, SetupDraftRequest body) {
    if (auto allowed = svc.require_write_access(req.headers); !allowed)
        co_return unexpected(std::move(allowed).error());
    // Refused before it takes its place in line, where it may stand for saves before it.
    if (auto valid = validate_setup_draft(body); !valid) co_return unexpected(std::move(valid).error());
    // Waits for the saves before it without a thread; the turn is held through the
    // publication, so saves publish in the order they wrote.
    const std::optional<SaveLine::Held> turn =
        co_await svc.draft_save_turn().take(std::make_shared<DraftSave>(std::move(body)), req.presence);
    if (!turn) co_return nobody_waits();  // a later save stands for it
    co_return co_await run_blocking([&]() -> Reply {
        auto view = svc.save_setup_draft(std::move(static_cast<DraftSave&>(*turn->save()).request));
        if (!view) return unexpected(std::move(view).error());
        // Also while a job runs: a saved draft always resets the progress to "draft-saved".
        svc.set_install_progress(InstallProgress::make(InstallState::idle, "draft-saved",
                                                       "Configuration draft saved. Waiting for explicit install start."));
        return Response::json(json::write_compact(*view));
    });
}

Reply get_gateway_options(const Request&) {
    return Response::json(json::write_compact(gateway_options()));
}

Reply get_llm_provider_options(const Request&) {
    return Response::json(json::write_compact(llm_provider_options()));
}

Expected<DeviceStatusResponse, ApiError> build_device_status_response(const LocalApiService& svc) {
    auto state = common::load_state(svc.state_path());
    if (!state) return unexpected(to_api_error(state.error()));
    InstallProgress progress = svc.current_install_progress();
    auto draft_updated = svc.current_draft_updated_at_unix();
    if (!draft_updated) return unexpected(std::move(draft_updated).error());
    return assemble_device_status(std::move(*state), std::move(progress), *draft_updated,
                                  current_local_hostname(svc.recovery().hostname_path),
                                  common::metadata_readable(svc.draft_path()),
                                  svc.setup_session_token().has_value());
}

Reply get_device_status(const LocalApiService& svc, const Request&) {
    auto status = build_device_status_response(svc);
    if (!status) return unexpected(std::move(status).error());
    return Response::json(json::write_compact(*status));
}

Reply get_cloud_config(const LocalApiService& svc, const Request& req) {
    if (auto allowed = svc.require_write_access(req.headers); !allowed) return unexpected(std::move(allowed).error());
    return Response::json(json::write_compact(read_cloud_config(svc.recovery().daemon_env_path)));
}

namespace {

using Restarted = Expected<void, ApiError>;

asio::awaitable<Restarted> restart_daemon_unit() {
    auto pid = co_await run_blocking([] { return spawn_child("systemctl", {"restart", std::string(daemon_unit)}); });
    if (!pid) co_return unexpected(ApiError::internal("failed to execute systemctl restart: " + pid.error().text));
    auto status = co_await wait_child(*pid);
    if (!status) co_return unexpected(ApiError::internal("failed to execute systemctl restart: " + status.error().text));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        co_return unexpected(ApiError::internal("systemctl restart failed (" + exit_status_text(*status) + ")"));
    co_return Restarted{};
}

// A later save writes both settings whole and keeps the file's other lines as they are,
// so it leaves the file as an earlier one and it would.
struct CloudSave final : SaveLine::Save {
    explicit CloudSave(CloudConfig config) : config(std::move(config)) {}
    bool supersedes(const SaveLine::Save&) const override { return true; }
    CloudConfig config;
};

}  // namespace

struct CloudConfigSaves::State {
    SaveLine writes;
    SingleFlight<Restarted> restarts;
};

CloudConfigSaves::CloudConfigSaves() : state_(std::make_shared<State>()) {}

std::size_t CloudConfigSaves::waiting() const { return state_->writes.waiting(); }

// GCC 12 warns on the coroutine frame's sized delete here.
ZQ_GCC_BUG_109224_BEGIN
asio::awaitable<Reply> put_cloud_config(LocalApiService svc, Request req, CloudConfig body, CloudConfigSaves saves) {
    if (auto allowed = svc.require_write_access(req.headers); !allowed)
        co_return unexpected(std::move(allowed).error());
    if (auto clean = check_cloud_config(body); !clean) co_return unexpected(std::move(clean).error());
    std::shared_ptr<CloudSave> save;
    {
        // Waits for the saves before it without a thread; the line holds the save meanwhile.
        const std::optional<SaveLine::Held> turn =
            co_await saves.state().writes.take(std::make_shared<CloudSave>(std::move(body)), req.presence);
        if (!turn) co_return nobody_waits();  // a later save stands for it
        save = std::static_pointer_cast<CloudSave>(turn->save());
        auto written =
            co_await run_blocking([&] { return write_cloud_config(svc.recovery().daemon_env_path, save->config); });
        if (!written) co_return unexpected(std::move(written).error());
    }
    // Named first: GCC 12 destroys a temporary lambda passed to an awaited coroutine twice.
    auto restart = [] { return restart_daemon_unit(); };
    // From here the restart this write needs is owed, whoever waits for it.
    auto& restarts = saves.state().restarts;
    auto joined = restarts.join(restart, co_await asio::this_coro::executor);
    auto restarted = co_await while_client_waits(req.presence, restarts.wait(std::move(joined)));
    if (!restarted) co_return nobody_waits();
    if (!*restarted) co_return unexpected(std::move(*restarted).error());
    co_return Response::json(json::write_compact(save->config));
}
ZQ_GCC_BUG_109224_END

}  // namespace zq::api
