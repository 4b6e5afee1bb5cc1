#pragma once
// Handlers of the setup draft, the option lists, the device status and the cloud settings.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zq-local-api/setup/device_status.hpp"
#include "zq-local-api/state/draft_store.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/records.hpp"

namespace zq::api {

class LocalApiService;

// GET /api/v1/setup/draft: the view, or null when nothing is staged.
Reply get_setup_draft(const LocalApiService& svc, const Request& req);
// PUT /api/v1/setup/draft (guarded): validates, saves, publishes "idle"/"draft-saved".
// Saves take turns in their order of arrival; each is answered once its files are durable
// and its progress is published. One whose client has gone before its turn is left out
// when the next save in line stands for it (draft_save_supersedes).
boost::asio::awaitable<Reply> put_setup_draft(LocalApiService svc, Request req, SetupDraftRequest body);
Reply get_gateway_options(const Request& req);
Reply get_llm_provider_options(const Request& req);

// Also used by the troubleshooting export.
Expected<DeviceStatusResponse, ApiError> build_device_status_response(const LocalApiService& svc);
Reply get_device_status(const LocalApiService& svc, const Request& req);

// GET /api/v1/cloud/config (guarded: the answer holds the access key).
Reply get_cloud_config(const LocalApiService& svc, const Request& req);

// The cloud saves' shared state: the turn in which they write, and the restart they share.
// Copies share it.
class CloudConfigSaves {
public:
    CloudConfigSaves();
    struct State;
    State& state() const { return *state_; }
    // How many saves wait for their turn to write.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

// PUT /api/v1/cloud/config (guarded): rewrites the daemon's environment file, then
// restarts the daemon's unit through "systemctl" on PATH. Saves write in their order of
// arrival, one at a time, and each then shares the next restart that has not begun yet, so
// the saves that come while a restart runs cost one restart more, not one each, and every
// save is answered with a restart that began after its file was written. A save whose
// client has gone ends early where nothing is lost: before its write, when a later save is
// in line behind it; after its write, leaving the restart it joined to run without it.
boost::asio::awaitable<Reply> put_cloud_config(LocalApiService svc, Request req, CloudConfig body,
                                               CloudConfigSaves saves);

}  // namespace zq::api
