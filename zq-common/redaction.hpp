#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The secrets an outside text may carry, found in the forms common code writes them in.
// A text holds a secret when it holds one of its forms as it stands, after JSON string
// unescaping, after C-style unescaping as well (\', \xNN and octal \NNN besides the JSON
// escapes: Python's repr, a shell's $'...'), after percent-decoding ('+' read as a space)
// once or twice, or in the bytes of a run of Base64 in any of these, in either alphabet,
// padded or not, read from each of its first four characters, so at any byte alignment (a
// password after a login of any length). A value shorter
// than 4 characters counts only as a whole token, never inside a longer run of letters
// and digits, and not in Base64: a harmless line stays.
// The forms are sorted and the matcher built once, on the first check or on `compile`;
// a check then costs the same whatever the number of secrets.
class SecretSet {
public:
    SecretSet() = default;
    SecretSet(const SecretSet& other);
    SecretSet(SecretSet&& other) noexcept;
    SecretSet& operator=(const SecretSet& other);
    SecretSet& operator=(SecretSet&& other) noexcept;
    ~SecretSet();

    // The value raw and trimmed. Blank values are ignored.
    SecretSet& add(std::string_view secret);
    // One more exact form, as it went over the wire.
    SecretSet& add_form(std::string_view form);
    SecretSet& add_all(const SecretSet& other);
    // `add` of the password, and "\0{user}\0{password}" (the bytes of an SMTP "AUTH PLAIN"
    // line) for the raw and the trimmed user and password. A blank password adds nothing.
    SecretSet& add_plain_login(std::string_view user, std::string_view password);

    bool empty() const { return forms_.empty(); }
    // Whether any form occurs in the text.
    bool found_in(std::string_view text) const;
    // How many bytes at the end of a text that was cut short may hold the beginning of a
    // form in one of the views above: the longest form at its widest, plus a margin. The
    // cut leaves such a beginning unrecognisable, so it is held back. 0 for an empty set.
    std::size_t cut_tail_bytes() const;
    // Builds the matcher now, so the first check does not pay for it.
    void compile() const;

    // Each stretch that holds a form replaced by `marker`; overlapping stretches become one,
    // so no form is left half-replaced.
    std::string scrub(std::string_view text, std::string_view marker = default_marker) const;

    static constexpr std::string_view default_marker = "[redacted]";

    class Matcher;

private:
    struct Form {
        std::string text;
        std::uint8_t kind;
    };

    SecretSet& add_kind(std::string_view form, std::uint8_t kind);
    std::shared_ptr<const Matcher> matcher() const;

    std::vector<Form> forms_;  // as added; the matcher sorts them
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Matcher> matcher_;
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
