#pragma once
// The e-mail gateway check: log in to the staged SMTP server with the staged credentials
// and leave again. No message is ever addressed or sent.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"

namespace zq::provisioner {

enum class SmtpTlsMode { none, starttls, tls };

// "none", "starttls" or "tls".
std::string_view smtp_tls_mode_name(SmtpTlsMode mode);

struct SmtpSettings {
    std::string host;
    std::uint16_t port = 0;
    std::string sender;
    std::string username;
    std::string password;
    SmtpTlsMode tls_mode = SmtpTlsMode::none;

    // "smtp://{host}:{port} ({mode})"
    std::string target() const;
};

// The gateway's settings and secrets read with the gateway setting rules; the error is the
// detail text of the failed check.
Expected<SmtpSettings, std::string> read_smtp_settings(const json::StringMap& settings,
                                                       const json::StringMap& secrets);

// What one check holds at most: a reply line over 4,096 bytes (its line ending aside) or a
// reply of more than 100 lines fails the check, so a flooding peer cannot grow memory.
inline constexpr std::size_t smtp_max_line_bytes = 4096;
inline constexpr std::size_t smtp_max_reply_lines = 100;

// One SMTP reply: every line without its line ending, and the code of the last line.
struct SmtpResponse {
    std::vector<std::string> lines;
    std::uint16_t code = 0;
};

// The byte stream of a conversation: plain TCP, or TLS over it. Errors are texts.
class SmtpStream {
public:
    virtual ~SmtpStream() = default;
    // Bytes read into `buf`; 0 when the peer has closed the stream.
    virtual Expected<std::size_t, std::string> read(std::span<char> buf) = 0;
    virtual Expected<void, std::string> write_all(std::string_view bytes) = 0;
    virtual Expected<void, std::string> flush() { return {}; }
};

// Buffered line reader over one stream. A new reader is started after STARTTLS, so bytes the
// server sent before the upgrade are never read as if they came through TLS.
class SmtpReader {
public:
    explicit SmtpReader(SmtpStream& stream) : stream_(stream) {}

    // One line up to and including its line feed, or what was left before the stream ended;
    // empty at the end of the stream. A line that is not UTF-8 is an error. Reading stops
    // after smtp_max_line_bytes plus a line ending without a line feed: the caller then
    // sees an overlong line.
    Expected<std::string, std::string> read_line();

private:
    SmtpStream& stream_;
    std::array<char, 8192> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Writes "{line}\r\n" in full, then flushes.
Expected<void, std::string> smtp_send_command(SmtpStream& stream, std::string_view line);
Expected<SmtpResponse, std::string> smtp_read_response(SmtpReader& reader);
// The trimmed text after the first four characters of every line, empty texts left out.
std::vector<std::string> smtp_capabilities(const SmtpResponse& response);
// Sends "EHLO tavo-velmar.local" and returns the capabilities of the 250 reply.
Expected<std::vector<std::string>, std::string> smtp_ehlo(SmtpStream& stream, SmtpReader& reader);
// "AUTH PLAIN" or "AUTH LOGIN" from the first "AUTH " capability, PLAIN first.
std::optional<std::string_view> smtp_auth_mechanism(const std::vector<std::string>& capabilities);

struct SmtpOptions {
    std::chrono::milliseconds connect_timeout{8000};
    std::chrono::milliseconds read_timeout{8000};
    std::chrono::milliseconds write_timeout{8000};
    // The whole check, however the peer paces its replies; tests shorten it.
    std::chrono::milliseconds deadline{60000};
    // A PEM file of extra trust anchors beside the system store; tests use it for their CA.
    std::string extra_ca_file;
};

struct SmtpCheckSuccess {
    std::string target;
    std::string mechanism;  // "AUTH PLAIN" or "AUTH LOGIN"
    std::string sender;
    std::string detail;
};

struct SmtpCheckFailure {
    std::string target;  // "smtp-auth" until the settings are read
    std::string detail;
};

// The conversation with settings already read: connect, TLS as the mode says, EHLO, AUTH,
// QUIT. Failures carry the settings' target.
Expected<SmtpCheckSuccess, SmtpCheckFailure> check_smtp_server(const SmtpSettings& smtp,
                                                               const SmtpOptions& options = {});

Expected<SmtpCheckSuccess, SmtpCheckFailure> validate_smtp_gateway(const json::StringMap& settings,
                                                                   const json::StringMap& secrets,
                                                                   const SmtpOptions& options = {});

}  // namespace zq::provisioner
