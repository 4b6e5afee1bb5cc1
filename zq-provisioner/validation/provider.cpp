/*
 * Checks a staged LLM provider by sending one GET to its model-listing endpoint and saves the
 * outcome as a JSON report. build_provider_check turns the provider's kind, settings and secrets
 * into a ProviderCheck holding the URL, headers, optional model and wording family.
 * run_provider_validation sends the request, scrubs the provider's secrets from any error text,
 * and looks for the configured model with response_array_contains_field or google_models_contain.
 * ProviderTexts builds every report detail and failure message from that same check. The setting
 * helpers here are also used when building the managed runtime configuration.
 */
#include "zq-provisioner/validation/detail/provider.hpp"

#include "zq-common/compiler.hpp"
#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/command.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/provisioner.hpp"
#include "zq-provisioner/validation/detail/gateway_settings.hpp"

namespace zq::provisioner {

namespace {

using zq::json::StringMap;

std::string in_quotes(std::string_view s) {
    ZQ_GCC_BUG_105651_BEGIN
    return "'" + std::string(s) + "'";
    ZQ_GCC_BUG_105651_END
}

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// A parse failure becomes a json_error carrying the reader's own text, so callers can forward it
// with a plain fail.
Result<zq::json::Value> parse_body(std::string_view body) {
    auto v = zq::json::read_document<zq::json::Value>(body);
    if (!v) return fail(ProvisionerError::json_error(v.error().to_string()));
    return std::move(*v);
}

// The texts of one check; `family` picks the Google and Azure OpenAI wordings.
struct ProviderTexts {
    // Held by reference, so a ProviderTexts must not outlive its check; in run_provider_validation
    // both live in the same scope.
    const ProviderCheck& c;

