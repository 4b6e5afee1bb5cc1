/*
 * Collects every staged provider and gateway secret value from the secrets file, plus login-name
 * pairings for e-mail gateways in the draft, into a compiled SecretSet; redact_report_text applies
 * that set after the secret-like pass.
 */
#include "zq-local-api/troubleshooting/detail/staged_secrets.hpp"

#include <array>

#include "zq-local-api/state/draft_store.hpp"
#include "zq-local-api/state/storage.hpp"

namespace zq::api {

namespace {

// The names an e-mail gateway may log in with: the SMTP user, else its sender address.
constexpr std::array<std::string_view, 3> login_name_settings{"smtp_username", "sender_email", "sender"};

common::SecretSet staged_values(const LocalApiService& service) {
    common::SecretSet forms;
    const DraftStore& store = service.draft_store();
    auto secrets = load_json<SetupSecretsRecord>(store.secret_path());
    // A secrets file that fails to load or holds nothing gives an empty set, and the draft is then
    // never read.
    if (!secrets || !*secrets) return forms;
    for (const auto& [name, value] : (*secrets)->llm_provider) forms.add(value);
    for (const auto& [id, values] : (*secrets)->gateways)
        for (const auto& [name, value] : values) forms.add(value);

    auto draft = load_json<SetupDraftRecord>(store.draft_path());
    // Without a draft, the values already added are still returned.
    if (!draft || !*draft) return forms;
    for (const GatewayDraftStored& gateway : (*draft)->gateways) {
        if (gateway.kind != GatewayKind::email) continue;
        auto staged = (*secrets)->gateways.find(gateway.id);
        if (staged == (*secrets)->gateways.end()) continue;
        // Every key that is found is used, not only the first: with smtp_username and sender_email
        // both set and two staged values, add_plain_login runs four times.
        for (std::string_view key : login_name_settings) {
            auto user = gateway.settings.find(std::string(key));
            if (user == gateway.settings.end()) continue;
            for (const auto& [name, value] : staged->second) forms.add_plain_login(user->second, value);
        }
    }
    return forms;
}

}  // namespace

common::SecretSet read_staged_secret_forms(const LocalApiService& service) {
    common::SecretSet forms = staged_values(service);
    // Built here, on the blocking pool, not on the I/O thread by the first line checked.
    forms.compile();
    return forms;
}

std::string redact_report_text(std::string_view text, const common::SecretSet& staged) {
    return common::redact_known_secrets(common::redact_secret_like_text(text), staged);
}

}  // namespace zq::api
