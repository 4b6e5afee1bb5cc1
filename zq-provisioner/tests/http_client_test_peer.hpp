/*
 * A handler turns each parsed PeerRequest into a PeerReply, and TestHttpPeer writes that reply as
 * raw HTTP bytes. The constructor binds an ephemeral loopback port and starts an acceptor thread,
 * which polls the listening socket and a wake pipe and starts a worker running serve for each
 * connection. Workers append to requests_ under mutex_, and requests() copies that list out. The
 * destructor sets stopping_, wakes any hanging worker and the acceptor, and joins every thread
 * before closing descriptors, so whatever a handler captures by reference must outlive the peer.
 */
#pragma once
// A small HTTP(S) server on loopback for the validation tests: each connection gets one
// request and one scripted reply, then "Connection: close". HTTPS uses a CA and a server
// certificate made by the openssl command in a temporary directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tree_listing.hpp"

namespace zq::test {

using zq::provisioner::testing::TempDir;

// Filled by parse from the request head alone; anything after the blank line is never read.
struct PeerRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // lower-case names

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    // A missing header reads as the empty string; has_header tells an absent header from an empty
    // one.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Defaults make a 200 reply with no headers, an empty body and a Content-Length line.
struct PeerReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool send_length = true;      // false: the body ends when the connection closes
    std::size_t repeat_body = 1;  // the body is sent this many times (large bodies, little memory)
    bool hang = false;            // read the request, then never answer

    static PeerReply json(std::string body, int status = 200) {
        PeerReply r;
        r.status = status;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::move(body);
        return r;
    }
    static PeerReply never_answer() {
        PeerReply r;
        r.hang = true;
        return r;
    }
    // A redirect carries only a Location header and an empty body, so it is sent with
    // Content-Length 0.
    static PeerReply redirect(std::string location, int status = 302) {
        PeerReply r;
        r.status = status;
        r.headers = {{"Location", std::move(location)}};
        return r;
    }
};

// A test CA and a server certificate for 127.0.0.1 and localhost.
struct TestCertificates {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    explicit TestCertificates(const std::filesystem::path& directory) : dir(directory) {
        ca_cert = dir / "ca.pem";
        server_cert = dir / "server.pem";
        server_key = dir / "server.key";
        std::string d = dir.string();
        std::string script =
            "set -e; cd '" + d + "'; "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj '/CN=zq test CA' >/dev/null 2>&1; "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
            "-subj '/CN=127.0.0.1' >/dev/null 2>&1; "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
            "-days 2 -extfile ext.cnf >/dev/null 2>&1";
        if (std::system(("/bin/sh -c \"" + script + "\"").c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificates");
    }
};

class TestHttpPeer {
public:
    using Handler = std::function<PeerReply(const PeerRequest&)>;

    // TLS setup comes first, so a bad certificate or key throws before any socket or thread
    // exists.
    explicit TestHttpPeer(Handler handler, const TestCertificates* tls = nullptr) : handler_(std::move(handler)) {
        ::signal(SIGPIPE, SIG_IGN);  // a client that stops reading must not end the test
        // Requests to the peer must never leave loopback through a proxy from the environment.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls->server_cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, tls->server_key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("test peer: TLS set-up failed");
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; getsockname then reads back the one chosen.
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("test peer: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // poll in accept_loop waits without a time-out, so writing a byte to this pipe is the only
        // way the destructor can end it.
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test peer: pipe");
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // stopping_ is set under the lock before notify_all, so a hanging worker cannot miss the
    // wake-up. The acceptor is joined before the workers because it is the only thread that adds
    // to workers_, so the list is fixed while it is iterated.
    ~TestHttpPeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        char b = 0;
        (void)!::write(wake_[1], &b, 1);
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    TestHttpPeer(const TestHttpPeer&) = delete;
    TestHttpPeer& operator=(const TestHttpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // The scheme follows whether a TLS context was made, so callers never choose it themselves.
    std::string base_url() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

    std::vector<PeerRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;
        ~Connection() {
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            if (fd >= 0) ::close(fd);
        }
        // Returns the byte count, or zero or less at end of stream or on failure, through SSL_read
        // or recv as the connection requires.
        long read(char* buf, std::size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0); }
        bool write_all(std::string_view data) {
            while (!data.empty()) {
                // SSL_write takes an int length, so each TLS write is capped at 1 MiB, and a
                // partial count advances the view. MSG_NOSIGNAL keeps a closed client from raising
                // SIGPIPE on the plain path.
                long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)))
                             : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (w <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(w));
            }
            return true;
        }
    };

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // A failed poll, for instance one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0) continue;
            // The wake pipe is checked first, so shutdown wins even while a connection is pending.
            if (fds[1].revents) return;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            // Each connection gets its own thread, kept in workers_ until the destructor joins it;
            // the lock guards against the destructor reading the list.
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // Connection is a local, so every early return below shuts down TLS and closes the socket.
        Connection c;
        c.fd = fd;
        if (ctx_) {
            c.ssl = SSL_new(ctx_);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) return;  // e.g. a client that refused our certificate
        }
        std::string head;
        char buf[4096];
        // A client that closes or fails before sending a full head is dropped without a request
        // being recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
            long n = c.read(buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        PeerRequest req = parse(head.substr(0, head.find("\r\n\r\n")));
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        // The handler runs outside the lock, so it may itself call requests() or touch captured
        // state.
        PeerReply reply = handler_(req);
        // A hanging reply keeps the connection open, without writing anything, until the
        // destructor sets stopping_.
        if (reply.hang) {
            std::unique_lock lock(mutex_);
            stopped_.wait(lock, [this] { return stopping_; });
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        // The declared length is the body size times repeat_body, e.g. 1048576 × 20 = 20971520.
        if (reply.send_length) out += "Content-Length: " + std::to_string(reply.body.size() * reply.repeat_body) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!c.write_all(out)) return;
        for (std::size_t i = 0; i < reply.repeat_body; ++i)
            if (!c.write_all(reply.body)) return;
    }

    // Expects a request line with two spaces. Header lines without a colon are skipped, names are
    // lower-cased, and leading spaces of a value are dropped. A repeated name keeps its last
    // value.
    static PeerRequest parse(const std::string& head) {
        PeerRequest r;
        std::size_t eol = head.find("\r\n");
        std::string first = head.substr(0, eol);
        std::size_t sp1 = first.find(' ');
        std::size_t sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // Without a CRLF the head is only a request line and no headers are parsed.
        std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
                std::size_t v = line.find_first_not_of(' ', colon + 1);
                r.headers[name] = v == std::string::npos ? std::string() : line.substr(v);
            }
            pos = end + 2;
        }
        return r;
    }

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<PeerRequest> requests_;
};

}  // namespace zq::test
