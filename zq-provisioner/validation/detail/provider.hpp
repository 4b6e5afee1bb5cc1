#pragma once
// The LLM provider check of the install: one read-only listing request to the staged
// provider, built by pure functions, and the report "provider-validation.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-provisioner/error.hpp"
#include "zq-provisioner/input.hpp"
#include "zq-provisioner/validation/detail/http_client.hpp"

namespace zq::provisioner {

// "provider-validation.json".
struct ProviderValidationReport {
    std::uint16_t version = 1;
    std::uint64_t draft_fingerprint = 0;
    std::uint64_t validated_at_unix = 0;
    std::string provider_kind;
    std::string provider_mode;
    std::string target_url;
    std::optional<std::string> configured_model;
    bool matched_model = false;
    std::optional<std::uint16_t> http_status;
    bool success = false;
    std::string detail;

    static constexpr std::string_view json_name = "ProviderValidationReport";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        using R = ProviderValidationReport;
        return std::tuple{j::required("version", &R::version),
                          j::required("draft_fingerprint", &R::draft_fingerprint),
                          j::required("validated_at_unix", &R::validated_at_unix),
                          j::required("provider_kind", &R::provider_kind),
                          j::required("provider_mode", &R::provider_mode),
                          j::required("target_url", &R::target_url),
                          j::optional("configured_model", &R::configured_model),
                          j::required("matched_model", &R::matched_model),
                          j::optional("http_status", &R::http_status),
                          j::required("success", &R::success),
                          j::required("detail", &R::detail)};
    }
};

// Trimmed, then every trailing "/" removed; none when nothing remains or the key is missing.
std::optional<std::string> normalized_base_setting(const zq::json::StringMap& settings, std::string_view key);

// The normalized "base_url", else the kind's public default address (empty for the kinds
// that have none).
std::string base_url_or_default(LlmProviderKind kind, const zq::json::StringMap& settings);

// The first key of the pair whose trimmed value is not empty, else
// "{label} runtime materialization requires a non-empty model setting".
Result<std::string> required_model_setting(const zq::json::StringMap& settings,
                                           std::pair<std::string_view, std::string_view> keys,
                                           std::string_view label);

// The value trimmed and stripped of trailing "/", else
// "{label} runtime materialization requires a non-empty {key} setting".
Result<std::string> required_provider_setting(const zq::json::StringMap& settings, std::string_view key,
                                              std::string_view label);

// Which check a kind gets: the shared models-endpoint check of "ollama", "open-ai" and
// "open-ai-compatible", or the Google or Azure OpenAI one, each with its own texts.
enum class ProviderFamily { models_endpoint, google, azure };

// Everything one provider check needs, built from the staged provider alone.
struct ProviderCheck {
    std::string kind;   // the kind text
    std::string label;  // the word the messages use
    std::string mode;
    std::string url;    // the full request URL, query included
    std::vector<HttpHeader> headers;
    std::optional<std::string> model;  // model or deployment to find; none: health only
    ProviderFamily family = ProviderFamily::models_endpoint;
};

// The request and its expectations, or the requirement message of the first missing input.
Result<ProviderCheck> build_provider_check(const LlmProviderInput& provider);

// Whether the body's "data" array holds an object whose "id" equals `wanted` exactly.
// Not JSON: a Json error; no "data" array: "{label} validation response did not contain a
// JSON 'data' array".
Result<bool> response_array_contains_field(std::string_view body, std::string_view wanted, std::string_view label);

// Google: "models"[] by "name", "models/{model}" or "displayName".
Result<bool> google_models_contain(std::string_view body, std::string_view model);

// The check itself, with the report written at `report_path`: none when completed, a reason
// when blocked (no provider staged), or the error that fails the step. The report is written
// before a transport failure, an HTTP error status or a missing model fails the step. A
// report below `no_follow_root` (where walks into the runtime start) is written without
// following a link there.
Result<std::optional<std::string>> run_provider_validation(const std::filesystem::path& report_path,
                                                           const std::optional<LlmProviderInput>& provider,
                                                           std::uint64_t draft_fingerprint,
                                                           const HttpClientOptions& http = {},
                                                           const std::filesystem::path& no_follow_root = {});

}  // namespace zq::provisioner
