#include "zq-provisioner/validation/detail/smtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-common/unique_fd.hpp"
#include "zq-provisioner/validation/detail/gateway_settings.hpp"

namespace zq::provisioner {

namespace {

constexpr std::string_view ehlo_name = "tavo-velmar.local";
constexpr std::string_view rejected_text = "SMTP authentication rejected: check username/password and TLS mode.";

std::string errno_text() { return text::os_error_text(errno); }

std::string host_port(const SmtpSettings& s) { return s.host + ":" + std::to_string(s.port); }

// ---- TLS ----------------------------------------------------------------------------

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The library's queued errors, oldest first, with the certificate verdict when there is one.
std::string openssl_error_text(const SSL* ssl = nullptr) {
    std::string out;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    if (ssl) {
        long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) {
            if (out.empty()) out = "certificate verify failed";
            out += " (";
            out += X509_verify_cert_error_string(verdict);
            out += ")";
        }
    }
    return out.empty() ? "unknown TLS error" : out;
}

Expected<SslCtxPtr, std::string> make_tls_context(const SmtpOptions& options) {
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return unexpected(openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return unexpected(openssl_error_text());
    if (!options.extra_ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), options.extra_ca_file.c_str(), nullptr) != 1)
        return unexpected(openssl_error_text());
    return ctx;
}

bool is_ip_literal(const std::string& host) {
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// What a failed handshake reports; `would_block` is set when the socket timed out.
struct HandshakeError {
    std::string text;
    bool would_block = false;
};

Expected<SslPtr, HandshakeError> tls_handshake(SSL_CTX* ctx, int fd, const std::string& host) {
    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return unexpected(HandshakeError{openssl_error_text()});
    // A name gets SNI and a DNS name check; an address literal gets no SNI and an address check.
    bool ok;
    if (is_ip_literal(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
    }
    if (!ok) return unexpected(HandshakeError{openssl_error_text()});
    int rc = SSL_connect(ssl.get());
    if (rc == 1) return ssl;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return unexpected(HandshakeError{"the TLS handshake would block", true});
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return unexpected(HandshakeError{errno != 0 ? errno_text() : "unexpected EOF during the TLS handshake"});
    return unexpected(HandshakeError{openssl_error_text(ssl.get())});
}

// ---- streams ------------------------------------------------------------------------

class TcpStream final : public SmtpStream {
public:
    explicit TcpStream(int fd) : fd_(fd) {}

    Expected<std::size_t, std::string> read(std::span<char> buf) override {
        for (;;) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return unexpected(errno_text());
        }
    }

    Expected<void, std::string> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return unexpected(errno_text());
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_;
};

class TlsStream final : public SmtpStream {
public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

    Expected<std::size_t, std::string> read(std::span<char> buf) override {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        if (rc == 1) return n;
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
        // A peer that just closes the socket without a TLS close counts as a close too.
        bool eof = (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                   (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0);
        if (eof) {
            ERR_clear_error();
            return std::size_t{0};
        }
        return unexpected(failure_text(err));
    }

    Expected<void, std::string> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ERR_clear_error();
            std::size_t n = 0;
            int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
            if (rc != 1) return unexpected(failure_text(SSL_get_error(ssl_, rc)));
            bytes.remove_prefix(n);
        }
        return {};
    }

private:
    std::string failure_text(int err) {
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return text::os_error_text(EAGAIN);  // the socket's time-out
        }
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            return errno != 0 ? errno_text() : "unexpected end of stream";
        return openssl_error_text();
    }

    SSL* ssl_;
};

// ---- connection ---------------------------------------------------------------------

Expected<common::UniqueFd, std::string> connect_with_timeout(const addrinfo& ai,
                                                         std::chrono::milliseconds timeout) {
    common::UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (fd.get() < 0) return unexpected(errno_text());
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return unexpected(errno_text());
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return unexpected(text::os_error_text(ETIMEDOUT));
            pollfd p{fd.get(), POLLOUT, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc > 0) break;
            if (rc == 0) return unexpected(text::os_error_text(ETIMEDOUT));
            if (errno != EINTR) return unexpected(errno_text());
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return unexpected(errno_text());
        if (so_error != 0) return unexpected(text::os_error_text(so_error));
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(errno_text());
    return fd;
}

