#pragma once
// A staged draft with six secrets (a provider key, a bot token, an SMTP password, a webhook
// secret, a relay secret and a three-character webhook check) and the journal lines of a
// gateway that logs them as gateways do, one line per form each may be sent or logged in,
// beside lines that hold none. No line holds a secret-like word, so only the staged secrets
// can hide them. The encoded forms are written out here, not computed by the code under
// test.

#include <string>
#include <vector>

namespace zq::testing {

struct StagedSecretLine {
    const char* form;
    std::string text;
};

struct StagedSecretLines {
    // The webhook secret as a JSON string.
    static constexpr const char* hook_json = R"("zq\u00e4Hk\"7\\Rt&<2>w9")";

    // Characters that percent-encoding changes, so each form differs from the others.
    static constexpr const char* provider_value = "sk-zq7/Qm4+Lr9x:Vb2#Nf8w";
    static constexpr const char* bot_value = "581234:AAH-zqW3/t9+Kp2=Rm";
    static constexpr const char* smtp_value = "zq Pw/4+7x9:c!";
    static constexpr const char* smtp_user = "mail@zq-example.test";
    static constexpr const char* sender = "inbox@zq-example.test";
    // A webhook secret with a non-ASCII letter and the characters JSON escapes or Go's
    // encoder writes as \u escapes: "zq\u00e4Hk\"7\\Rt&<2>w9" in JSON.
    static constexpr const char* hook_value = "zq\xc3\xa4Hk\"7\\Rt&<2>w9";

    // A relay secret with quotes of both kinds and non-ASCII letters, which Python's repr,
    // a bytes repr and a shell's $'...' write with backslash escapes: "Gr\u00fc\u00df it's
    // \"Mine\" 7zq" in JSON.
    static constexpr const char* relay_value = "Gr\xc3\xbc\xc3\x9f it's \"Mine\" 7zq";
    static constexpr const char* relay_json = R"("Gr\u00fc\u00df it's \"Mine\" 7zq")";

    // A webhook check value of three characters, as the draft store accepts it: only a
    // whole token counts, or every line with these three in a row would be hidden.
    static constexpr const char* short_value = "Qv8";

    static std::vector<std::string> values() { return {provider_value, bot_value, smtp_value, hook_value, relay_value, short_value}; }

