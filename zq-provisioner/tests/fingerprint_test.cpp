/*
 * Checks the SipHash-1-3 hash with a zero key and the input fingerprint built on it against an
 * independent reference. The reference is first proven on published SipHash-2-4 vectors, and the
 * same code is then run with one compression and three finalisation rounds. Golden drafts then pin
 * two things at once: the exact compact JSON that write_compact produces and the fingerprint over
 * that text. The fingerprint is the hash of an 8-byte little-endian length prefix followed by the
 * compact JSON, so any change to the serialised text changes it.
 */
#include <gtest/gtest.h>

#include "zq-provisioner/steps.hpp"

namespace zq::provisioner {
namespace {

// An independent SipHash with c compression and d finalisation rounds, after the paper.
std::uint64_t reference_siphash(std::string_view msg, std::uint64_t k0, std::uint64_t k1, int c, int d) {
    // Only valid for shifts 1 to 63, because a shift of 0 or 64 would shift by the full width; the
    // rounds use only 13, 16, 17, 21 and 32.
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    // The key halves are XORed into the four fixed initialisation constants, k0 into v0 and v2 and
    // k1 into v1 and v3.
    std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    // One SipRound: add, rotate and XOR on the pairs (v0,v1) and (v2,v3), then crossed over as
    // (v0,v3) and (v2,v1).
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Each 64-bit message word goes into v3 before the c rounds and into v0 after them.
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    };
    // Largest multiple of 8 not above the size; a 9-byte message gives full = 8, which leaves one
    // byte for the final block.
    std::size_t full = msg.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        // Reading bytes 7 down to 0 builds a little-endian word, so the first byte of the block
        // lands in the low byte.
        for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(msg[i + j]);
        absorb(m);
    }
    // The final block holds the length mod 256 in its top byte and the 0 to 7 tail bytes below it;
    // for "abcdefghi" it is (9 << 56) | 'i'. It is absorbed even for an empty message, as just the
    // length byte 0.
    std::uint64_t last = static_cast<std::uint64_t>(msg.size() & 0xff) << 56;
    for (std::size_t j = 0; full + j < msg.size(); ++j)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(msg[full + j])) << (8 * j);
    absorb(last);
    // The XOR of 0xff into v2 separates the absorbing phase from the d finalisation rounds.
    v2 ^= 0xff;
    for (int i = 0; i < d; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Prefixes the JSON with its length as 8 little-endian bytes, so a 300-byte text starts with 0x2c,
// 0x01 and six zero bytes, then hashes with a zero key and 1/3 rounds.
std::uint64_t reference_fingerprint(std::string_view json) {
    std::string msg;
    for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>((json.size() >> (8 * i)) & 0xff));
    msg += json;
    return reference_siphash(msg, 0, 0, 1, 3);
}

