#include "zq-common/redaction.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "zq-common/text.hpp"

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

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

std::string percent_encode_path_segment(std::string_view value) {
    std::string out;
    for (std::size_t colon; (colon = value.find(':')) != std::string_view::npos; value.remove_prefix(colon + 1))
        out.append(percent_encode(value.substr(0, colon))).push_back(':');
    return out.append(percent_encode(value));
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

SecretSet& SecretSet::add(std::string_view secret) {
    if (text::trim(secret).empty()) return *this;
    for (std::string_view value : {secret, text::trim(secret)}) {
        add_form(value);
        add_form(percent_encode(value));
        add_form(percent_encode_path_segment(value));
    }
    return *this;
}

SecretSet& SecretSet::add_form(std::string_view form) {
    if (text::trim(form).empty()) return *this;
    if (std::find(forms_.begin(), forms_.end(), form) != forms_.end()) return *this;
    auto at = std::find_if(forms_.begin(), forms_.end(), [&](const std::string& f) { return f.size() < form.size(); });
    forms_.emplace(at, form);
    return *this;
}

SecretSet& SecretSet::add_all(const SecretSet& other) {
    for (const std::string& form : other.forms_) add_form(form);
    return *this;
}

SecretSet& SecretSet::add_credential(std::string_view secret) {
    if (text::trim(secret).empty()) return *this;
    add(secret);
    for (std::string_view value : {secret, text::trim(secret)}) {
        add_form(base64_encode(value));
        add_form("Bot " + std::string(value));
        add_form("Bearer " + std::string(value));
    }
    return *this;
}

SecretSet& SecretSet::add_plain_login(std::string_view user, std::string_view password) {
    if (text::trim(password).empty()) return *this;
    for (std::string_view u : {user, text::trim(user)}) {
        for (std::string_view p : {password, text::trim(password)}) {
            std::string line(1, '\0');
            line.append(u).push_back('\0');
            line.append(p);
            add_form(base64_encode(line));
        }
    }
    return *this;
}

bool SecretSet::found_in(std::string_view text) const {
    return std::any_of(forms_.begin(), forms_.end(),
                       [&](const std::string& form) { return text.find(form) != std::string_view::npos; });
}

std::size_t SecretSet::unfinished_form_at_end(std::string_view text) const {
    std::size_t longest = 0;
    for (std::string_view form : forms_) {
        for (std::size_t n = std::min(form.size() - 1, text.size()); n > longest; --n) {
            if (text.ends_with(form.substr(0, n))) {
                longest = n;
                break;
            }
        }
    }
    return longest;
}

std::string redact_known_secrets(std::string_view text, const SecretSet& secrets) {
    if (secrets.found_in(text)) return "<redacted>";
    return std::string(text);
}

std::string SecretSet::scrub(std::string_view text, std::string_view marker) const {
    std::string out(text);
    for (const std::string& form : forms_) {
        for (std::size_t at = 0; (at = out.find(form, at)) != std::string::npos; at += marker.size())
            out.replace(at, form.size(), marker);
    }
    return out;
}

std::string scrubbed_excerpt(std::string_view text, const SecretSet& secrets, std::size_t max_chars,
                             std::string_view marker) {
    const std::string clean = secrets.scrub(text, marker);
    std::string_view trimmed = text::trim(clean);
    std::string_view head = text::truncate_chars(trimmed, max_chars);
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return std::string(head) + "...";
}

}  // namespace zq::common
