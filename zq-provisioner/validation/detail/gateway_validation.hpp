#pragma once
// The gateway check of the install: each enabled gateway against its real service without
// sending anything a person would see (Telegram chat lookup, Discord channel lookup, SMTP
// login), webhooks offline, and the summary "gateway-validation.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-provisioner/error.hpp"
#include "zq-provisioner/input.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/validation/detail/http_client.hpp"
#include "zq-provisioner/validation/detail/smtp.hpp"

namespace zq::provisioner {

inline constexpr std::string_view default_telegram_api_base_url = "https://api.telegram.org";
inline constexpr std::string_view gateway_validator_user_agent = "tavo-velmar-phase3-validator/1";

// The outcome of one gateway's check.
struct GatewayValidationResult {
    std::string gateway_id;
    std::string gateway_kind;
    std::string target;
    bool success = false;
    std::optional<std::uint16_t> http_status;
    std::string detail;

    static GatewayValidationResult failure(const GatewayInput& gateway, std::string target,
                                           std::optional<std::uint16_t> http_status, std::string detail);

    static constexpr std::string_view json_name = "GatewayValidationResult";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        using R = GatewayValidationResult;
        return std::tuple{j::required("gateway_id", &R::gateway_id), j::required("gateway_kind", &R::gateway_kind),
                          j::required("target", &R::target),         j::required("success", &R::success),
                          j::optional("http_status", &R::http_status), j::required("detail", &R::detail)};
    }
};

// "gateway-validation.json".
struct GatewayValidationSummary {
    std::uint16_t version = 1;
    std::uint64_t draft_fingerprint = 0;
    std::uint64_t validated_at_unix = 0;
    bool success = false;
    std::vector<GatewayValidationResult> gateways;

    static constexpr std::string_view json_name = "GatewayValidationSummary";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        using S = GatewayValidationSummary;
        return std::tuple{j::required("version", &S::version), j::required("draft_fingerprint", &S::draft_fingerprint),
                          j::required("validated_at_unix", &S::validated_at_unix),
                          j::required("success", &S::success), j::defaulted("gateways", &S::gateways)};
    }
};

// Where the checks go and how long they may wait. The install uses the defaults with the
// configured Discord base address; tests point them at loopback peers.
struct GatewayValidationOptions {
    std::string discord_api_base_url{default_discord_api_base_url};
    HttpClientOptions http;
    SmtpOptions smtp;
};

// The kind's text; an out-of-range value (never read from a draft) gives "unknown".
std::string_view gateway_kind_text(GatewayKind kind);

// The setting "api_base_url" trimmed and without trailing "/", else the public Bot API.
std::string telegram_api_base_url(const json::StringMap& settings);

// One check each; they never throw and always return a result.
GatewayValidationResult validate_telegram_gateway(const GatewayInput& gateway, const HttpClientOptions& http = {});
GatewayValidationResult validate_discord_gateway(const GatewayInput& gateway, std::string_view api_base_url,
                                                 const HttpClientOptions& http = {});
GatewayValidationResult validate_email_gateway(const GatewayInput& gateway, const SmtpOptions& smtp = {});
// Offline; the delivery target is looked up across `all_gateways`, enabled or not.
GatewayValidationResult validate_webhook_gateway(std::span<const GatewayInput> all_gateways,
                                                 const GatewayInput& gateway);

// The step: none when every enabled gateway passed, a reason when blocked (no enabled
// gateway, or a kind without a check), or the error that fails it. The summary is written
// before a failed or unsupported gateway ends the step. A summary below `no_follow_root`
// (where walks into the runtime start) is written without following a link there.
Result<std::optional<std::string>> run_gateway_validation(const std::filesystem::path& report_path,
                                                          std::span<const GatewayInput> gateways,
                                                          std::uint64_t draft_fingerprint,
                                                          const GatewayValidationOptions& options = {},
                                                          const std::filesystem::path& no_follow_root = {});

}  // namespace zq::provisioner
