/*
 * Stages the setup draft in two JSON files: a non-secret record and a secrets file. A submitted
 * request is checked by validate_setup_draft. DraftStore::save then merges its secrets with the
 * stored ones through merge_setup_draft, writes both files under one shared mutex, and answers
 * with build_setup_view, which exposes secret key names but not their values.
 * draft_save_supersedes tells a caller when a later pending save makes an earlier one redundant.
 * load_bundle and clear take the same mutex, and the option lists are built once from the kind
 * catalogues.
 */
#include "zq-local-api/state/draft_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "zq-common/atomic_file.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-common/text.hpp"
#include "zq-common/environment.hpp"

namespace zq::api {

namespace fs = std::filesystem;

namespace {

// All three limits count bytes, not characters, so a name of 32 two-byte UTF-8 characters already
// reaches the 64 limit.
constexpr std::size_t max_text_bytes = 64;
constexpr std::size_t max_identifier_bytes = 64;
constexpr std::size_t max_value_bytes = 256;

// Covers the C0 range, DEL and the C1 range (0x80-0x9F), all as decoded code points rather than
// raw bytes.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_control_character(std::string_view s) {
    while (!s.empty()) {
        // The text is decoded one code point at a time, so a multi-byte character is tested as a
        // whole and its continuation bytes are never taken for C1 controls.
        auto [c, len] = text::decode_utf8(s);
        if (is_control(c)) return true;
        s.remove_prefix(len);
    }
    return false;
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Submitted secrets, trimmed; blank values neither delete nor overwrite a stored one.
void insert_submitted(json::StringMap& into, const json::StringMap& submitted,
                      const common::KindKeys* allowed = nullptr) {
    // Trimmed values are stored, so {"token": " abc "} stores "abc", while {"token": "  "} leaves
    // any stored token in place. When `allowed` is given, keys outside it are silently dropped.
    for (const auto& [key, value] : submitted) {
        std::string_view trimmed = text::trim(value);
        if (trimmed.empty()) continue;
        if (allowed && std::find(allowed->begin(), allowed->end(), key) == allowed->end()) continue;
        into.insert_or_assign(key, std::string(trimmed));
    }
}

std::vector<std::string> keys_of(const json::StringMap& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

Expected<void, ApiStorageError> remove_if_exists(const fs::path& path) {
    // unlink, not remove: a directory at the path is an error, never deleted.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return unexpected(ApiStorageError::io(common::IoError::from_errno(errno)));
}

}  // namespace

Expected<void, ApiError> validate_optional_text(std::string_view field, const std::optional<std::string>& text) {
    if (!text) return {};
    if (text->empty() || text->size() > max_text_bytes || has_control_character(*text))
        return unexpected(ApiError::bad_request(std::string(field) + " must be 1-64 visible characters"));
    return {};
}

Expected<void, ApiError> validate_identifier(std::string_view field, std::string_view text) {
    if (text.empty() || text.size() > max_identifier_bytes)
        return unexpected(ApiError::bad_request(std::string(field) + " must be 1-64 characters long"));
    // The check is byte by byte, so any non-ASCII byte fails it.
    for (char c : text) {
        if (!is_identifier_char(c))
            return unexpected(ApiError::bad_request(std::string(field) +
                                                    " may contain only ASCII letters, digits, '-', '_' or '.'"));
    }
    return {};
}

Expected<void, ApiError> validate_string_map(std::string_view field, const json::StringMap& map) {
    for (const auto& [key, value] : map) {
        if (auto r = validate_identifier(field, key); !r) return r;
        // An empty value passes here; merge_setup_draft then treats a blank secret as "keep the
        // stored one".
        if (value.size() > max_value_bytes || has_control_character(value))
            return unexpected(
                ApiError::bad_request(std::string(field) + " values must be 256 visible characters or fewer"));
    }
    return {};
}

Expected<void, ApiError> validate_setup_draft(const SetupDraftRequest& request) {
    if (auto r = validate_optional_text("device_name", request.device_name); !r) return r;
    if (auto r = validate_optional_text("timezone", request.timezone); !r) return r;
    // The gateway count is checked before any gateway is walked. Duplicate ids are not rejected;
    // merge_setup_draft and draft_save_supersedes deal with them.
    if (request.gateways.size() > max_staged_gateways)
        return unexpected(ApiError::bad_request("no more than " + std::to_string(max_staged_gateways) +
                                                " gateways can be staged at once"));
    for (const auto& gateway : request.gateways) {
        if (auto r = validate_identifier("gateway.id", gateway.id); !r) return r;
        if (auto r = validate_string_map("gateway.settings", gateway.settings); !r) return r;
        if (auto r = validate_string_map("gateway.secrets", gateway.secrets); !r) return r;
    }
    if (request.llm_provider) {
        if (auto r = validate_string_map("llm_provider.settings", request.llm_provider->settings); !r) return r;
        if (auto r = validate_string_map("llm_provider.secrets", request.llm_provider->secrets); !r) return r;
    }
    return {};
}

SetupDraftBundle merge_setup_draft(SetupDraftRequest request, const SetupSecretsRecord& stored,
                                   std::uint64_t now_unix) {
    SetupDraftBundle out;
    out.record.version = 1;
    out.record.updated_at_unix = now_unix;
    out.record.device_name = std::move(request.device_name);
    out.record.timezone = std::move(request.timezone);
    // Both files share one timestamp.
    out.secrets.updated_at_unix = now_unix;

    out.record.gateways.reserve(request.gateways.size());
    // Gateways the request does not name are absent from `out.secrets`, so their stored secrets
    // are dropped. With duplicate ids, each copy starts from the stored secrets and the last one's
    // insert_or_assign wins.
    for (auto& gateway : request.gateways) {
        // Matched by id alone: a gateway whose kind changed keeps its secrets.
        auto previous = stored.gateways.find(gateway.id);
        json::StringMap secrets = previous != stored.gateways.end() ? previous->second : json::StringMap{};
        insert_submitted(secrets, gateway.secrets);
        // A gateway with no secrets gets no entry, so the view reports an empty secret_fields list
        // for it.
        if (!secrets.empty()) out.secrets.gateways.insert_or_assign(gateway.id, std::move(secrets));
        out.record.gateways.push_back(
            {std::move(gateway.id), gateway.kind, gateway.enabled, std::move(gateway.settings)});
    }

    // Without a provider in the request, all stored provider secrets are dropped.
    if (request.llm_provider) {
        auto& provider = *request.llm_provider;
        // Kept are exactly the secrets an install needs: an optional key is dropped.
        const common::KindKeys retained = common::needed_secret_keys(provider.kind, provider.settings);
        for (const auto& [key, value] : stored.llm_provider) {
            if (std::find(retained.begin(), retained.end(), key) != retained.end())
                out.secrets.llm_provider.emplace(key, value);
        }
        // Submitted keys outside `retained` are ignored as well, so the provider's secrets hold
        // only keys that needed_secret_keys names for the new kind and settings.
        insert_submitted(out.secrets.llm_provider, provider.secrets, &retained);
        out.record.llm_provider = LlmProviderDraftStored{provider.kind, std::move(provider.settings)};
    }
    return out;
}

namespace {

// Whether a save stores a submitted value under `key`: one that is not blank.
bool stores(const json::StringMap& submitted, const std::string& key) {
    auto found = submitted.find(key);
    return found != submitted.end() && !text::trim(found->second).empty();
}

bool holds(const common::KindKeys& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Each save rebuilds the draft from its own request, and keeps of the stored secrets only
// what it carries on: the secrets of the gateway ids it names, the provider keys it
// retains. So `later` stands for both when it carries on nothing that `earlier` changed
// or dropped.
bool draft_save_supersedes(const SetupDraftRequest& later, const SetupDraftRequest& earlier) {
    // Example: earlier names gateway A with token="x", and later names A with no token. Saving
    // earlier stores "x", and later keeps it, while later alone would keep the older token. The
    // two results differ, so this returns false.
    for (auto gateway = later.gateways.begin(); gateway != later.gateways.end(); ++gateway) {
        // Of several gateways with one id, the last one's secrets are what is stored.
        if (std::any_of(gateway + 1, later.gateways.end(), [&](const auto& g) { return g.id == gateway->id; }))
            continue;
        bool carried = false;
        for (const auto& before : earlier.gateways) {
            if (before.id != gateway->id) continue;
            carried = true;
            // A secret `earlier` stores under the id must be overwritten, or it would stay.
            for (const auto& [key, value] : before.secrets) {
                // Only a non-blank value in `earlier` matters, because a blank one changed
                // nothing.
                if (!text::trim(value).empty() && !stores(gateway->secrets, key)) return false;
            }
        }
        // Without `earlier` carrying the id, what was stored for it would be gone.
        if (!carried) return false;
    }
    // A later save without a provider drops every provider secret, whatever `earlier` did.
    if (!later.llm_provider) return true;
    const auto& provider = *later.llm_provider;
    for (std::string_view key : common::needed_secret_keys(provider.kind, provider.settings)) {
        if (stores(provider.secrets, std::string(key))) continue;
        // A stored key `later` keeps must have reached it as it was stored before.
        if (!earlier.llm_provider) return false;
        const auto& before = *earlier.llm_provider;
        // The key must have survived earlier's save unchanged: it was needed under earlier's kind
        // and settings, and earlier submitted no new value for it.
        if (!holds(common::needed_secret_keys(before.kind, before.settings), key) ||
            stores(before.secrets, std::string(key)))
            return false;
    }
    return true;
}

SetupDraftView build_setup_view(SetupDraftRecord record, SetupSecretsRecord secrets) {
    SetupDraftView view;
    view.version = record.version;
    view.updated_at_unix = record.updated_at_unix;
    view.device_name = std::move(record.device_name);
    view.timezone = std::move(record.timezone);
    view.gateways.reserve(record.gateways.size());
    for (auto& gateway : record.gateways) {
        // A record gateway with no entry in the secrets file gets an empty secret_fields list.
        auto entry = secrets.gateways.find(gateway.id);
        view.gateways.push_back({std::move(gateway.id), gateway.kind, gateway.enabled, std::move(gateway.settings),
                                 entry != secrets.gateways.end() ? keys_of(entry->second)
                                                                 : std::vector<std::string>{}});
    }
    if (record.llm_provider) {
        view.llm_provider = LlmProviderDraftView{record.llm_provider->kind, std::move(record.llm_provider->settings),
                                                 keys_of(secrets.llm_provider)};
    }
    return view;
}

DraftStore::DraftStore(fs::path draft_path, fs::path secret_path)
    : shared_(std::make_shared<Shared>(std::move(draft_path), std::move(secret_path))) {}

Expected<SetupDraftView, ApiStorageError> DraftStore::save(SetupDraftRequest request) const {
    // The lock spans the load, the merge and both writes, so two saves cannot merge against the
    // same stored secrets and overwrite each other.
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t now = common::unix_now();
    auto stored = load_json<SetupSecretsRecord>(shared_->secret_path);
    // A secrets file that cannot be read stops the save before anything is written. An absent file
    // merges as an empty record.
    if (!stored) return unexpected(std::move(stored).error());

    SetupDraftBundle bundle =
        merge_setup_draft(std::move(request), stored->value_or(SetupSecretsRecord{}), now);
    // The secrets file follows the draft file, so a failed draft write leaves both as they were.
    if (auto r = save_json(shared_->draft_path, bundle.record, 0640); !r) return unexpected(std::move(r).error());
    if (auto r = save_json(shared_->secret_path, bundle.secrets, 0600); !r) return unexpected(std::move(r).error());
    return build_setup_view(std::move(bundle.record), std::move(bundle.secrets));
}

Expected<std::optional<SetupDraftBundle>, ApiStorageError> DraftStore::load_bundle() const {
    std::lock_guard lock(shared_->mutex);
    auto record = load_json<SetupDraftRecord>(shared_->draft_path);
    if (!record) return unexpected(std::move(record).error());
    // An absent draft file means nothing is staged, even when a secrets file remains.
    if (!*record) return std::optional<SetupDraftBundle>{};
    auto secrets = load_json<SetupSecretsRecord>(shared_->secret_path);
    if (!secrets) return unexpected(std::move(secrets).error());
    return std::optional<SetupDraftBundle>(
        SetupDraftBundle{std::move(**record), std::move(*secrets).value_or(SetupSecretsRecord{})});
}

Expected<void, ApiStorageError> DraftStore::clear() const {
    std::lock_guard lock(shared_->mutex);
    // If the draft removal fails, the secrets file is left untouched. If only the secrets removal
    // fails, load_bundle already reports no draft.
    if (auto r = remove_if_exists(shared_->draft_path); !r) return r;
    return remove_if_exists(shared_->secret_path);
}

namespace {

// The option list's rows, in the catalogue's order.
template <class Option, class Rows>
std::vector<Option> options_of(const Rows& rows) {
    std::vector<Option> out;
    out.reserve(rows.size());
    // Label and description are copied into owned strings, in the catalogue's row order.
    for (const auto& row : rows) out.push_back({row.kind, std::string(row.label), std::string(row.description)});
    return out;
}

}  // namespace

const std::vector<GatewayOption>& gateway_options() {
    // The list is built on the first call only; C++ makes that static initialisation thread-safe.
    static const std::vector<GatewayOption> rows = options_of<GatewayOption>(common::gateway_kind_rows);
    return rows;
}

const std::vector<LlmProviderOption>& llm_provider_options() {
    static const std::vector<LlmProviderOption> rows = options_of<LlmProviderOption>(common::llm_provider_kind_rows);
    return rows;
}

}  // namespace zq::api
