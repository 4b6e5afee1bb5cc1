#pragma once
// A tiny blocking HTTP/1.1 client for black-box tests: whole requests or raw bytes over
// one loopback connection, responses parsed into status, headers (in order, as sent) and
// body (Content-Length, chunked, or up to the close).
//
//     zq::test::HttpConnection c(port);
//     auto r = c.request("PUT", "/api/v1/setup/draft", {{"content-type", "application/json"}}, "{}");
//     r.status; r.header("allow"); r.body;

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool header_name_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

struct HttpResponse {
    int status = 0;
    std::string reason;
    HeaderList headers;
    std::string body;
    bool closed = false;  // the server closed the connection after this response

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (header_name_equals(k, name)) return v;
        }
        return std::nullopt;
    }
    std::size_t header_count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [k, v] : headers) n += header_name_equals(k, name);
        return n;
    }
};

class HttpConnection {
public:
    // Long enough for a loaded machine: a test waiting here expects an answer.
    explicit HttpConnection(int port, int timeout_ms = 30000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
        }
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Sends a request; "host" and "content-length" (when there is a body or the method
    // is PUT or POST) are added unless given.
    void send_request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                      std::string_view body = {}) {
        std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
        bool has_host = false, has_length = false;
        for (const auto& [k, v] : headers) {
            has_host = has_host || header_name_equals(k, "host");
            has_length = has_length || header_name_equals(k, "content-length") ||
                         header_name_equals(k, "transfer-encoding");
            req += k + ": " + v + "\r\n";
        }
        if (!has_host) req += "host: 127.0.0.1\r\n";
        if (!has_length && (!body.empty() || method == "PUT" || method == "POST"))
            req += "content-length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n";
        req.append(body);
        send_raw(req);
    }

    // Reads one response; `head` for the answer to a HEAD request (no body follows).
    // Interim 1xx answers are skipped unless `keep_interim`.
    HttpResponse read_response(bool head = false, bool keep_interim = false) {
        HttpResponse r;
        std::string line = read_line();
        // "HTTP/1.1 200 OK"
        std::size_t sp1 = line.find(' ');
        if (line.rfind("HTTP/", 0) != 0 || sp1 == std::string::npos) throw std::runtime_error("bad status line: " + line);
        std::size_t sp2 = line.find(' ', sp1 + 1);
        r.status = std::stoi(line.substr(sp1 + 1, sp2 - sp1 - 1));
        if (sp2 != std::string::npos) r.reason = line.substr(sp2 + 1);
        for (;;) {
            std::string h = read_line();
            if (h.empty()) break;
            std::size_t colon = h.find(':');
            std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            r.headers.emplace_back(h.substr(0, colon), value);
        }
        if (auto c = r.header("connection"); c && header_name_equals(*c, "close")) r.closed = true;
        if (r.status >= 100 && r.status < 200 && !keep_interim) return read_response(head);
        if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
        if (auto te = r.header("transfer-encoding"); te && header_name_equals(*te, "chunked")) {
            for (;;) {
                std::size_t size = std::stoul(read_line(), nullptr, 16);
                if (size == 0) {
                    while (!read_line().empty()) {
                    }
                    break;
                }
                r.body += read_exact(size);
                read_line();
            }
        } else if (auto cl = r.header("content-length")) {
            r.body = read_exact(std::stoul(*cl));
        } else {
            r.body = read_to_close();
            r.closed = true;
        }
        return r;
    }

    HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                         std::string_view body = {}) {
        send_request(method, target, headers, body);
        return read_response(method == "HEAD");
    }

    // Everything the server sends until it closes (or the read times out).
    std::string read_to_close() {
        std::string out = std::move(buffer_);
        buffer_.clear();
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True when the server has closed its side (reads end), checked within `timeout_ms`.
    bool peer_closed(int timeout_ms = 2000) {
        if (!buffer_.empty()) return false;
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n > 0) buffer_.push_back(c);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Ends the sending side, as `nc -N` does once its input is sent; answers can still come.
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
    // Goes away with a reset, as a client that has really gone does.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }

private:
    bool fill() {
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }
    std::string read_line() {
        for (;;) {
            std::size_t eol = buffer_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                return line;
            }
            if (!fill()) throw std::runtime_error("connection ended inside a response head");
        }
    }
    std::string read_exact(std::size_t n) {
        while (buffer_.size() < n) {
            if (!fill()) throw std::runtime_error("connection ended inside a response body");
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    int fd_ = -1;
    std::string buffer_;
};

// One request on a fresh connection.
inline HttpResponse http_request(int port, std::string_view method, std::string_view target,
                                 const HeaderList& headers = {}, std::string_view body = {}) {
    HttpConnection c(port);
    return c.request(method, target, headers, body);
}

inline HttpResponse http_get(int port, std::string_view target, const HeaderList& headers = {}) {
    return http_request(port, "GET", target, headers);
}

}  // namespace zq::test