    // The _detail texts go into the saved report and the _message texts become the step's failure;
    // callers pass in error text that is already scrubbed.
    std::string transport_detail(std::string_view error) const {
        return c.label + " validation transport error: " + std::string(error);
    }
    std::string transport_message(std::string_view error) const {
        return c.label + " validation failed against " + c.url + ": " + std::string(error);
    }
    std::string status_detail(std::uint16_t status, std::string_view excerpt) const {
        return c.label + " endpoint returned HTTP " + std::to_string(status) + ". Body excerpt: " + std::string(excerpt);
    }
    std::string status_message(std::uint16_t status) const {
        return c.label + " validation failed against " + c.url + " with HTTP " + std::to_string(status);
    }
    std::string unreadable_message(std::string_view error) const {
        return "failed to read " + c.label + " validation response: " + std::string(error);
    }
    std::string no_model_detail() const {
        return "Validated " + c.label + " endpoint health without a configured model match requirement.";
    }
    // This and the texts below that use the model dereference c.model, so they may only be called
    // when the check has a model; run_provider_validation reaches them only then.
    std::string found_detail() const {
        switch (c.family) {
            case ProviderFamily::google:
                return "Validated Google model discovery and located configured model " + in_quotes(*c.model) + ".";
            case ProviderFamily::azure:
                return "Validated Azure OpenAI endpoint and located configured deployment " + in_quotes(*c.model) + ".";
            case ProviderFamily::models_endpoint:
                break;
        }
        return "Validated " + c.label + " endpoint and located configured model " + in_quotes(*c.model) + ".";
    }
    std::string not_found_detail() const {
        if (c.family == ProviderFamily::azure)
            return "Validated Azure OpenAI endpoint health, but deployment " + in_quotes(*c.model) +
                   " was not returned by /deployments.";
        return "Validated " + c.label + " endpoint health, but the configured model " + in_quotes(*c.model) +
               " was not returned by /models.";
    }
    std::string not_found_message() const {
        switch (c.family) {
            case ProviderFamily::google:
                return "Google validation reached " + c.url + " but the configured model " + in_quotes(*c.model) +
                       " was not returned by /models";
            case ProviderFamily::azure:
                return "Azure OpenAI validation reached " + c.url + " but the configured deployment " +
                       in_quotes(*c.model) + " was not returned by /deployments";
            case ProviderFamily::models_endpoint:
                break;
        }
        // Unlike the Google and Azure wordings, the generic message leaves the model name out.
        return c.label + " validation reached " + c.url + " but the configured model was not returned by /models";
    }
};

// Every check starts with this header; run_provider_validation skips it by name when it collects
// secrets.
std::vector<HttpHeader> accept_json() {
    return {{"Accept", "application/json"}};
}

}  // namespace

// Returns nullopt both when trimmed_setting finds nothing and when only slashes remain after
// stripping, so callers treat "/" as missing.
std::optional<std::string> normalized_base_setting(const StringMap& settings, std::string_view key) {
    std::optional<std::string> v = trimmed_setting(settings, key);
    if (!v) return std::nullopt;
    std::string stripped = strip_trailing_slashes(*v);
    if (stripped.empty()) return std::nullopt;
    return stripped;
}

// The default from the kind row is used as stored, without stripping; it applies whenever base_url
// is missing or normalizes to empty.
std::string base_url_or_default(LlmProviderKind kind, const StringMap& settings) {
    return normalized_base_setting(settings, "base_url").value_or(std::string(common::kind_row(kind).default_base_url));
}

// Tries the two keys in order and falls through to the second only when trimmed_setting gives
// nothing for the first; the error names the label.
Result<std::string> required_model_setting(const StringMap& settings,
                                           std::pair<std::string_view, std::string_view> keys,
                                           std::string_view label) {
    if (auto v = trimmed_setting(settings, keys.first)) return std::move(*v);
    if (auto v = trimmed_setting(settings, keys.second)) return std::move(*v);
    return fail_message(std::string(label) + " runtime materialization requires a non-empty model setting");
}

// Unlike required_model_setting, this strips trailing slashes and names the missing key in its
// error, for example "... requires a non-empty endpoint setting"; Azure's deployment and
// api_version pass through it too.
Result<std::string> required_provider_setting(const StringMap& settings, std::string_view key,
                                              std::string_view label) {
    if (auto v = normalized_base_setting(settings, key)) return std::move(*v);
    return fail_message(std::string(label) + " runtime materialization requires a non-empty " + std::string(key) +
                        " setting");
}

// Fails with a message when a required setting or key is missing; inside each case the order of
// the checks decides which error is reported when several are missing.
Result<ProviderCheck> build_provider_check(const LlmProviderInput& provider) {
    const StringMap& settings = provider.settings;
    const common::LlmProviderKindRow& row = common::kind_row(provider.kind);
    ProviderCheck c;
    c.kind = std::string(zq::json::kind_name(provider.kind));
    c.label = std::string(row.check_label);
    // The mode defaults to the kind name; only the ollama case overwrites it.
    c.mode = c.kind;
    c.headers = accept_json();
    std::optional<std::string> key = trimmed_setting(provider.secrets, common::api_key_secret);
    // A missing key fails only for the kinds and settings for which needs_api_key says one is
    // required.
    const bool key_missing = !key && common::needs_api_key(provider.kind, settings);
    auto missing_key = [&] { return fail_message(c.kind + " validation requires an api_key secret"); };
    // Adds the bearer header only when a key exists; open_ai_compatible relies on this, as it
    // never checks key_missing.
    auto bearer = [&] {
        if (key) c.headers.push_back({"Authorization", "Bearer " + *key});
    };
    // The listing kinds' model is optional; Google's is required. The first key decides
    // alone when it exists, even when blank; only an absent first key lets the second count.
    auto optional_model = [&]() -> std::optional<std::string> {
        if (auto v = common::first_present_value(settings, row.model_keys.first, row.model_keys.second))
            return std::string(*v);
        return std::nullopt;
    };

    // Each case confirms its required settings before adding its auth header.
    switch (provider.kind) {
        case LlmProviderKind::ollama: {
            std::optional<std::string> base = normalized_base_setting(settings, "base_url");
            if (!base) return fail_message("ollama validation requires a non-empty base_url setting");
            c.mode = trimmed_setting(settings, common::ollama_mode_setting).value_or(std::string(common::ollama_local_mode));
            c.model = optional_model();
            if (key_missing) return fail_message("ollama cloud validation requires an api_key secret");
            c.url = *base + "/models";
            bearer();
            break;
        }
        case LlmProviderKind::open_ai: {
            std::string base = base_url_or_default(provider.kind, settings);
            c.model = optional_model();
            if (key_missing) return missing_key();
            c.url = base + "/models";
            bearer();
            break;
        }
        case LlmProviderKind::open_ai_compatible: {
            std::optional<std::string> base = normalized_base_setting(settings, "base_url");
            if (!base) return fail_message("open-ai-compatible validation requires a non-empty base_url setting");
            c.model = optional_model();
            c.url = *base + "/models";
            bearer();
            break;
        }
        case LlmProviderKind::google: {
            std::string base = base_url_or_default(provider.kind, settings);
            // Unlike the listing kinds, a missing model fails the check here, and that error is
            // reported before a missing key.
            Result<std::string> model = required_model_setting(settings, row.model_keys, c.kind);
            if (!model) return fail(std::move(model).error());
            if (key_missing) return missing_key();
            c.model = std::move(*model);
            c.family = ProviderFamily::google;
            c.url = base + "/models";
            // Google takes the key in x-goog-api-key instead of a bearer header.
            c.headers.push_back({"x-goog-api-key", *key});
            break;
        }
        case LlmProviderKind::azure_open_ai: {
            Result<std::string> endpoint = required_provider_setting(settings, "endpoint", c.kind);
            if (!endpoint) return fail(std::move(endpoint).error());
            // The deployment comes only from the first model key.
            Result<std::string> deployment = required_provider_setting(settings, row.model_keys.first, c.kind);
            if (!deployment) return fail(std::move(deployment).error());
            Result<std::string> version = required_provider_setting(settings, "api_version", c.kind);
            if (!version) return fail(std::move(version).error());
            if (key_missing) return missing_key();
            c.model = std::move(*deployment);
            c.family = ProviderFamily::azure;
            // The version is percent-encoded because it becomes a query value; the endpoint has
            // already lost its trailing slashes, so exactly one slash joins the path.
            c.url = *endpoint + "/openai/deployments?api-version=" + percent_encode(*version);
            c.headers.push_back({"api-key", *key});
            break;
        }
    }
    return c;
}

// Fails when the body is not JSON or has no top-level 'data' array. Otherwise returns true on the
// first object whose string 'id' equals wanted exactly; non-object entries and non-string ids are
// skipped, and an empty array gives false.
Result<bool> response_array_contains_field(std::string_view body, std::string_view wanted, std::string_view label) {
    Result<zq::json::Value> doc = parse_body(body);
    if (!doc) return fail(std::move(doc).error());
    auto data = doc->is_object() ? doc->find("data") : doc->end();
    if (!doc->is_object() || data == doc->end() || !data->is_array())
        return fail_message(std::string(label) + " validation response did not contain a JSON 'data' array");
    for (const auto& item : *data) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == wanted) return true;
    }
    return false;
}

