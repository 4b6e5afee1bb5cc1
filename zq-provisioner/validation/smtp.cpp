/*
 * Reads SMTP gateway settings and the password secret into SmtpSettings, then proves them against
 * the server. It resolves the host, connects with a time limit and opens TLS when the mode asks
 * for it. It reads the greeting, sends EHLO, upgrades with STARTTLS in that mode and logs in with
 * AUTH PLAIN or LOGIN. Conversation owns the stream and the SmtpReader that buffers lines from it,
 * and swaps both for TLS ones when TLS starts. A DeadlineGuard bounds the whole exchange, and
 * every failure detail is scrubbed of the password's forms before it leaves check_smtp_server.
 */
#include "zq-provisioner/validation/detail/smtp.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "zq-common/redaction.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/validation/detail/gateway_settings.hpp"
#include "zq-provisioner/validation/detail/smtp_transport.hpp"

namespace zq::provisioner {

namespace {

using detail::DeadlineGuard;
using detail::SslPtr;

// Fixed client name used in every EHLO, including the one sent after STARTTLS.
constexpr std::string_view ehlo_name = "tavo-velmar.local";
// Both AUTH paths return this for status 534 and 535 instead of quoting the server's reply.
constexpr std::string_view rejected_text = "SMTP authentication rejected: check username/password and TLS mode.";

std::string host_port(const SmtpSettings& s) { return s.host + ":" + std::to_string(s.port); }

// Credentials and their Base64 are wiped as soon as they have been sent.
struct Wiped {
    std::string value;
    // Overwrites the characters up to size() before the string frees them, so a Wiped temporary
    // clears its text at the end of the full expression that made it.
    ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

std::string code_text(std::uint16_t code) { return std::to_string(code); }

// Whole seconds read as seconds, anything else as milliseconds: 30000 ms gives "30 seconds", 1500
// ms gives "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
    return std::to_string(d.count()) + " milliseconds";
}

// The password as the peer could quote it back: in any of the forms the set finds, and as
// the AUTH lines carried it. AUTH LOGIN's line is named too: the set reads no Base64 of a
// value under four characters.
common::SecretSet credential_forms(const SmtpSettings& smtp) {
    // A fresh set on each call; fail builds one per failure message.
    common::SecretSet forms;
    forms.add_form(common::base64_encode(smtp.password)).add_plain_login(smtp.username, smtp.password);
    return forms;
}

}  // namespace

// Any value outside the three named modes also falls through to "none".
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
    // "+25" and "0025" both give 25; "", "+", "-1" and " 25" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit stops value before it could wrap: "65536" fails on its last
        // digit, "65535" passes.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Fields are checked in a fixed order (host, port, sender, password), and the first missing or bad
// one is the only error returned. The password comes from secrets, everything else from settings.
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
    // Without an smtp_username setting, the sender address doubles as the login name.
    out.username = trimmed_setting(settings, "smtp_username").value_or(out.sender);

    auto password = required_gateway_field(secrets, "smtp_password");
    if (!password) return unexpected(std::move(password.error()));
    out.password = std::move(*password);

