#pragma once
// A scripted SMTP peer on loopback for the e-mail gateway tests: one connection, a fixed list
// of steps (say, hear, start TLS, hang, close), and a transcript of what the client sent.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zq::provisioner::testing {

// A self-signed certificate made by the openssl command; it is its own trust anchor.
struct TestCertificate {
    std::string cert;
    std::string key;
};

inline TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& subject_alt_names) {
    TestCertificate c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                      name + " -addext subjectAltName=" + subject_alt_names + " -keyout '" + c.key + "' -out '" +
                      c.cert + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return c;
}

// Tests write to peers that may already have hung up; the daemon ignores SIGPIPE as well.
inline const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct SmtpStep {
    enum class Kind { say, raw, hear, tls, hang, close } kind;
    std::string text;
};

inline SmtpStep say(std::string line) { return {SmtpStep::Kind::say, std::move(line)}; }
inline SmtpStep raw(std::string bytes) { return {SmtpStep::Kind::raw, std::move(bytes)}; }
inline SmtpStep hear() { return {SmtpStep::Kind::hear, {}}; }
inline SmtpStep start_tls() { return {SmtpStep::Kind::tls, {}}; }
inline SmtpStep hang() { return {SmtpStep::Kind::hang, {}}; }
inline SmtpStep close_now() { return {SmtpStep::Kind::close, {}}; }

class ScriptedSmtpServer {
public:
    // Listens on `address` (an IPv4 or IPv6 literal) at a free port.
    ScriptedSmtpServer(std::vector<SmtpStep> script, const TestCertificate* cert = nullptr,
                       const std::string& address = "127.0.0.1")
        : script_(std::move(script)), cert_(cert) {
        sockaddr_storage ss{};
        socklen_t len;
        if (address.find(':') != std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            len = sizeof(sockaddr_in);
        }
        listener_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("cannot listen");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedSmtpServer() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

    // Lines the client sent, without their line endings; waits for the script to end.
    std::vector<std::string> transcript() {
        if (thread_.joinable()) thread_.join();
        return heard_;
    }

    // The server name the client sent in its TLS hello (empty when none).
    std::string sni() {
        if (thread_.joinable()) thread_.join();
        return sni_;
    }

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;  // the client never came
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{10, 0};  // never let a broken test hang
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;  // replies are written line by line
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL_CTX* ctx = nullptr;
        SSL* ssl = nullptr;
        for (const SmtpStep& step : script_) {
            bool go_on = true;
            switch (step.kind) {
                case SmtpStep::Kind::say: go_on = send_all(fd, ssl, step.text + "\r\n"); break;
                case SmtpStep::Kind::raw: go_on = send_all(fd, ssl, step.text); break;
                case SmtpStep::Kind::hear: go_on = read_line(fd, ssl); break;
                case SmtpStep::Kind::tls: {
                    ctx = SSL_CTX_new(TLS_server_method());
                    SSL_CTX_use_certificate_chain_file(ctx, cert_->cert.c_str());
                    SSL_CTX_use_PrivateKey_file(ctx, cert_->key.c_str(), SSL_FILETYPE_PEM);
                    ssl = SSL_new(ctx);
                    SSL_set_fd(ssl, fd);
                    go_on = SSL_accept(ssl) == 1;
                    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni_ = name;
                    break;
                }
                case SmtpStep::Kind::hang:
                    while (read_line(fd, ssl)) {
                    }
                    break;
                case SmtpStep::Kind::close: go_on = false; break;
            }
            if (!go_on) break;
        }
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        ERR_clear_error();
        ::close(fd);
    }

    static bool send_all(int fd, SSL* ssl, const std::string& bytes) {
        if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Byte by byte, so nothing that belongs to a later TLS handshake is swallowed.
    bool read_line(int fd, SSL* ssl) {
        std::string line;
        char c;
        for (;;) {
            int n = ssl ? SSL_read(ssl, &c, 1) : static_cast<int>(::recv(fd, &c, 1, 0));
            if (n <= 0) return false;
            if (c == '\n') break;
            line += c;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        heard_.push_back(line);
        return true;
    }

    std::vector<SmtpStep> script_;
    const TestCertificate* cert_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::string> heard_;
    std::string sni_;
    std::thread thread_;
};

}  // namespace zq::provisioner::testing
