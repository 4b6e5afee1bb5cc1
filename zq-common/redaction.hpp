#pragma once
#include <string>
#include <string_view>

namespace zq::common {

// "<redacted>" when the text contains, in any ASCII letter case and anywhere (also inside
// a longer word), one of "passphrase", "password", "psk", "token", "secret", "key";
// otherwise the text unchanged. Non-ASCII bytes are not case-folded.
std::string redact_secret_like_text(std::string_view text);

}  // namespace zq::common
