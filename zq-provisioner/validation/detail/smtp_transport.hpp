#pragma once
// The transport under the SMTP check: the TCP connection with its time-outs, TLS over it,
// and the deadline that ends a conversation however the peer paces its replies. Errors are
// texts, which the check puts into its details.

#include <netdb.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zq-common/expected.hpp"
#include "zq-common/unique_fd.hpp"
#include "zq-provisioner/validation/detail/smtp.hpp"

namespace zq::provisioner::detail {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client context that verifies the peer against the system store (and the options' extra
// trust anchors), TLS 1.2 at least.
Expected<SslCtxPtr, std::string> make_tls_context(const SmtpOptions& options);

// What a failed handshake reports; `would_block` is set when the socket timed out.
struct HandshakeError {
    std::string text;
    bool would_block = false;
};

// The client handshake on the connected socket `fd`, checking the certificate against `host`.
Expected<SslPtr, HandshakeError> tls_handshake(SSL_CTX* ctx, int fd, const std::string& host);

// The plain stream over the socket, and the TLS one over its handshake; neither owns them.
std::unique_ptr<SmtpStream> make_tcp_stream(int fd);
std::unique_ptr<SmtpStream> make_tls_stream(SSL* ssl);

// A blocking socket connected to `ai` within `timeout`.
Expected<common::UniqueFd, std::string> connect_with_timeout(const addrinfo& ai, std::chrono::milliseconds timeout);
// Sets SO_RCVTIMEO or SO_SNDTIMEO.
Expected<void, std::string> set_timeout(int fd, int option, std::chrono::milliseconds timeout);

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
    void watch();

    int fd_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: it starts once everything above is set
};

}  // namespace zq::provisioner::detail
