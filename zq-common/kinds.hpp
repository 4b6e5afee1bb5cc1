#pragma once
// The gateway and provider kinds of a setup draft, shared by the provisioner and the API.

#include <array>
#include <string_view>

namespace zq::common {

enum class GatewayKind { telegram, discord, email, webhook };

constexpr std::array<std::string_view, 4> json_names(GatewayKind) {
    return {"telegram", "discord", "email", "webhook"};
}

enum class LlmProviderKind { ollama, open_ai, azure_open_ai, google, open_ai_compatible };

constexpr std::array<std::string_view, 5> json_names(LlmProviderKind) {
    return {"ollama", "open-ai", "azure-open-ai", "google", "open-ai-compatible"};
}

}  // namespace zq::common