// Run with 2 and 4 rounds so the published vectors apply, which vouches for the shared code used
// later with 1 and 3.
TEST(ReferenceSipHash, MatchesThePublishedSipHash24Vectors) {
    // Key 00..0f; messages 00, 00 01, ... from the SipHash paper's test vectors.
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    // The vectors cover an empty message, a single zero byte, and 15 bytes 00..0e, which leaves
    // seven tail bytes in the final block.
    EXPECT_EQ(reference_siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(reference_siphash(std::string("\x00", 1), k0, k1, 2, 4), 0x74f839c593dc67fdull);
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
    EXPECT_EQ(reference_siphash(fifteen, k0, k1, 2, 4), 0xa129ca6149be45e5ull);
}

// The lengths are 0, 1, 8 (one full block, so the final block carries only the length), 9 (a block
// and one tail byte), and 1000 (many blocks).
TEST(SipHash13, OpenSslAgreesWithTheReference) {
    std::string long_text(1000, 'z');
    for (std::string_view m : {std::string_view(""), std::string_view("a"), std::string_view("abcdefgh"),
                               std::string_view("abcdefghi"), std::string_view(long_text)}) {
        auto ours = siphash13_zero_key(m);
        // On failure the error's display text is streamed; the failing message's size is streamed
        // on a mismatch.
        ASSERT_TRUE(ours) << ours.error().display();
        EXPECT_EQ(*ours, reference_siphash(m, 0, 0, 1, 3)) << m.size();
    }
}

GatewayInput gateway(std::string id, GatewayKind kind, bool enabled, zq::json::StringMap settings,
                     zq::json::StringMap secrets) {
    // Fields follow the aggregate order id, kind, enabled, settings, secrets.
    return {std::move(id), kind, enabled, std::move(settings), std::move(secrets)};
}

struct Golden {
    const char* name;
    ProvisioningInput input;
    // The expected output of write_compact for input; value is the pinned fingerprint.
    std::string json;   // the compact text the fingerprint is taken over, spelled out by hand
    std::uint64_t value;
};

std::vector<Golden> goldens() {
    std::vector<Golden> out;
    // An empty input writes each optional as null and gateways as an empty array.
    out.push_back({"empty", {}, R"({"device_name":null,"timezone":null,"gateways":[],"llm_provider":null})",
                   0x31d05087e947710full});

    ProvisioningInput odd;
    // The expected text escapes only the quote and the backslash; '/' and multi-byte UTF-8 pass
    // through raw.
    odd.device_name = "K\xc3\xbc" "che \"Pi\" \\ / \xf0\x9f\x98\x80";
    odd.timezone = "Europe/Z\xc3\xbcrich";
    odd.gateways.push_back(gateway("hook-1", GatewayKind::webhook, false,
                                   {{"note", std::string("\b\t\n\f\r\x01\x1f\x7f", 8)}}, {}));
    out.push_back({"non-ascii and control characters", odd,
                   "{\"device_name\":\"K\xc3\xbc" "che \\\"Pi\\\" \\\\ / \xf0\x9f\x98\x80\","
                   "\"timezone\":\"Europe/Z\xc3\xbcrich\","
                   "\"gateways\":[{\"id\":\"hook-1\",\"kind\":\"webhook\",\"enabled\":false,"
                   "\"settings\":{\"note\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"},\"secrets\":{}}],"
                   "\"llm_provider\":null}",
                   0x33c69673757042a3ull});

    ProvisioningInput two;
    two.device_name = "pi";
    two.gateways.push_back(gateway("tg", GatewayKind::telegram, true, {{"chat_id", "42"}}, {{"bot_token", "123:abc"}}));
    // The settings are given as smtp_host then sender_email but are expected in key order, so
    // sender_email comes first.
    two.gateways.push_back(gateway("mail", GatewayKind::email, true,
                                   {{"smtp_host", "mail.example"}, {"sender_email", "pi@example"}},
                                   {{"password", "pw"}}));
    // The kind open_ai is spelled "open-ai" in the JSON.
    two.llm_provider = LlmProviderInput{LlmProviderKind::open_ai, {{"model", "gpt"}}, {{"api_key", "sk-1"}}};
    out.push_back({"two gateways and a provider", two,
                   R"({"device_name":"pi","timezone":null,"gateways":[)"
                   R"({"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42"},"secrets":{"bot_token":"123:abc"}},)"
                   R"({"id":"mail","kind":"email","enabled":true,"settings":{"sender_email":"pi@example","smtp_host":"mail.example"},"secrets":{"password":"pw"}}],)"
                   R"("llm_provider":{"kind":"open-ai","settings":{"model":"gpt"},"secrets":{"api_key":"sk-1"}}})",
                   0x6d3b31151b69344bull});

    ProvisioningInput provider_only;
    provider_only.timezone = "UTC";
    // Given as z, a, B but written as B, a, z: byte order puts uppercase before lowercase.
    provider_only.llm_provider =
        LlmProviderInput{LlmProviderKind::azure_open_ai, {{"z", "1"}, {"a", "2"}, {"B", "3"}}, {}};
    out.push_back({"provider only, keys in byte order", provider_only,
                   R"({"device_name":null,"timezone":"UTC","gateways":[],)"
                   R"("llm_provider":{"kind":"azure-open-ai","settings":{"B":"3","a":"2","z":"1"},"secrets":{}}})",
                   0x0e61151fc69c2caeull});
    return out;
}

TEST(InputFingerprint, GoldenDrafts) {
    for (const auto& g : goldens()) {
        EXPECT_EQ(zq::json::write_compact(g.input), g.json) << g.name;
        auto fp = input_fingerprint(g.input);
        ASSERT_TRUE(fp) << g.name;
        EXPECT_EQ(*fp, reference_fingerprint(g.json)) << g.name;
        // The pinned value comes last; when it differs, the actual fingerprint is printed in hex.
        EXPECT_EQ(*fp, g.value) << g.name << std::hex << " got 0x" << *fp;
    }
}

TEST(InputFingerprint, WhatChangesIt) {
    // This is the "two gateways and a provider" draft.
    auto base = goldens()[2].input;
    auto fp = [](const ProvisioningInput& in) { return *input_fingerprint(in); };
    EXPECT_EQ(fp(base), fp(goldens()[2].input));  // built twice, same value

    auto secret = base;
    // A one-character change in a secret changes the value, so secrets take part in the hash.
    secret.gateways[0].secrets["bot_token"] = "123:abd";
    EXPECT_NE(fp(secret), fp(base));

    auto reordered = base;
    // Gateways form a JSON array, so swapping two of them changes the text and the value.
    std::swap(reordered.gateways[0], reordered.gateways[1]);
    EXPECT_NE(fp(reordered), fp(base));

    auto disabled = base;
    disabled.gateways[1].enabled = false;
    EXPECT_NE(fp(disabled), fp(base));

    // Map order comes from the keys, not from the order they were given in.
    ProvisioningInput a, b;
    a.llm_provider = LlmProviderInput{LlmProviderKind::ollama, {}, {}};
    b.llm_provider = a.llm_provider;
    a.llm_provider->settings.emplace("x", "1");
    a.llm_provider->settings.emplace("y", "2");
    b.llm_provider->settings.emplace("y", "2");
    b.llm_provider->settings.emplace("x", "1");
    // The keys were emplaced as x,y and as y,x, and both drafts still give the same fingerprint.
    EXPECT_EQ(fp(a), fp(b));
}

}  // namespace
}  // namespace zq::provisioner