Expected<void, std::string> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return unexpected(errno_text());
    return {};
}

// Credentials and their Base64 are wiped as soon as they have been sent.
struct Wiped {
    std::string value;
    ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

std::string code_text(std::uint16_t code) { return std::to_string(code); }

// Ends a conversation that outlives the check's deadline: shutting the socket down wakes
// every blocked read, write or handshake on it at once.
class DeadlineGuard {
public:
    DeadlineGuard(int fd, std::chrono::steady_clock::time_point deadline)
        : fd_(fd), deadline_(deadline), thread_([this] { watch(); }) {}
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;
    ~DeadlineGuard() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool fired() const { return fired_.load(); }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, deadline_, [this] { return done_; })) return;
        fired_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

    int fd_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: it starts once everything above is set
};

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
    return std::to_string(d.count()) + " milliseconds";
}

// The password as the peer could quote it back: raw, percent-encoded, and Base64 as the
// AUTH lines carried it.
common::SecretSet credential_forms(const SmtpSettings& smtp) {
    common::SecretSet forms;
    forms.add(smtp.password).add_form(common::base64_encode(smtp.password));
    forms.add_plain_login(smtp.username, smtp.password);
    return forms;
}

}  // namespace

std::string_view smtp_tls_mode_name(SmtpTlsMode mode) {
    switch (mode) {
        case SmtpTlsMode::starttls: return "starttls";
        case SmtpTlsMode::tls: return "tls";
        case SmtpTlsMode::none: break;
    }
    return "none";
}

std::string SmtpSettings::target() const {
    return "smtp://" + host + ":" + std::to_string(port) + " (" + std::string(smtp_tls_mode_name(tls_mode)) + ")";
}

namespace {

// An unsigned 16-bit decimal number: an optional "+", then digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Expected<SmtpSettings, std::string> read_smtp_settings(const json::StringMap& settings,
                                                       const json::StringMap& secrets) {
    SmtpSettings out;
    auto host = required_gateway_field(settings, "smtp_host");
    if (!host) return unexpected(std::move(host.error()));
    out.host = std::move(*host);

    auto port_text = required_gateway_field(settings, "smtp_port");
    if (!port_text) return unexpected(std::move(port_text.error()));
    std::optional<std::uint16_t> port = parse_port(*port_text);
    if (!port) return unexpected(std::string("gateway validation requires 'smtp_port' to be a valid integer"));
    out.port = *port;

    auto sender = email_sender_address(settings);
    if (!sender) return unexpected(std::move(sender.error()));
    out.sender = std::move(*sender);
    out.username = trimmed_setting(settings, "smtp_username").value_or(out.sender);

    auto password = required_gateway_field(secrets, "smtp_password");
    if (!password) return unexpected(std::move(password.error()));
    out.password = std::move(*password);

    std::optional<std::string> mode = trimmed_setting(settings, "smtp_tls_mode");
    if (!mode) {
        out.tls_mode = out.port == 587 ? SmtpTlsMode::starttls : out.port == 465 ? SmtpTlsMode::tls : SmtpTlsMode::none;
    } else if (*mode == "none") {
        out.tls_mode = SmtpTlsMode::none;
    } else if (*mode == "starttls") {
        out.tls_mode = SmtpTlsMode::starttls;
    } else if (*mode == "tls") {
        out.tls_mode = SmtpTlsMode::tls;
    } else {
        return unexpected("gateway validation requires smtp_tls_mode to be one of 'none', 'starttls', or 'tls', not '" +
                          *mode + "'");
    }
    return out;
}

// ---- reading and writing ------------------------------------------------------------

