/*
 * Shared HTTP helpers: ASCII case-insensitive name comparison and header lookup, response
 * builders, fixed-text body refusals, and a strict Content-Type check for JSON. Router's find
 * matches a path exactly and a method, letting GET routes answer HEAD. When the path exists only
 * under other methods, find returns no route together with the Allow list. Unrouted requests go to
 * fallback, and apply_security_headers overwrites a fixed set of fields on a finished response.
 */
#include "zq-local-api/http/router.hpp"

#include "zq-common/text.hpp"
#include "zq-local-api/http/static_files.hpp"

namespace zq::api {

// Only A-Z are folded, by adding 32 to reach the lower-case letter; other bytes, non-ASCII ones
// included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The first field with the name wins; the view points into `headers` and lives only as long as
// that value does.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

void Response::set_header(std::string_view name, std::string value) {
    // Every earlier field of that name, in any case, is dropped first, so the new one appears
    // once, at the end.
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

Response Response::empty(unsigned status) {
    Response res;
    res.status = status;
    return res;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
    Response res;
    res.status = status;
    res.headers.emplace_back("content-type", std::move(content_type));
    res.body = std::move(body);
    return res;
}

Response Response::json(std::string json, unsigned status) {
    return text(status, std::move(json), "application/json");
}

// The body is a compact JSON object {"error": message}, the message passed through
// text::lossy_utf8 first, sent with the error's own status.
Response ApiError::to_response() const {
    json::Value body = json::Value::object();
    body.emplace("error", text::lossy_utf8(message));
    return Response::json(json::dump_compact(body), status);
}

namespace body_refusal {
Response unsupported_media_type() { return Response::text(415, std::string(content_type)); }
Response payload_too_large() { return Response::text(413, std::string(too_large)); }
Response buffer_failed(std::string_view cause) {
    return Response::text(400, "Failed to buffer the request body: " + std::string(cause));
}
Response parse_failed(const json::Error& error) {
    // Malformed JSON is a 400; well-formed JSON that does not fit the target type is a 422.
    if (error.is_syntax()) return Response::text(400, "Failed to parse the request body as JSON: " + error.to_string());
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}
}  // namespace body_refusal

namespace {

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes the longest run of token characters from the front of `s` and advances past it; with none,
// returns empty and leaves `s` as it was.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_tchar(s[n])) ++n;
    std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

void skip_ows(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
    if (!value) return false;
    for (char c : *value) {
        // Any control byte but tab, DEL, or any byte at or above 0x80 makes the value unusable.
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    std::string_view s = *value;
    skip_ows(s);
    std::string_view type = take_token(s);
    if (type.empty() || s.empty() || s.front() != '/') return false;
    s.remove_prefix(1);
    std::string_view subtype = take_token(s);
    if (subtype.empty()) return false;
    // Parameters: ; name=value, the value a token or a quoted string.
    for (;;) {
        skip_ows(s);
        if (s.empty()) break;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        skip_ows(s);
        // A trailing ";" with nothing after it is let through: "application/json;" passes.
        if (s.empty()) break;
        if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            s.remove_prefix(1);
            bool closed = false;
            while (!s.empty()) {
                char c = s.front();
                s.remove_prefix(1);
                // A backslash escapes the next character, so \" inside the quotes does not close
                // them.
                if (c == '\\' && !s.empty()) {
                    s.remove_prefix(1);
                } else if (c == '"') {
                    closed = true;
                    break;
                }
            }
            if (!closed) return false;
        } else if (take_token(s).empty()) {
            return false;
        }
    }
    // The type is judged only after the whole value has parsed, so "application/json; charset"
    // still fails.
    if (!iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    std::size_t plus = subtype.rfind('+');
    // The last '+' decides: "application/problem+json" passes, "application/json+xml" does not.
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

Route& Router::add_route(Method method, std::string path, BodyRule body,
                         std::function<boost::asio::awaitable<Response>(Request&)> invoke) {
    return routes_.emplace_back(Route{method, std::move(path), body, std::move(invoke)});
}

// Routes are tried in the order they were added, and the first exact path and method match is
// taken. For a PUT to a path with GET and POST routes, the result is no route and "GET,HEAD,POST".
// A path with no routes gives an empty Match.
Router::Match Router::find(Method method, std::string_view path) const {
    Method wanted = method == Method::head ? Method::get : method;
    bool listed = false;
    bool has[4] = {};
    for (const Route& route : routes_) {
        if (route.path != path) continue;
        if (route.method == wanted) return {&route, {}};
        listed = true;
        has[static_cast<int>(route.method)] = true;
    }
    if (!listed) return {};
    // GET brings HEAD; the order is GET,HEAD,PUT,POST.
    std::string allow;
    auto append = [&](std::string_view name) {
        if (!allow.empty()) allow.push_back(',');
        allow.append(name);
    };
    if (has[static_cast<int>(Method::get)]) {
        append("GET");
        append("HEAD");
    }
    if (has[static_cast<int>(Method::put)]) append("PUT");
    if (has[static_cast<int>(Method::post)]) append("POST");
    return {nullptr, std::move(allow)};
}

Response Router::fallback(const Request& req) const {
    // Without a static directory, every unrouted request is an empty 404.
    if (!static_dir_) return Response::empty(404);
    return serve_static(*static_dir_, req);
}

void apply_security_headers(Response& res) {
    static constexpr std::pair<std::string_view, std::string_view> security_headers[] = {
        {"cache-control", "no-store"},
        {"pragma", "no-cache"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
        {"cross-origin-opener-policy", "same-origin"},
        {"cross-origin-resource-policy", "same-origin"},
        {"origin-agent-cluster", "?1"},
    };
    // set_header replaces any field of the same name a handler set, so these values always win.
    for (const auto& [name, value] : security_headers) res.set_header(name, std::string(value));
}

}  // namespace zq::api