    std::optional<std::string> mode = trimmed_setting(settings, "smtp_tls_mode");
    if (!mode) {
        // With no explicit mode the port decides: 587 gives starttls, 465 gives tls, and any other
        // port, 25 included, gives none.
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
    // A line may hold the longest allowed reply text plus its CR LF.
    constexpr std::size_t line_limit = smtp_max_line_bytes + 2;  // and "\r\n"
    std::string line;
    for (;;) {
        // Bytes left in buf_ between begin_ and end_ from the last read serve first; the stream is
        // read again only when they are used up.
        if (begin_ == end_) {
            auto n = stream_.read(buf_);
            if (!n) return unexpected(std::move(n.error()));
            // End of stream ends the line with what was gathered, which is empty when nothing
            // came; smtp_read_response treats an empty line as a closed connection.
            if (*n == 0) break;
            begin_ = 0;
            end_ = *n;
        }
        std::string_view chunk(buf_.data() + begin_, end_ - begin_);
        // Capping the chunk keeps line at or below line_limit; bytes beyond the cap stay in buf_
        // for the next call.
        chunk = chunk.substr(0, line_limit - line.size());
        std::size_t lf = chunk.find('\n');
        // The LF stays in the line and begin_ moves past it, so the next call starts on the
        // following line.
        std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
        line.append(chunk.substr(0, take));
        begin_ += take;
        if (lf != std::string_view::npos) break;
        // Overlong: what came so far is enough for the caller to refuse the line.
        if (line.size() == line_limit) return line;
    }
    // Only complete lines, or a tail cut short at end of stream, reach this check; the overlong
    // return above skips it.
    if (!text::is_valid_utf8(line)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

Expected<void, std::string> smtp_send_command(SmtpStream& stream, std::string_view line) {
    // The wire copy, CR LF included, is wiped on return because AUTH lines carry credentials.
    Wiped wire{std::string(line) + "\r\n"};
    if (auto w = stream.write_all(wire.value); !w) return unexpected("SMTP command write failed: " + w.error());
    if (auto f = stream.flush(); !f) return unexpected("SMTP command flush failed: " + f.error());
    return {};
}

// Reads lines until one has no '-' after its code. For "250-mx" then "250 SIZE 10", both lines are
// kept whole, code included, and code becomes 250 from the last line; codes on earlier lines are
// not compared with it.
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
        // Counts characters, not bytes; a character takes at least one byte, so indexes 0 to 2
        // exist below.
        if (text::count_chars(line) < 3) return unexpected("SMTP response line was too short: " + line);
        auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
        bool numeric = digit(1) && digit(2) && (digit(0) || line[0] == '+');
        if (!numeric) return unexpected("SMTP response line did not start with a status code: " + line);
        // A leading '+' counts as a zero hundreds digit: "+34" gives 34, "535" gives 535.
        auto code = static_cast<std::uint16_t>((line[0] == '+' ? 0 : (line[0] - '0') * 100) + (line[1] - '0') * 10 +
                                               (line[2] - '0'));
        bool more = line.size() > 3 && line[3] == '-';
        // A continuation is refused once it would leave no room for a final line, so a reply holds
        // at most smtp_max_reply_lines lines.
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
        // Skips four characters, the status code and its separator: "250-STARTTLS" gives
        // "STARTTLS", while "250 " leaves nothing and is dropped. The greeting text on the first
        // line is kept like any capability.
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
    // Any code but 250 ends the check; the reply's text is not quoted.
    if (reply->code != 250) return unexpected("SMTP EHLO failed with status " + code_text(reply->code) + ".");
    return smtp_capabilities(*reply);
}

// Only the first capability starting with "AUTH " is read, and the function returns after it.
// "AUTH login Plain" gives AUTH PLAIN, and "AUTH CRAM-MD5" gives nothing even if a later line
// lists PLAIN. PLAIN wins when both appear.
std::optional<std::string_view> smtp_auth_mechanism(const std::vector<std::string>& capabilities) {
    for (const std::string& cap : capabilities) {
        // The prefix match is case-sensitive and needs a single ASCII space, so "AUTH=PLAIN" lines
        // are skipped.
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
                    // Leading spaces are skipped; a space after letters ends the word.
                    if (!word.empty()) break;
                    continue;
                }
                for (std::size_t i = 0; i < len; ++i) {
                    char c = rest[i];
                    // Only ASCII a-z is upper-cased; bytes of multibyte characters are copied as
                    // they are.
                    word += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
                }
                rest.remove_prefix(len);
            }
            // A word left empty by trailing spaces matches neither name.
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

// Byte-wise comparison ignoring ASCII case: "StartTLS" equals "starttls".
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
    // smtp_ is a reference, so the settings must outlive the Conversation; fd_ and ctx_ are
    // borrowed and not released here.
    Conversation(const SmtpSettings& smtp, int fd, SSL_CTX* ctx) : smtp_(smtp), fd_(fd), ctx_(ctx) {}

    // Steps run in protocol order: TLS first in tls mode, then the 220 greeting and EHLO, then the
    // upgrade in starttls mode, then AUTH and QUIT. On success it returns the mechanism name that
    // logged in.
    Expected<std::string, std::string> run() {
        if (smtp_.tls_mode == SmtpTlsMode::tls) {
            auto ssl = detail::tls_handshake(ctx_, fd_, smtp_.host);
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
            // The whole capability must be STARTTLS, compared without case, so "STARTTLS extra"
            // would not count.
            for (const auto& cap : *caps) offered = offered || ascii_iequals(cap, "starttls");
            if (!offered) return unexpected("SMTP server " + host_port(smtp_) + " does not advertise STARTTLS.");
            auto reply = command("STARTTLS");
            if (!reply) return unexpected(std::move(reply.error()));
            if (reply->code != 220)
                return unexpected("SMTP STARTTLS failed for " + host_port(smtp_) + " with status " +
                                  code_text(reply->code) + ".");
            auto ssl = detail::tls_handshake(ctx_, fd_, smtp_.host);
            if (!ssl) {
                std::string prefix = "SMTP STARTTLS handshake failed for " + host_port(smtp_) + ": ";
                // tls_handshake sets would_block when the library wanted more I/O on a socket
                // whose time-out had run out.
                if (ssl.error().would_block) return unexpected(prefix + "the TLS handshake would block.");
                return unexpected(prefix + ssl.error().text);
            }
            use_tls(std::move(*ssl));
            // Capabilities from before the upgrade are discarded and asked for again over TLS, so
            // AUTH is chosen from the encrypted session's list.
            caps = smtp_ehlo(*stream_, *reader_);
            if (!caps) return unexpected(std::move(caps.error()));
        }

        auto mechanism = smtp_auth_mechanism(*caps);
        if (!mechanism)
            return unexpected("SMTP server " + host_port(smtp_) + " does not advertise AUTH PLAIN or LOGIN.");
        // mechanism can only be one of the two strings smtp_auth_mechanism returns.
        auto authenticated = *mechanism == "AUTH PLAIN" ? auth_plain() : auth_login();
        if (!authenticated) return unexpected(std::move(authenticated.error()));

        // Leaving politely is best effort: the login already succeeded.
        if (smtp_send_command(*stream_, "QUIT")) (void)smtp_read_response(*reader_);
        return std::string(*mechanism);
    }

private:
    void use_tls(SslPtr ssl) {
        // ssl_ takes ownership first because the new stream only borrows its raw pointer. The
        // reader is rebuilt because the old one refers to the replaced stream; bytes it had
        // buffered but not returned are dropped.
        ssl_ = std::move(ssl);
        stream_ = detail::make_tls_stream(ssl_.get());
        reader_ = std::make_unique<SmtpReader>(*stream_);
    }

    Expected<SmtpResponse, std::string> command(std::string_view line) {
        if (auto sent = smtp_send_command(*stream_, line); !sent) return unexpected(std::move(sent.error()));
        return smtp_read_response(*reader_);
    }

    Expected<void, std::string> auth_plain() {
        // PLAIN sends NUL, username, NUL, password in one Base64 line: user "u" and password "p"
        // encode the four bytes 0, 'u', 0, 'p'. Both the raw and the encoded forms are wiped on
        // return.
        Wiped credentials{std::string(1, '\0') + smtp_.username + std::string(1, '\0') + smtp_.password};
        Wiped line{"AUTH PLAIN " + common::base64_encode(credentials.value)};
        auto reply = command(line.value);
        if (!reply) return unexpected(std::move(reply.error()));
        if (reply->code == 235) return {};
        // 534 and 535 map to the fixed rejection text; any other code is named in the message.
        if (reply->code == 534 || reply->code == 535) return unexpected(std::string(rejected_text));
        return unexpected("SMTP AUTH PLAIN failed with status " + code_text(reply->code) + ".");
    }

    Expected<void, std::string> auth_login() {
        // LOGIN takes three round trips: the command, then the username and the password. The
        // first two must be answered with 334 and the last with 235.
        auto reply = command("AUTH LOGIN");
        if (!reply) return unexpected(std::move(reply.error()));
        if (reply->code != 334)
            return unexpected("SMTP AUTH LOGIN did not prompt for credentials (status " + code_text(reply->code) + ").");
        // The Wiped temporary lives to the end of this statement, so the encoded username is
        // cleared right after command returns.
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
    // These initializers rely on declaration order: fd_ is set before stream_ is made from it, and
    // stream_ before reader_ reads from it.
    std::unique_ptr<SmtpStream> stream_ = detail::make_tcp_stream(fd_);
    std::unique_ptr<SmtpReader> reader_ = std::make_unique<SmtpReader>(*stream_);
};

}  // namespace

// All time limits hang off one deadline taken at entry: the connect gets at most what is left of
// it, and the conversation is cut off when it passes.
Expected<SmtpCheckSuccess, SmtpCheckFailure> check_smtp_server(const SmtpSettings& smtp, const SmtpOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    std::string target = smtp.target();
    const std::string too_slow =
        "SMTP validation for " + host_port(smtp) + " did not finish within " + duration_text(options.deadline) + ".";
    // Peer lines end up in the detail; the password never does, in any form.
    auto fail = [&](std::string_view detail) {
        // Each failure this function returns passes through the scrub, peer text and OS messages
        // alike.
        return unexpected(SmtpCheckFailure{target, credential_forms(smtp).scrub(detail)});
    };
    std::string connect_failed = "SMTP connection failed for " + host_port(smtp) + ": ";

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(smtp.host.c_str(), std::to_string(smtp.port).c_str(), &hints, &found);
    // EAI_SYSTEM means the cause is in errno; other codes have their own resolver text.
    if (rc != 0) return fail(connect_failed + (rc == EAI_SYSTEM ? text::os_error_text(errno) : std::string(gai_strerror(rc))));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    // Only the first resolved address is tried below.
    if (!found) return fail(connect_failed + "no address resolved");

    // Rounding up keeps a remainder under a millisecond, such as 0.4 ms, from reading as 0 and
    // failing early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(too_slow);
    auto fd = detail::connect_with_timeout(*found, std::min(options.connect_timeout, left));
    if (!fd) {
        // A connect failure after the deadline is reported as the time-out rather than as the
        // connect error.
        if (std::chrono::steady_clock::now() >= deadline) return fail(too_slow);
        return fail(connect_failed + fd.error());
    }
    // Each blocking recv and send waits at most these times; a wait that runs out surfaces as a
    // read or write error.
    if (auto t = detail::set_timeout(fd->get(), SO_RCVTIMEO, options.read_timeout); !t)
        return fail("SMTP validation failed to set read timeout: " + t.error());
    if (auto t = detail::set_timeout(fd->get(), SO_SNDTIMEO, options.write_timeout); !t)
        return fail("SMTP validation failed to set write timeout: " + t.error());

    // The context is made in every mode, none included, so a bad extra CA file fails the check
    // even without TLS.
    auto ctx = detail::make_tls_context(options);
    if (!ctx) return fail("SMTP TLS initialization failed: " + ctx.error());

    auto converse = [&]() -> Expected<std::string, std::string> {
        // The guard watches the socket only while the conversation runs. Any failure after it
        // fired becomes the time-out message, because its shutdown is what made the read or write
        // fail.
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
    // Settings errors carry the fixed target "smtp-auth" because no host or port is known yet.
    if (!smtp) return unexpected(SmtpCheckFailure{"smtp-auth", std::move(smtp.error())});
    return check_smtp_server(*smtp, options);
}

}  // namespace zq::provisioner
