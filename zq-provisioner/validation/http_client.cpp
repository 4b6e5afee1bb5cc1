#include "zq-provisioner/validation/detail/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/validation/detail/curl_api.hpp"

namespace zq::provisioner {

namespace {

using Clock = std::chrono::steady_clock;

// Only called once http_get has found the library loaded.
const CurlApi& curl() { return *curl_api(); }

struct CurlDeleter {
    void operator()(CURL* h) const { curl().easy_cleanup(h); }
    void operator()(CURLU* u) const { curl().url_cleanup(u); }
    void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

HttpError refused(std::string message) {
    return {HttpError::Kind::refused, std::move(message)};
}

bool is_http_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl().url_get(u, part, &out, flags) != CURLUE_OK) return {};
    std::string s(out);
    curl().free(out);
    return s;
}

// Parses without guessing a scheme, so "host:port/path" is refused rather than sent as http.
std::optional<Origin> parse_origin(const std::string& url) {
    UrlHandle u(curl().url());
    if (!u || curl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Origin o{lower(url_part(u.get(), CURLUPART_SCHEME)), lower(url_part(u.get(), CURLUPART_HOST)),
             url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (o.scheme.empty() || o.host.empty()) return std::nullopt;
    return o;
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_credential_header(std::string_view name) {
    std::string l = lower(name);
    return std::find(std::begin(credential_header_names), std::end(credential_header_names), l) !=
           std::end(credential_header_names);
}

// Refuses what curl would otherwise pass on as-is: a CR or LF in a value would end the header
// and let draft text inject further ones.
std::optional<HttpError> check_headers(const std::vector<HttpHeader>& headers) {
    for (const auto& h : headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](unsigned char c) { return is_token_char(c); }))
            return refused(std::string(http_text::header_name_invalid));
        if (std::any_of(h.value.begin(), h.value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            return refused(std::string(http_text::header_control_byte) + h.name + std::string(http_text::holds_control));
    }
    return std::nullopt;
}

HeaderList build_header_list(const std::vector<HttpHeader>& headers) {
    curl_slist* list = nullptr;
    for (const auto& h : headers) {
        // "Name:" alone would make curl drop the header; "Name;" sends it empty.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl_slist* next = curl().slist_append(list, line.c_str());
        if (!next) {
            curl().slist_free_all(list);
            return nullptr;
        }
        list = next;
    }
    return HeaderList(list);
}

struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
    bool headers_done = false;  // a final (non-1xx) response header block has ended
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) t->headers_done = true;
    } else if (line.starts_with("HTTP/")) {
        t->headers_done = false;
        t->body.clear();
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (n > t->max_body - t->body.size()) {
        t->too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

// Adds the test CA to the store curl has already filled from the system bundle.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string body_too_large_text(std::size_t max) {
    return std::string(http_text::body_too_large) + std::to_string(max) + " bytes";
}

}  // namespace

std::string percent_encode(std::string_view value) { return common::percent_encode(value); }

namespace {

HttpError transport_error(std::string_view detail) {
    return {HttpError::Kind::transport, std::string(http_text::request_failed) + std::string(detail)};
}

// One handle for every hop of a request, and what its callbacks fill in.
struct Session {
    EasyHandle easy;
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string ca_file;
};

// The options that hold for every hop: protocols, no redirects of curl's own, the body
// limit, verified TLS and the callbacks.
void set_up_handle(Session& s, const HttpClientOptions& options) {
    CURL* h = s.easy.get();
    s.transfer.handle = h;
    s.transfer.max_body = options.max_body_bytes;
    s.ca_file = options.extra_ca_file ? options.extra_ca_file->string() : std::string();

    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl().easy_setopt(h, CURLOPT_USERAGENT, http_text::default_user_agent.data());
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, s.error_buffer);
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &s.transfer);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &s.transfer);
    curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) {
        curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &s.ca_file);
    }
}

// What one hop brought back: its status, why its body is unusable (if it is), and where
// a redirect points.
struct Answer {
    long code = 0;
    std::optional<std::string> body_error;
    std::optional<std::string> location;
};