Expected<std::string, std::string> SmtpReader::read_line() {
    constexpr std::size_t line_limit = smtp_max_line_bytes + 2;  // and "\r\n"
    std::string line;
    for (;;) {
        if (begin_ == end_) {
            auto n = stream_.read(buf_);
            if (!n) return unexpected(std::move(n.error()));
            if (*n == 0) break;
            begin_ = 0;
            end_ = *n;
        }
        std::string_view chunk(buf_.data() + begin_, end_ - begin_);
        chunk = chunk.substr(0, line_limit - line.size());
        std::size_t lf = chunk.find('\n');
        std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
        line.append(chunk.substr(0, take));
        begin_ += take;
        if (lf != std::string_view::npos) break;
        // Overlong: what came so far is enough for the caller to refuse the line.
        if (line.size() == line_limit) return line;
    }
    if (!text::is_valid_utf8(line)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

Expected<void, std::string> smtp_send_command(SmtpStream& stream, std::string_view line) {
    Wiped wire{std::string(line) + "\r\n"};
    if (auto w = stream.write_all(wire.value); !w) return unexpected("SMTP command write failed: " + w.error());
    if (auto f = stream.flush(); !f) return unexpected("SMTP command flush failed: " + f.error());
    return {};
}

Expected<SmtpResponse, std::string> smtp_read_response(SmtpReader& reader) {
    SmtpResponse response;
    for (;;) {
        auto read = reader.read_line();
        if (!read) return unexpected("SMTP response read failed: " + read.error());
        std::string line = std::move(*read);
        if (line.empty()) return unexpected(std::string("SMTP server closed the connection unexpectedly."));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.size() > smtp_max_line_bytes)
            return unexpected("SMTP response line was longer than " + std::to_string(smtp_max_line_bytes) + " bytes.");
        if (text::count_chars(line) < 3) return unexpected("SMTP response line was too short: " + line);
        auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
        bool numeric = digit(1) && digit(2) && (digit(0) || line[0] == '+');
        if (!numeric) return unexpected("SMTP response line did not start with a status code: " + line);
        auto code = static_cast<std::uint16_t>((line[0] == '+' ? 0 : (line[0] - '0') * 100) + (line[1] - '0') * 10 +
                                               (line[2] - '0'));
        bool more = line.size() > 3 && line[3] == '-';
        if (more && response.lines.size() + 1 >= smtp_max_reply_lines)
            return unexpected("SMTP response had more than " + std::to_string(smtp_max_reply_lines) + " lines.");
        response.lines.push_back(std::move(line));
        if (!more) {
            response.code = code;
            return response;
        }
    }
}

std::vector<std::string> smtp_capabilities(const SmtpResponse& response) {
    std::vector<std::string> out;
    for (const std::string& line : response.lines) {
        std::string_view rest = line;
        for (int i = 0; i < 4 && !rest.empty(); ++i) rest.remove_prefix(text::decode_utf8(rest).second);
        rest = text::trim(rest);
        if (!rest.empty()) out.emplace_back(rest);
    }
    return out;
}

Expected<std::vector<std::string>, std::string> smtp_ehlo(SmtpStream& stream, SmtpReader& reader) {
    if (auto sent = smtp_send_command(stream, "EHLO " + std::string(ehlo_name)); !sent)
        return unexpected(std::move(sent.error()));
    auto reply = smtp_read_response(reader);
    if (!reply) return unexpected(std::move(reply.error()));
    if (reply->code != 250) return unexpected("SMTP EHLO failed with status " + code_text(reply->code) + ".");
    return smtp_capabilities(*reply);
}

std::optional<std::string_view> smtp_auth_mechanism(const std::vector<std::string>& capabilities) {
    for (const std::string& cap : capabilities) {
        if (!cap.starts_with("AUTH ")) continue;
        bool plain = false, login = false;
        std::string_view rest = std::string_view(cap).substr(5);
        while (!rest.empty()) {
            // Words are split at Unicode white space and compared in upper case.
            std::string word;
            while (!rest.empty()) {
                auto [cp, len] = text::decode_utf8(rest);
                if (text::is_unicode_space(cp)) {
                    rest.remove_prefix(len);
                    if (!word.empty()) break;
                    continue;
                }
                for (std::size_t i = 0; i < len; ++i) {
                    char c = rest[i];
                    word += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
                }
                rest.remove_prefix(len);
            }
            plain = plain || word == "PLAIN";
            login = login || word == "LOGIN";
        }
        if (plain) return "AUTH PLAIN";
        if (login) return "AUTH LOGIN";
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- the check ----------------------------------------------------------------------

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// One conversation after the TCP connection stands; every error is a detail text.
class Conversation {
public:
    Conversation(const SmtpSettings& smtp, int fd, SSL_CTX* ctx) : smtp_(smtp), fd_(fd), ctx_(ctx) {}

    Expected<std::string, std::string> run() {
        if (smtp_.tls_mode == SmtpTlsMode::tls) {
            auto ssl = tls_handshake(ctx_, fd_, smtp_.host);
            if (!ssl) return unexpected("SMTP TLS handshake failed for " + host_port(smtp_) + ": " + ssl.error().text);
            use_tls(std::move(*ssl));
        }
        auto greeting = smtp_read_response(*reader_);
        if (!greeting) return unexpected(std::move(greeting.error()));
        if (greeting->code != 220)
            return unexpected("SMTP server " + host_port(smtp_) + " did not send a ready greeting (expected 220, got " +
                              code_text(greeting->code) + ").");
        auto caps = smtp_ehlo(*stream_, *reader_);
        if (!caps) return unexpected(std::move(caps.error()));

        if (smtp_.tls_mode == SmtpTlsMode::starttls) {
            bool offered = false;
            for (const auto& cap : *caps) offered = offered || ascii_iequals(cap, "starttls");
            if (!offered) return unexpected("SMTP server " + host_port(smtp_) + " does not advertise STARTTLS.");
            auto reply = command("STARTTLS");
            if (!reply) return unexpected(std::move(reply.error()));
            if (reply->code != 220)
                return unexpected("SMTP STARTTLS failed for " + host_port(smtp_) + " with status " +
                                  code_text(reply->code) + ".");
            auto ssl = tls_handshake(ctx_, fd_, smtp_.host);
            if (!ssl) {
                std::string prefix = "SMTP STARTTLS handshake failed for " + host_port(smtp_) + ": ";
                if (ssl.error().would_block) return unexpected(prefix + "the TLS handshake would block.");
                return unexpected(prefix + ssl.error().text);
            }
            use_tls(std::move(*ssl));
            caps = smtp_ehlo(*stream_, *reader_);
            if (!caps) return unexpected(std::move(caps.error()));
        }

        auto mechanism = smtp_auth_mechanism(*caps);
        if (!mechanism)
            return unexpected("SMTP server " + host_port(smtp_) + " does not advertise AUTH PLAIN or LOGIN.");
        auto authenticated = *mechanism == "AUTH PLAIN" ? auth_plain() : auth_login();
        if (!authenticated) return unexpected(std::move(authenticated.error()));

        // Leaving politely is best effort: the login already succeeded.
        if (smtp_send_command(*stream_, "QUIT")) (void)smtp_read_response(*reader_);
        return std::string(*mechanism);
    }

private:
    void use_tls(SslPtr ssl) {
        ssl_ = std::move(ssl);
        stream_ = std::make_unique<TlsStream>(ssl_.get());
        reader_ = std::make_unique<SmtpReader>(*stream_);
    }

    Expected<SmtpResponse, std::string> command(std::string_view line) {
        if (auto sent = smtp_send_command(*stream_, line); !sent) return unexpected(std::move(sent.error()));
        return smtp_read_response(*reader_);
    }

    Expected<void, std::string> auth_plain() {
        Wiped credentials{std::string(1, '\0') + smtp_.username + std::string(1, '\0') + smtp_.password};
        Wiped line{"AUTH PLAIN " + common::base64_encode(credentials.value)};
        auto reply = command(line.value);
        if (!reply) return unexpected(std::move(reply.error()));
        if (reply->code == 235) return {};
        if (reply->code == 534 || reply->code == 535) return unexpected(std::string(rejected_text));
        return unexpected("SMTP AUTH PLAIN failed with status " + code_text(reply->code) + ".");
    }

    Expected<void, std::string> auth_login() {
        auto reply = command("AUTH LOGIN");
        if (!reply) return unexpected(std::move(reply.error()));
        if (reply->code != 334)
            return unexpected("SMTP AUTH LOGIN did not prompt for credentials (status " + code_text(reply->code) + ").");
        reply = command(Wiped{common::base64_encode(smtp_.username)}.value);
        if (!reply) return unexpected(std::move(reply.error()));
        if (reply->code != 334)
            return unexpected("SMTP AUTH LOGIN did not accept the staged username (status " + code_text(reply->code) +
                              ").");
        reply = command(Wiped{common::base64_encode(smtp_.password)}.value);
        if (!reply) return unexpected(std::move(reply.error()));
        if (reply->code == 235) return {};
        if (reply->code == 534 || reply->code == 535) return unexpected(std::string(rejected_text));
        return unexpected("SMTP AUTH LOGIN failed with status " + code_text(reply->code) + ".");
    }

    const SmtpSettings& smtp_;
    int fd_;
    SSL_CTX* ctx_;
    SslPtr ssl_;
    std::unique_ptr<SmtpStream> stream_ = std::make_unique<TcpStream>(fd_);
    std::unique_ptr<SmtpReader> reader_ = std::make_unique<SmtpReader>(*stream_);
};

}  // namespace

Expected<SmtpCheckSuccess, SmtpCheckFailure> check_smtp_server(const SmtpSettings& smtp, const SmtpOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    std::string target = smtp.target();
    const std::string too_slow =
        "SMTP validation for " + host_port(smtp) + " did not finish within " + duration_text(options.deadline) + ".";
    // Peer lines end up in the detail; the password never does, in any form.
    auto fail = [&](std::string_view detail) {
        return unexpected(SmtpCheckFailure{target, credential_forms(smtp).scrub(detail)});
    };
    std::string connect_failed = "SMTP connection failed for " + host_port(smtp) + ": ";

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(smtp.host.c_str(), std::to_string(smtp.port).c_str(), &hints, &found);
    if (rc != 0) return fail(connect_failed + (rc == EAI_SYSTEM ? errno_text() : std::string(gai_strerror(rc))));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    if (!found) return fail(connect_failed + "no address resolved");

    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(too_slow);
    auto fd = connect_with_timeout(*found, std::min(options.connect_timeout, left));
    if (!fd) {
        if (std::chrono::steady_clock::now() >= deadline) return fail(too_slow);
        return fail(connect_failed + fd.error());
    }
    if (auto t = set_timeout(fd->get(), SO_RCVTIMEO, options.read_timeout); !t)
        return fail("SMTP validation failed to set read timeout: " + t.error());
    if (auto t = set_timeout(fd->get(), SO_SNDTIMEO, options.write_timeout); !t)
        return fail("SMTP validation failed to set write timeout: " + t.error());

    auto ctx = make_tls_context(options);
    if (!ctx) return fail("SMTP TLS initialization failed: " + ctx.error());

    auto converse = [&]() -> Expected<std::string, std::string> {
        DeadlineGuard guard(fd->get(), deadline);
        auto result = Conversation(smtp, fd->get(), ctx->get()).run();
        if (!result && guard.fired()) return unexpected(too_slow);
        return result;
    };
    auto mechanism = converse();
    if (!mechanism) return fail(mechanism.error());
    std::string detail =
        "Validated SMTP connectivity and " + *mechanism + " authentication for sender '" + smtp.sender + "'.";
    return SmtpCheckSuccess{std::move(target), std::move(*mechanism), smtp.sender, std::move(detail)};
}

Expected<SmtpCheckSuccess, SmtpCheckFailure> validate_smtp_gateway(const json::StringMap& settings,
                                                                   const json::StringMap& secrets,
                                                                   const SmtpOptions& options) {
    auto smtp = read_smtp_settings(settings, secrets);
    if (!smtp) return unexpected(SmtpCheckFailure{"smtp-auth", std::move(smtp.error())});
    return check_smtp_server(*smtp, options);
}

}  // namespace zq::provisioner