    // The body of a draft save: the secrets, the bot token with white space around
    // it as a user may paste it.
    static std::string draft_request() {
        return std::string(R"({"gateways":[)") +
               R"({"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"4242"},)"
               R"("secrets":{"bot_token":"  )" + bot_value + R"(  ","webhook_check":")" + short_value +
               R"(","webhook_secret":)" + hook_json + R"(,"relay_secret":)" + relay_json + R"(}},)"
               R"({"id":"mail","kind":"email","enabled":true,"settings":{"imap_host":"imap.zq-example.test",)"
               R"("imap_port":"993","smtp_host":"smtp.zq-example.test","smtp_port":"587",)"
               R"("smtp_username":")" + smtp_user + R"(","sender_email":")" + sender + R"("},)"
               R"("secrets":{"smtp_password":")" + smtp_value + R"("}}],)"
               R"("llm_provider":{"kind":"open-ai","settings":{"model":"gpt-4o-mini"},)"
               R"("secrets":{"api_key":")" + provider_value + R"("}}})";
    }
    // The two staged files as the daemon writes them (the bot token kept untrimmed here).
    static std::string draft_file() {
        return std::string(R"({"version":1,"updated_at_unix":1,"gateways":[)") +
               R"({"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"4242"}},)"
               R"({"id":"mail","kind":"email","enabled":true,"settings":{"smtp_host":"smtp.zq-example.test",)"
               R"("smtp_username":")" + smtp_user + R"(","sender_email":")" + sender + R"("}}],)"
               R"("llm_provider":{"kind":"open-ai","settings":{"model":"gpt-4o-mini"}}})";
    }
    static std::string secrets_file() {
        return std::string(R"({"updated_at_unix":1,"gateways":{"tg":{"bot_token":"  )") + bot_value +
               R"(  ","webhook_check":")" + short_value + R"(","webhook_secret":)" + hook_json +
               R"(,"relay_secret":)" + relay_json + R"(},"mail":{"smtp_password":")" + smtp_value +
               R"("}},"llm_provider":{"api_key":")" +
               provider_value + R"("}})";
    }

    // One line per form of each secret.
    static std::vector<StagedSecretLine> secret_lines() {
        const std::string at = "2026-03-01T10:00:00+0000 pi velmar[812]: ";
        return {
            {"provider raw", at + "provider refused credential " + provider_value + " (401)"},
            {"provider percent-encoded", at + "GET /v1/models?auth=sk-zq7%2FQm4%2BLr9x%3AVb2%23Nf8w"},
            {"provider Base64", at + "provider auth blob c2stenE3L1FtNCtMcjl4OlZiMiNOZjh3"},
            {"provider as Bearer", at + "request header Authorization: Bearer " + provider_value},
            {"provider as Bot", at + "request header Authorization: Bot " + provider_value},
            {"bot token trimmed, in the URL path", at + "GET https://api.telegram.test/bot" + bot_value + "/getUpdates"},
            {"bot token percent-encoded", at + "GET /bot581234%3AAAH-zqW3%2Ft9%2BKp2%3DRm/getMe"},
            {"bot token in the URL path as the daemon's check sends it", at + "GET /bot581234:AAH-zqW3%2Ft9%2BKp2%3DRm/getMe"},
            {"bot token Base64", at + "cached credential NTgxMjM0OkFBSC16cVczL3Q5K0twMj1SbQ=="},
            {"bot token as Bot", at + "discord header Authorization: Bot " + bot_value},
            {"bot token as Bearer", at + "relay header Authorization: Bearer " + bot_value},
            {"password raw", at + "smtp login as mail failed with " + smtp_value},
            {"password percent-encoded", at + "smtp://mail:zq%20Pw%2F4%2B7x9%3Ac%21@smtp.zq-example.test:587"},
            {"password Base64 (AUTH LOGIN)", at + "C: enEgUHcvNCs3eDk6YyE="},
            {"password in AUTH PLAIN of the SMTP user", at + "C: AUTH PLAIN AG1haWxAenEtZXhhbXBsZS50ZXN0AHpxIFB3LzQrN3g5OmMh"},
            {"password in AUTH PLAIN of the sender", at + "C: AUTH PLAIN AGluYm94QHpxLWV4YW1wbGUudGVzdAB6cSBQdy80Kzd4OTpjIQ=="},
            {"password as Bearer", at + "imap header Bearer " + smtp_value},
        };
    }
    // One line per form that common logging and encoding code gives a secret, beyond the
    // ones above: JSON string escapes, the backslash escapes of Python and the shell,
    // percent-encoding of other kinds and twice over, Base64 of other kinds and at other
    // alignments.
    static std::vector<StagedSecretLine> decoded_lines() {
        const std::string at = "2026-03-01T10:00:02+0000 pi velmar[812]: ";
        return {
            {"JSON \\u00e4, as Python's json.dumps writes it",
             at + R"(webhook config {"hook": "zq\u00e4Hk\"7\\Rt&<2>w9"})"},
            {"JSON \\\" and \\\\ with UTF-8 kept", at + "webhook config {\"hook\": \"zq\xc3\xa4Hk\\\"7\\\\Rt&<2>w9\"}"},
            {"Go's \\u0026 \\u003c \\u003e",
             at + "webhook config {\"hook\":\"zq\xc3\xa4Hk\\\"7\\\\Rt\\u0026\\u003c2\\u003ew9\"}"},
            {"percent-encoded with '/' kept", at + "GET /v1/models?auth=sk-zq7/Qm4%2BLr9x%3AVb2%23Nf8w"},
            {"percent-encoded in lower-case hex", at + "GET /v1/models?auth=sk-zq7%2fQm4%2bLr9x%3aVb2%23Nf8w"},
            {"form-encoded, a space as '+'", at + "POST /login body user=mail&pass=zq+Pw%2F4%2B7x9%3Ac%21"},
            {"percent-encoded with '+' kept, as Go's url.PathEscape writes it",
             at + "GET /v1/models/sk-zq7%2FQm4+Lr9x:Vb2%23Nf8w"},
            {"Base64 percent-encoded in a query", at + "GET /hooks?sig=enHDpEhrIjdcUnQmPDI%2Bdzk%3D"},
            {"URL-safe Base64 without padding", at + "webhook header X-Hook-Sig: enHDpEhrIjdcUnQmPDI-dzk"},
            {"HTTP Basic of login:password", at + "relay header Authorization: Basic cmVsYXk3OnNrLXpxNy9RbTQrTHI5eDpWYjIjTmY4dw=="},
            // "mail1@zq.test\0mail1@zq.test\0{password}": 28 bytes before the password.
            {"AUTH PLAIN with the login as authorisation id",
             at + "C: AUTH PLAIN bWFpbDFAenEudGVzdABtYWlsMUB6cS50ZXN0AHpxIFB3LzQrN3g5OmMh"},
            {"Python's repr with a quote", at + R"(relay config {'auth': 'Gr)" "\xc3\xbc\xc3\x9f" R"( it\'s "Mine" 7zq'})"},
            {"Python's bytes repr of a non-ASCII value", at + R"(relay sent b'Gr\xc3\xbc\xc3\x9f it\'s "Mine" 7zq')"},
            {"a shell's $'...' of a non-ASCII value", at + R"(+ relay-cli --auth $'Gr\303\274\303\237 it\'s "Mine" 7zq')"},
            {"percent-encoded twice, a URL inside a query",
             at + "GET /relay?target=smtp%3A%2F%2Fmail%2540zq-example.test%3Azq%2520Pw%252F4%252B7x9%253Ac%2521"
                  "%40smtp.zq-example.test%3A587"},
        };
    }

    // Lines that hold no staged secret: they stay as they are.
    static std::vector<std::string> control_lines() {
        const std::string at = "2026-03-01T10:00:01+0000 pi velmar[812]: ";
        return {at + "connected to smtp.zq-example.test:587 as mail@zq-example.test",
                at + "polling chat 4242 every 30 s"};
    }
    // Lines that the decoded forms must not hide: the short secret inside words, Base64 that
    // decodes to no staged secret ("\0mail@zq-example.test\0wrong-pw-99"), other
    // percent-encoded text, once and twice, and other backslash escapes.
    static std::vector<std::string> decoded_control_lines() {
        const std::string at = "2026-03-01T10:00:03+0000 pi velmar[812]: ";
        return {at + "session zQv8k resumed for chat 4242",
                at + "C: AUTH PLAIN AG1haWxAenEtZXhhbXBsZS50ZXN0AHdyb25nLXB3LTk5",
                at + "GET /v1/search?q=zq%20status%2Fweekly&page=2+3",
                at + "GET /login?next=%2Fsearch%3Fq%3Dzq%2520status%252Fweekly",
                at + R"(relay sent b'caf\xc3\xa9 it\'s \303\274' to chat 4242)"};
    }
};

}  // namespace zq::testing
