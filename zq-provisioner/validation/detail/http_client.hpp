#pragma once
// The blocking HTTP(S) client of the validation steps: one GET per call on libcurl, with
// redirects followed here (not by curl) so that credential headers never cross origins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/expected.hpp"

namespace zq::provisioner {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string url;
    std::vector<HttpHeader> headers;
};

struct HttpClientOptions {
    // Covers every hop: connecting, sending and receiving the whole response.
    std::chrono::milliseconds timeout{8000};
    int max_redirects = 5;
    std::size_t max_body_bytes = 10 * 1024 * 1024;
    // Tests only: a PEM file of extra trusted CAs, added to the system trust store.
    std::optional<std::filesystem::path> extra_ca_file;
};

// A response below 400. `body` is the whole body as UTF-8 text, or why it could not be
// read (too large, not UTF-8, cut off); the status stays known either way.
struct HttpResponse {
    std::uint16_t status = 0;
    Expected<std::string, std::string> body;
};

struct HttpError {
    enum class Kind {
        refused,    // never sent: bad URL, scheme, header, or a refused redirect
        transport,  // no response: resolution, connection, TLS, time-out
        status,     // the server answered 400 or higher
    };
    Kind kind = Kind::transport;
    std::string message;
    std::uint16_t status = 0;  // Kind::status only
    std::string body;          // Kind::status only; empty when unreadable

    // Refused and transport errors: nothing usable came back.
    bool no_response() const { return kind != Kind::status; }
};

// Credential headers dropped when a redirect changes scheme, host or port.
inline constexpr std::string_view credential_header_names[] = {"authorization", "api-key", "x-goog-api-key"};

// The client's texts, in one place. Error texts never hold the URL or any header value,
// so a secret in a path, query or header cannot leak through them. A text ending in a
// blank or a quote is a prefix: the detail follows it.
namespace http_text {
inline constexpr std::string_view invalid_url = "request URL is not a valid absolute URL";
inline constexpr std::string_view scheme_refused = "request URL scheme is not allowed; only http and https are";
inline constexpr std::string_view redirect_invalid = "redirect refused: the target is not a valid URL";
inline constexpr std::string_view redirect_scheme_refused =
    "redirect refused: the target scheme is not http or https";
inline constexpr std::string_view too_many_redirects = "too many redirects (more than ";  // max, ")"
inline constexpr std::string_view header_name_invalid = "request header name is not a valid token";
inline constexpr std::string_view header_control_byte = "request header '";  // name, holds_control
inline constexpr std::string_view holds_control = "' holds a control character and was not sent";
inline constexpr std::string_view request_failed = "request failed: ";  // curl's text
inline constexpr std::string_view http_status = "server answered HTTP ";  // status
inline constexpr std::string_view body_too_large = "response body is larger than ";  // max, " bytes"
inline constexpr std::string_view body_not_utf8 = "response body is not valid UTF-8";
inline constexpr std::string_view body_unreadable = "response body could not be read: ";  // curl's text
inline constexpr std::string_view default_user_agent = "zq-local-api/" ZQ_VERSION;
}  // namespace http_text

Expected<HttpResponse, HttpError> http_get(const HttpRequest& request, const HttpClientOptions& options = {});

// A value from the draft made safe for a URL path segment or query value: every byte but
// the unreserved ones (A-Z a-z 0-9 - . _ ~) becomes %XX.
std::string percent_encode(std::string_view value);

}  // namespace zq::provisioner
