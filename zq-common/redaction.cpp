#include "zq-common/redaction.hpp"

namespace zq::common {

std::string redact_secret_like_text(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : {"passphrase", "password", "psk", "token", "secret", "key"}) {
        if (lowered.find(word) != std::string::npos) return "<redacted>";
    }
    return std::string(text);
}

}  // namespace zq::common
