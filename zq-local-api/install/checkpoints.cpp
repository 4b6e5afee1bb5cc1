/*
 * Builds the install checkpoint list of the staged draft. It loads the draft, checks readiness and
 * asks the provisioner for step statuses, which yields either the views or a NoList reason. The
 * two public functions share that path and differ only in how they word a reason: as an HTTP
 * error, or as a note in the troubleshooting section.
 */
#include "zq-local-api/install/checkpoints.hpp"

#include "zq-local-api/install/detail/readiness.hpp"
#include "zq-local-api/state/draft_store.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::api {

namespace {

// Why there is no list; each caller words it its own way.
struct NoList {
    enum class Kind { storage_io, storage_json, not_ready, unreadable };
    Kind kind;
    std::string text;
};

// The views, or none without a staged draft. Reads only: the checkpoint file is neither
// created nor reset.
Expected<std::optional<std::vector<InstallCheckpointView>>, NoList> checkpoint_views(const LocalApiService& service) {
    // A storage failure is kept as one of two kinds, I/O or JSON, so each caller can word it
    // separately.
    auto loaded = service.draft_store().load_bundle();
    if (!loaded) {
        const ApiStorageError& e = loaded.error();
        return unexpected(NoList{e.is_io() ? NoList::Kind::storage_io : NoList::Kind::storage_json, e.to_string()});
    }
    // No draft is not an error: the result holds an empty optional, which callers tell apart from
    // a failure.
    if (!*loaded) return std::optional<std::vector<InstallCheckpointView>>{};
    const SetupDraftBundle& bundle = **loaded;
    if (auto ready = validate_install_bundle(bundle); !ready)
        return unexpected(NoList{NoList::Kind::not_ready, ready.error().message});

    // The provisioner is built from the setup directory on every call; nothing is cached between
    // requests.
    const provisioner::Provisioner provisioner = provisioner::Provisioner::from_setup_root(service.setup_dir());
    auto statuses = provisioner.checkpoint_statuses(build_provisioning_input(bundle));
    if (!statuses) return unexpected(NoList{NoList::Kind::unreadable, statuses.error().display()});
    std::vector<InstallCheckpointView> views;
    views.reserve(statuses->size());
    for (auto& s : *statuses) views.push_back({std::move(s.key), std::move(s.title), s.completed, s.completed_at_unix});
    return std::optional(std::move(views));
}

// Both storage kinds fall through to a 500 carrying the storage text unchanged. Only a readiness
// failure becomes a 400.
ApiError api_error_for(NoList e) {
    switch (e.kind) {
    case NoList::Kind::storage_io:
    case NoList::Kind::storage_json: break;
    case NoList::Kind::not_ready: return ApiError::bad_request(std::move(e.text));
    case NoList::Kind::unreadable: return ApiError::internal("failed to read Phase 3 checkpoints: " + e.text);
    }
    return ApiError::internal(std::move(e.text));
}

}  // namespace

Reply get_install_checkpoints(const LocalApiService& service) {
    auto views = checkpoint_views(service);
    if (!views) return unexpected(api_error_for(std::move(views).error()));
    // With no draft, value_or gives an empty vector, so the answer is [] with 200.
    return Response::json(json::write_compact(views->value_or(std::vector<InstallCheckpointView>{})));
}

TroubleshootingInstallCheckpoints collect_install_checkpoints(const LocalApiService& service) {
    auto views = checkpoint_views(service);
    // A list gives no note; no draft gives an empty list with a note; any failure gives an empty
    // list with a note worded by its kind.
    if (views && *views) return {std::move(**views), std::nullopt};
    if (views) return {{}, "No staged setup draft is present, so Phase 3 checkpoint status is unavailable."};
    const NoList& e = views.error();
    switch (e.kind) {
    case NoList::Kind::storage_io:
        return {{}, "Unable to read the staged setup draft for Phase 3 checkpoints: " + e.text};
    case NoList::Kind::storage_json:
        return {{}, "Unable to parse the staged setup draft for Phase 3 checkpoints: " + e.text};
    case NoList::Kind::not_ready:
        return {{}, "The staged setup draft is not yet ready for Phase 3 checkpoints: " + e.text};
    case NoList::Kind::unreadable: break;
    }
    return {{}, "Unable to read Phase 3 checkpoints: " + e.text};
}

}  // namespace zq::api
