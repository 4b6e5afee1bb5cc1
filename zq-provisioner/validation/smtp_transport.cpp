/*
 * Supplies the I/O under the SMTP check: a plain TCP stream and a TLS stream behind SmtpStream,
 * the TLS context, and a handshake that verifies the host. It also provides a connect bounded by a
 * time-out that leaves a blocking socket, socket time-outs, and DeadlineGuard's watcher. The TLS
 * stream runs over the same socket once tls_handshake succeeds. Errors become text from errno or
 * from the OpenSSL error queue, which the TLS calls clear first so only their own errors are
 * reported.
 */
#include "zq-provisioner/validation/detail/smtp_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <span>
#include <string_view>

#include "zq-common/text.hpp"

namespace zq::provisioner::detail {

namespace {

std::string errno_text() { return text::os_error_text(errno); }

// The library's queued errors, oldest first, with the certificate verdict when there is one.
std::string openssl_error_text(const SSL* ssl = nullptr) {
    // ERR_get_error removes each entry, so the queue is empty afterwards. With ssl given, a failed
    // certificate verdict is appended, or stands alone as "certificate verify failed (reason)"
    // when the queue was empty.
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

bool is_ip_literal(const std::string& host) {
    // The buffer fits an IPv6 address, so both parse attempts can share it.
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

class TcpStream final : public SmtpStream {
public:
    explicit TcpStream(int fd) : fd_(fd) {}

    Expected<std::size_t, std::string> read(std::span<char> buf) override {
        for (;;) {
            // A return of 0 is the peer's close and passes up as a zero-byte read; EINTR retries.
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return unexpected(errno_text());
        }
    }

    Expected<void, std::string> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE; partial sends loop until all bytes are out.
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
        // Clearing the queue and errno first lets the checks below tell this call's failure from
        // older ones.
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
        // SSL_ERROR_SYSCALL with an empty queue is a plain socket failure: errno names it, and an
        // errno of 0 means the stream simply ended.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            return errno != 0 ? errno_text() : "unexpected end of stream";
        return openssl_error_text();
    }

    SSL* ssl_;
};

}  // namespace

Expected<SslCtxPtr, std::string> make_tls_context(const SmtpOptions& options) {
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return unexpected(openssl_error_text());
    // Servers offering only versions below TLS 1.2 fail the handshake, and SSL_VERIFY_PEER makes a
    // certificate that does not verify fail it too.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return unexpected(openssl_error_text());
    // An extra CA file adds to the default trust store; it does not replace it.
    if (!options.extra_ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), options.extra_ca_file.c_str(), nullptr) != 1)
        return unexpected(openssl_error_text());
    return ctx;
}

Expected<SslPtr, HandshakeError> tls_handshake(SSL_CTX* ctx, int fd, const std::string& host) {
    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return unexpected(HandshakeError{openssl_error_text()});
    // A name gets SNI and a DNS name check; an address literal gets no SNI and an address check.
    bool ok;
    if (is_ip_literal(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    } else {
        // A wildcard that is only part of a label, such as "w*", is not accepted as a match.
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
    }
    if (!ok) return unexpected(HandshakeError{openssl_error_text()});
    int rc = SSL_connect(ssl.get());
    if (rc == 1) return ssl;
    int err = SSL_get_error(ssl.get(), rc);
    // The socket is blocking, so wanting more I/O means the socket time-out ran out; would_block
    // tells the caller so.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return unexpected(HandshakeError{"the TLS handshake would block", true});
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return unexpected(HandshakeError{errno != 0 ? errno_text() : "unexpected EOF during the TLS handshake"});
    // Passing the SSL object adds the certificate verdict to the message.
    return unexpected(HandshakeError{openssl_error_text(ssl.get())});
}

// Both streams borrow: the descriptor and the SSL object stay owned by the caller.
std::unique_ptr<SmtpStream> make_tcp_stream(int fd) { return std::make_unique<TcpStream>(fd); }
std::unique_ptr<SmtpStream> make_tls_stream(SSL* ssl) { return std::make_unique<TlsStream>(ssl); }

Expected<common::UniqueFd, std::string> connect_with_timeout(const addrinfo& ai, std::chrono::milliseconds timeout) {
    // The socket starts non-blocking so the connect can be bounded by poll.
    common::UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (fd.get() < 0) return unexpected(errno_text());
    // An immediate success skips the wait.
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
            // EINTR loops back and recomputes what is left of the time-out.
            if (errno != EINTR) return unexpected(errno_text());
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // Writability only says the attempt finished; SO_ERROR tells whether it connected.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return unexpected(errno_text());
        if (so_error != 0) return unexpected(text::os_error_text(so_error));
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    // Back to blocking mode: later reads and writes wait, bounded by the SO_RCVTIMEO and
    // SO_SNDTIMEO set afterwards.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(errno_text());
    return fd;
}

Expected<void, std::string> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    // 1500 ms becomes 1 s and 500000 µs; a zero time-out means the socket waits without limit.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return unexpected(errno_text());
    return {};
}

void DeadlineGuard::watch() {
    std::unique_lock lock(mutex_);
    // Waits until done_ is set or deadline_ passes; the predicate is rechecked on every wake, so
    // spurious wakes go back to waiting.
    if (wake_.wait_until(lock, deadline_, [this] { return done_; })) return;
    // Past the deadline, fired_ is recorded, and shutting down both directions makes any recv or
    // send blocked on fd_ return, which ends the conversation.
    fired_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace zq::provisioner::detail
