/*
 * Checks how a request's body is framed, from its Transfer-Encoding and Content-Length fields, and
 * spots folded header lines. FoldScan keeps an offset into the unparsed head between calls, so
 * folded() resumes where it stopped. The caller must call taken() whenever the parser drops bytes
 * from the front, or the offset points into the wrong line.
 */
#include "zq-local-api/http/request_framing.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "zq-common/compiler.hpp"
#include "zq-common/text.hpp"

namespace zq::api {

namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The elements of a comma-separated list, empty ones skipped.
void split_list(std::string_view value, std::vector<std::string_view>& out) {
    for (;;) {
        std::size_t comma = value.find(',');
        // With no comma, substr takes the whole rest; "gzip, ,chunked" yields "gzip" and
        // "chunked".
        std::string_view item = trim_ows(value.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

// Every field of either name adds to one list, so two Content-Length fields of 5 act like one "5,
// 5". Versions below 11 are treated as HTTP/1.0.
unsigned framing_refusal(const Headers& headers, unsigned version) {
    std::vector<std::string_view> codings;
    std::vector<std::string_view> lengths;
    bool has_coding_field = false;
    bool has_length_field = false;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "transfer-encoding")) {
            has_coding_field = true;
            split_list(value, codings);
        } else if (iequals(name, "content-length")) {
            has_length_field = true;
            split_list(value, lengths);
        }
    }
    if (has_length_field) {
        // Repeats of one value are the same length; differing or unreadable ones are not.
        if (lengths.empty()) return 400;
        std::optional<std::uint64_t> first = text::parse_decimal(lengths.front());
        if (!first) return 400;
        for (auto l : lengths) {
            if (text::parse_decimal(l) != first) return 400;
        }
    }
    if (!has_coding_field) return 0;
    // HTTP/1.0 has no transfer codings, and a length beside a coding is ambiguous.
    if (version < 11 || has_length_field || codings.empty()) return 400;
    if (!iequals(codings.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (iequals(codings[i], "chunked")) return 400;
    }
    // Codings "chunked" give 0, "gzip, chunked" gives 501, and "chunked, chunked" or "gzip" give
    // 400.
    return codings.size() == 1 ? 0 : 501;
}

bool FoldScan::folded(std::string_view input) {
    // Only complete lines are consumed; a partial one is looked at again on a later call, once its
    // newline has come.
    while (!head_ended_ && checked_ < input.size()) {
        std::size_t end = input.find('\n', checked_);
        if (end == std::string_view::npos) return false;  // the line is not complete yet
        std::string_view line = input.substr(checked_, end - checked_);
        checked_ = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            head_ended_ = true;
        } else if (line.front() == ' ' || line.front() == '\t') {
            return true;
        }
    }
    return false;
}

void FoldScan::taken(std::size_t n) {
    // What is left starts a new line.
    checked_ = n < checked_ ? checked_ - n : 0;
}

std::string origin_form(std::string_view target) {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::string(target);
    std::string_view scheme = target.substr(0, scheme_end);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::string(target);
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t authority_end = rest.find_first_of("/?");
    if (authority_end == 0 || rest.empty()) return std::string(target);
    if (authority_end == std::string_view::npos) return "/";
    std::string_view tail = rest.substr(authority_end);
    ZQ_GCC_BUG_105651_BEGIN
    if (tail.front() == '?') return "/" + std::string(tail);
    ZQ_GCC_BUG_105651_END
    return std::string(tail);
}

}  // namespace zq::api