Result<bool> google_models_contain(std::string_view body, std::string_view model) {
    Result<zq::json::Value> doc = parse_body(body);
    if (!doc) return fail(std::move(doc).error());
    auto models = doc->is_object() ? doc->find("models") : doc->end();
    if (!doc->is_object() || models == doc->end() || !models->is_array())
        return fail_message("Google validation response did not contain a JSON 'models' array");
    // A configured "m1" matches a name of "m1" or "models/m1", or a displayName of "m1".
    const std::string prefixed = "models/" + std::string(model);
    auto string_is = [](const zq::json::Value& item, const char* key, std::string_view want) {
        auto it = item.find(key);
        return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == want;
    };
    for (const auto& item : *models) {
        if (!item.is_object()) continue;
        if (string_is(item, "name", model) || string_is(item, "name", prefixed) || string_is(item, "displayName", model))
            return true;
    }
    return false;
}

// A returned value is a not-ready reason, an empty optional means success, and errors are
// failures. A report is saved for transport errors, HTTP errors, a missing model and success; a
// build error, an unreadable body or a malformed listing returns without one.
Result<std::optional<std::string>> run_provider_validation(const std::filesystem::path& report_path,
                                                           const std::optional<LlmProviderInput>& provider,
                                                           std::uint64_t draft_fingerprint,
                                                           const HttpClientOptions& http,
                                                           const std::filesystem::path& no_follow_root) {
    if (!provider) return std::optional<std::string>("No staged LLM provider is available for validation yet.");
    Result<ProviderCheck> built = build_provider_check(*provider);
    if (!built) return fail(std::move(built).error());
    const ProviderCheck& check = *built;
    const ProviderTexts texts{check};

    ProviderValidationReport report;
    report.draft_fingerprint = draft_fingerprint;
    report.provider_kind = check.kind;
    report.provider_mode = check.mode;
    report.target_url = check.url;
    // These fields are filled before the request, so every saved report names what was checked.
    report.configured_model = check.model;
    // The report always goes first; a write error then replaces the step's own message.
    auto report_then_fail = [&](std::string message) -> Result<std::optional<std::string>> {
        report.validated_at_unix = common::unix_now();
        if (Status saved = save_json(report_path, report, no_follow_root); !saved) return fail(std::move(saved).error());
        return fail_message(std::move(message));
    };

    // A provider may echo what it was sent ("Incorrect API key provided: Bearer ..."), so its
    // texts lose the key, raw and as sent, before anything is kept or cut.
    common::SecretSet secrets;
    // Every secret of the provider is registered, not only the api key.
    for (const auto& [name, value] : provider->secrets) secrets.add(value);
    // Accept is skipped because it is the only header not built from the key.
    for (const HttpHeader& header : check.headers)
        if (header.name != "Accept") secrets.add_form(header.value);

    auto response = http_get({check.url, check.headers}, http);
    if (!response) {
        const HttpError& e = response.error();
        // With no HTTP response, http_status stays unset and the report carries only the scrubbed
        // transport text.
        if (e.no_response()) {
            const std::string error = secrets.scrub(e.message);
            report.detail = texts.transport_detail(error);
            return report_then_fail(texts.transport_message(error));
        }
        report.http_status = e.status;
        // Only a scrubbed excerpt of the error body reaches the report; the failure message
        // carries just the status.
        report.detail = texts.status_detail(e.status, common::scrubbed_excerpt(e.body, secrets));
        return report_then_fail(texts.status_message(e.status));
    }
    // An unreadable body fails without saving a report, unlike the HTTP failures above.
    if (!response->body) return fail_message(texts.unreadable_message(secrets.scrub(response->body.error())));
    report.http_status = response->status;

    // With no configured model, any response that reaches this point counts as a match.
    bool matched = true;
    if (check.model) {
        // Google lists models under 'models'; every other family, including Azure's deployment
        // listing, is matched by 'id' in 'data'.
        Result<bool> found = check.family == ProviderFamily::google
                                 ? google_models_contain(*response->body, *check.model)
                                 : response_array_contains_field(*response->body, *check.model, check.label);
        if (!found) return fail(std::move(found).error());
        matched = *found;
    }
    report.matched_model = matched;
    // success follows matched, so reaching the endpoint is not enough when the configured model is
    // absent.
    report.success = matched;
    if (!matched) {
        report.detail = texts.not_found_detail();
        return report_then_fail(texts.not_found_message());
    }
    report.detail = check.model ? texts.found_detail() : texts.no_model_detail();
    report.validated_at_unix = common::unix_now();
    if (Status saved = save_json(report_path, report, no_follow_root); !saved) return fail(std::move(saved).error());
    return std::optional<std::string>();
}

StepBodyResult Provisioner::validate_configured_provider(const fs::path& report_path,
                                                         const std::optional<LlmProviderInput>& provider,
                                                         std::uint64_t fingerprint) const {
    // Uses default HTTP options and passes the runtime anchor as the no-follow root for the report
    // write.
    return run_provider_validation(report_path, provider, fingerprint, {}, runtime_anchor(paths));
}

}  // namespace zq::provisioner