// One GET of `url` within what is left of the overall time-out. No answer at all is a
// transport error.
Expected<Answer, HttpError> make_attempt(Session& s, const std::string& url, const std::vector<HttpHeader>& headers,
                                         Clock::time_point deadline, const HttpClientOptions& options) {
    CURL* h = s.easy.get();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) left = std::chrono::milliseconds(1);  // curl then reports the time-out
    HeaderList list = build_header_list(headers);
    if (!headers.empty() && !list) return unexpected(transport_error("out of memory"));
    curl().easy_setopt(h, CURLOPT_URL, url.c_str());
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    s.transfer.body.clear();
    s.transfer.too_large = false;
    s.transfer.headers_done = false;
    s.error_buffer[0] = '\0';

    CURLcode rc = curl().easy_perform(h);
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    Answer answer;
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.code);
    std::string curl_text = s.error_buffer[0] ? std::string(s.error_buffer) : std::string(curl().easy_strerror(rc));

    if (rc != CURLE_OK) {
        // A declared length over the limit fails while the headers are read; the status is known.
        bool answered = s.transfer.headers_done || (rc == CURLE_FILESIZE_EXCEEDED && answer.code >= 200);
        if (!answered) return unexpected(transport_error(curl_text));
        if (s.transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            answer.body_error = body_too_large_text(options.max_body_bytes);
        else
            answer.body_error = std::string(http_text::body_unreadable) + curl_text;
    } else if (!text::is_valid_utf8(s.transfer.body)) {
        answer.body_error = std::string(http_text::body_not_utf8);
    }

    char* location = nullptr;
    if (rc == CURLE_OK && is_redirect_status(answer.code) &&
        curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        answer.location = std::string(location);
    return answer;
}

// The next hop's URL and origin. A target that is no http(s) URL is refused, and credential
// headers do not cross to another scheme, host or port.
std::optional<HttpError> follow_redirect(std::string location, int redirects, const HttpClientOptions& options,
                                         std::string& url, Origin& origin, std::vector<HttpHeader>& headers) {
    if (redirects >= options.max_redirects)
        return HttpError{HttpError::Kind::transport, std::string(http_text::too_many_redirects) +
                                                         std::to_string(options.max_redirects) + ")"};
    std::optional<Origin> next = parse_origin(location);
    if (!next) return refused(std::string(http_text::redirect_invalid));
    if (!is_http_scheme(next->scheme)) return refused(std::string(http_text::redirect_scheme_refused));
    if (*next != origin) std::erase_if(headers, [](const HttpHeader& hd) { return is_credential_header(hd.name); });
    url = std::move(location);
    origin = std::move(*next);
    return std::nullopt;
}

// The final hop as the caller sees it: 400 or higher is an error that keeps the body.
Expected<HttpResponse, HttpError> final_answer(Answer answer, Transfer& transfer) {
    if (answer.code >= 400) {
        auto status = static_cast<std::uint16_t>(answer.code);
        HttpError e{HttpError::Kind::status, std::string(http_text::http_status) + std::to_string(answer.code), status};
        if (!answer.body_error) e.body = std::move(transfer.body);
        return unexpected(std::move(e));
    }
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(answer.code);
    if (answer.body_error)
        response.body = unexpected(std::move(*answer.body_error));
    else
        response.body = std::move(transfer.body);
    return response;
}

}  // namespace

Expected<HttpResponse, HttpError> http_get(const HttpRequest& request, const HttpClientOptions& options) {
    if (std::string why; !curl_api(&why)) return unexpected(transport_error(why));

    std::optional<Origin> origin = parse_origin(request.url);
    if (!origin) return unexpected(refused(std::string(http_text::invalid_url)));
    if (!is_http_scheme(origin->scheme)) return unexpected(refused(std::string(http_text::scheme_refused)));
    if (auto bad = check_headers(request.headers)) return unexpected(std::move(*bad));

    Session session;
    session.easy = EasyHandle(curl().easy_init());
    if (!session.easy) return unexpected(transport_error("out of memory"));
    set_up_handle(session, options);

    const auto deadline = Clock::now() + options.timeout;
    std::string url = request.url;
    std::vector<HttpHeader> headers = request.headers;
    for (int redirects = 0;; ++redirects) {
        auto answer = make_attempt(session, url, headers, deadline, options);
        if (!answer) return unexpected(std::move(answer.error()));
        if (!answer->location) return final_answer(std::move(*answer), session.transfer);
        if (auto refused_hop = follow_redirect(std::move(*answer->location), redirects, options, url, *origin, headers))
            return unexpected(std::move(*refused_hop));
    }
}

}  // namespace zq::provisioner
