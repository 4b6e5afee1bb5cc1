#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zq::common {

// "<redacted>" when the text contains, in any ASCII letter case and anywhere (also inside
// a longer word), one of "passphrase", "password", "psk", "token", "secret", "key";
// otherwise the text unchanged. Non-ASCII bytes are not case-folded.
std::string redact_secret_like_text(std::string_view text);

// Every byte but A-Z, a-z, 0-9 and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view value);
// The same with ':' kept, as a URL path segment may hold it (a bot token in "/bot{token}/").
std::string percent_encode_path_segment(std::string_view value);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// The secrets an outside text may carry, in every form they may take there: raw, trimmed,
// percent-encoded, and any form they were sent in (a header value, a Base64 login line).
class SecretSet {
public:
    // The value raw and trimmed, each also percent-encoded, in full and as a path segment.
    // Blank values are ignored.
    SecretSet& add(std::string_view secret);
    // One more exact form, as it went over the wire.
    SecretSet& add_form(std::string_view form);
    SecretSet& add_all(const SecretSet& other);
    // `add`, and the forms a credential is sent in, each from the raw and the trimmed value:
    // its Base64 (an SMTP "AUTH LOGIN" line) and the "Bot {}" and "Bearer {}" header values.
    SecretSet& add_credential(std::string_view secret);
    // The Base64 of "\0{user}\0{password}" (an SMTP "AUTH PLAIN" line), for the raw and the
    // trimmed user and password. A blank password adds nothing.
    SecretSet& add_plain_login(std::string_view user, std::string_view password);

    bool empty() const { return forms_.empty(); }
    // Whether any form occurs in the text.
    bool found_in(std::string_view text) const;
    // The length of the longest end of `text` that begins a form without completing it:
    // what a cut there may have left of a secret.
    std::size_t unfinished_form_at_end(std::string_view text) const;

    // Each form replaced by `marker`; longer forms go first, so no form is left half-replaced.
    std::string scrub(std::string_view text, std::string_view marker = default_marker) const;

    static constexpr std::string_view default_marker = "[redacted]";

private:
    std::vector<std::string> forms_;  // longest first
};

// "<redacted>" when the text holds any form of `secrets`, otherwise the text unchanged:
// the second rule, beside `redact_secret_like_text`, for texts shown whole.
std::string redact_known_secrets(std::string_view text, const SecretSet& secrets);

// The one way outside text is shortened: secrets scrubbed first, then trimmed of Unicode
// white space; over `max_chars` characters it keeps the first `max_chars` and adds "...".
// A secret lying across the cut is therefore never left half visible.
std::string scrubbed_excerpt(std::string_view text, const SecretSet& secrets, std::size_t max_chars = 240,
                             std::string_view marker = SecretSet::default_marker);

}  // namespace zq::common
