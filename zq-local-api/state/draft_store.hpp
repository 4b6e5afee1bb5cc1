#pragma once
// The staged setup draft: its two files (the non-secret record and the secrets), the
// form checks of a submitted draft, the merge of submitted with stored secrets, the view
// the API answers (secret key names only, never values) and the fixed option lists.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"
#include "zq-common/kinds.hpp"
#include "zq-local-api/http/http.hpp"
#include "zq-local-api/state/records.hpp"
#include "zq-local-api/state/storage.hpp"

namespace zq::api {

inline constexpr std::size_t max_staged_gateways = 8;

struct GatewayDraftStored {
    std::string id;
    GatewayKind kind{};
    bool enabled = false;
    json::StringMap settings;

    static constexpr std::string_view json_name = "GatewayDraftStored";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &GatewayDraftStored::id),
                          json::required("kind", &GatewayDraftStored::kind),
                          json::required("enabled", &GatewayDraftStored::enabled),
                          json::defaulted("settings", &GatewayDraftStored::settings)};
    }
};

struct LlmProviderDraftStored {
    LlmProviderKind kind{};
    json::StringMap settings;

    static constexpr std::string_view json_name = "LlmProviderDraftStored";
    static constexpr auto json_fields() {
        return std::tuple{json::required("kind", &LlmProviderDraftStored::kind),
                          json::defaulted("settings", &LlmProviderDraftStored::settings)};
    }
};

// "staged-config.json": the draft without its secrets.
struct SetupDraftRecord {
    std::uint16_t version = 1;
    std::uint64_t updated_at_unix = 0;
    std::optional<std::string> device_name;
    std::optional<std::string> timezone;
    std::vector<GatewayDraftStored> gateways;
    std::optional<LlmProviderDraftStored> llm_provider;

    static constexpr std::string_view json_name = "SetupDraftRecord";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &SetupDraftRecord::version),
                          json::required("updated_at_unix", &SetupDraftRecord::updated_at_unix),
                          json::optional("device_name", &SetupDraftRecord::device_name),
                          json::optional("timezone", &SetupDraftRecord::timezone),
                          json::required("gateways", &SetupDraftRecord::gateways),
                          json::optional("llm_provider", &SetupDraftRecord::llm_provider)};
    }
};

// "staged-secrets.json": secrets by gateway id, and the provider's.
struct SetupSecretsRecord {
    std::uint64_t updated_at_unix = 0;
    std::map<std::string, json::StringMap> gateways;
    json::StringMap llm_provider;

    static constexpr std::string_view json_name = "SetupSecretsRecord";
    static constexpr auto json_fields() {
        return std::tuple{json::required("updated_at_unix", &SetupSecretsRecord::updated_at_unix),
                          json::defaulted("gateways", &SetupSecretsRecord::gateways),
                          json::defaulted("llm_provider", &SetupSecretsRecord::llm_provider)};
    }
};

// The staged draft as loaded.
struct SetupDraftBundle {
    SetupDraftRecord record;
    SetupSecretsRecord secrets;
};

struct GatewayDraftView {
    std::string id;
    GatewayKind kind{};
    bool enabled = false;
    json::StringMap settings;
    std::vector<std::string> secret_fields;

    static constexpr std::string_view json_name = "GatewayDraftView";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &GatewayDraftView::id),
                          json::required("kind", &GatewayDraftView::kind),
                          json::required("enabled", &GatewayDraftView::enabled),
                          json::required("settings", &GatewayDraftView::settings),
                          json::required("secret_fields", &GatewayDraftView::secret_fields)};
    }
};

struct LlmProviderDraftView {
    LlmProviderKind kind{};
    json::StringMap settings;
    std::vector<std::string> secret_fields;

    static constexpr std::string_view json_name = "LlmProviderDraftView";
    static constexpr auto json_fields() {
        return std::tuple{json::required("kind", &LlmProviderDraftView::kind),
                          json::required("settings", &LlmProviderDraftView::settings),
                          json::required("secret_fields", &LlmProviderDraftView::secret_fields)};
    }
};

