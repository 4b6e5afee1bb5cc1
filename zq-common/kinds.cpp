/*
 * Answers questions about a draft's kind settings (a map of setting names to text values), mostly
 * by trimming values and treating blank ones as missing. Whether a provider needs "api_key" comes
 * from its row's ApiKeyUse, and for Ollama also from its "provider" mode setting. The webhook
 * helpers turn the "deliver" and "deliver_only" text into a checked delivery target and flag, and
 * map a delivery onto the gateway that forwards it.
 */
#include "zq-common/kinds.hpp"

#include "zq-common/text.hpp"

namespace zq::common {

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string_view> kind_value(const KindSettings& settings, std::string_view key) {
    // KindSettings uses the default std::less<std::string>, so find takes a std::string and the
    // key view must be copied.
    auto it = settings.find(std::string(key));
    if (it == settings.end()) return std::nullopt;
    std::string_view v = text::trim(it->second);
    if (v.empty()) return std::nullopt;
    return v;
}

std::optional<std::string_view> first_present_value(const KindSettings& settings, std::string_view first,
                                                    std::string_view second) {
    // count tests only that the key exists, so {"sender_email": " ", "sender": "a@b"} gives none
    // instead of falling back to "a@b".
    return kind_value(settings, settings.count(std::string(first)) ? first : second);
}

// The setting "provider", trimmed, is exactly "ollama-cloud".
static bool in_ollama_cloud_mode(const KindSettings& settings) {
    // A missing or blank "provider" gives none, which compares unequal, so that case counts as
    // local mode.
    return kind_value(settings, ollama_mode_setting) == ollama_cloud_mode;
}

bool needs_api_key(LlmProviderKind kind, const KindSettings& settings) {
    switch (kind_row(kind).api_key) {
    case ApiKeyUse::required: return true;
    case ApiKeyUse::in_cloud_mode: return in_ollama_cloud_mode(settings);
    case ApiKeyUse::optional: break;
    }
    return false;
}

KindKeys needed_secret_keys(LlmProviderKind kind, const KindSettings& settings) {
    // The span views the static kind_keys::api_key array, so it stays valid after the call;
    // otherwise the span is empty.
    return needs_api_key(kind, settings) ? KindKeys(kind_keys::api_key) : KindKeys();
}

std::optional<std::string_view> email_sender(const KindSettings& settings) {
    return first_present_value(settings, "sender_email", "sender");
}

bool is_webhook_route(std::string_view route) {
    // "a-b_2" passes, while "-ab", "A1" and "a.b" fail; surrounding spaces also fail, since
    // nothing is trimmed here.
    if (route.empty() || !is_lower_or_digit(route.front())) return false;
    for (char c : route.substr(1))
        if (!is_lower_or_digit(c) && c != '-' && c != '_') return false;
    return true;
}

std::optional<std::string_view> webhook_delivery(const KindSettings& settings) {
    // The match is case-sensitive, so "Telegram" gives none rather than "telegram".
    std::string_view kind = kind_value(settings, "deliver").value_or("log");
    if (kind == "log" || kind == "telegram" || kind == "discord") return kind;
    return std::nullopt;
}

std::optional<bool> webhook_deliver_only(const KindSettings& settings) {
    std::optional<std::string_view> flag = kind_value(settings, "deliver_only");
    // kind_value already turns a blank value into none, so blank reads as false.
    if (!flag || *flag == "false") return false;
    if (*flag == "true") return true;
    return std::nullopt;
}

std::optional<WebhookForward> webhook_forward(std::string_view delivery) {
    if (delivery == "telegram") return WebhookForward{GatewayKind::telegram, "chat_id"};
    if (delivery == "discord") return WebhookForward{GatewayKind::discord, "channel_id"};
    return std::nullopt;
}

}  // namespace zq::common