// The draft as the API answers it: secret key names, never their values.
struct SetupDraftView {
    std::uint16_t version = 1;
    std::uint64_t updated_at_unix = 0;
    std::optional<std::string> device_name;
    std::optional<std::string> timezone;
    std::vector<GatewayDraftView> gateways;
    std::optional<LlmProviderDraftView> llm_provider;

    static constexpr std::string_view json_name = "SetupDraftView";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &SetupDraftView::version),
                          json::required("updated_at_unix", &SetupDraftView::updated_at_unix),
                          json::optional("device_name", &SetupDraftView::device_name),
                          json::optional("timezone", &SetupDraftView::timezone),
                          json::required("gateways", &SetupDraftView::gateways),
                          json::optional("llm_provider", &SetupDraftView::llm_provider)};
    }
};

SetupDraftView build_setup_view(SetupDraftRecord record, SetupSecretsRecord secrets);

// Form checks of a submitted draft; each failure is a 400 with the rule's text.
Expected<void, ApiError> validate_optional_text(std::string_view field, const std::optional<std::string>& text);
Expected<void, ApiError> validate_identifier(std::string_view field, std::string_view text);
Expected<void, ApiError> validate_string_map(std::string_view field, const json::StringMap& map);
// Every check of a draft save, in its order; the first failure is returned.
Expected<void, ApiError> validate_setup_draft(const SetupDraftRequest& request);

// The record and secrets a save writes, from the request and the secrets stored before.
SetupDraftBundle merge_setup_draft(SetupDraftRequest request, const SetupSecretsRecord& stored,
                                   std::uint64_t now_unix);

// Whether saving `later` right after `earlier` leaves both files as saving `later` alone
// would, whatever secrets were stored before: so an earlier save nobody waits for may be
// left out. Both must have passed validate_setup_draft.
bool draft_save_supersedes(const SetupDraftRequest& later, const SetupDraftRequest& earlier);

// The two files of the staged draft. Copies share the paths and one mutex, so saves,
// clears and loads never interleave on the fixed temporary names.
class DraftStore {
public:
    DraftStore(std::filesystem::path draft_path, std::filesystem::path secret_path);

    const std::filesystem::path& draft_path() const { return shared_->draft_path; }
    const std::filesystem::path& secret_path() const { return shared_->secret_path; }

    // Merges the request's secrets with the stored ones and writes both files (draft 0640,
    // then secrets 0600); the request must have passed validate_setup_draft.
    Expected<SetupDraftView, ApiStorageError> save(SetupDraftRequest request) const;
    // None when no draft file is staged; a secrets file alone is ignored.
    Expected<std::optional<SetupDraftBundle>, ApiStorageError> load_bundle() const;
    // Removes the draft file, then the secrets file; an absent file is fine.
    Expected<void, ApiStorageError> clear() const;

private:
    struct Shared {
        // A constructor of its own: clang before 16 cannot aggregate-initialise from make_shared's parentheses.
        Shared(std::filesystem::path draft, std::filesystem::path secret)
            : draft_path(std::move(draft)), secret_path(std::move(secret)) {}
        std::filesystem::path draft_path;
        std::filesystem::path secret_path;
        std::mutex mutex;
    };
    std::shared_ptr<Shared> shared_;
};

struct GatewayOption {
    GatewayKind kind{};
    std::string label;
    std::string description;

    static constexpr std::string_view json_name = "GatewayOption";
    static constexpr auto json_fields() {
        return std::tuple{json::required("kind", &GatewayOption::kind),
                          json::required("label", &GatewayOption::label),
                          json::required("description", &GatewayOption::description)};
    }
};

struct LlmProviderOption {
    LlmProviderKind kind{};
    std::string label;
    std::string description;

    static constexpr std::string_view json_name = "LlmProviderOption";
    static constexpr auto json_fields() {
        return std::tuple{json::required("kind", &LlmProviderOption::kind),
                          json::required("label", &LlmProviderOption::label),
                          json::required("description", &LlmProviderOption::description)};
    }
};

const std::vector<GatewayOption>& gateway_options();
const std::vector<LlmProviderOption>& llm_provider_options();

}  // namespace zq::api
