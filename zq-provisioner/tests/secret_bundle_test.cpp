/*
 * These tests cover a strict base64 codec, the building of a secret bundle from provisioning
 * input, and a Provisioner that encrypts that bundle under a key bound to the machine identity.
 * The fixture's open() re-derives the key with libsodium alone: HMAC-SHA256 keyed by the stored
 * key file over the label, a newline and the identity. The key_id is then checked against the
 * base64 of the first 16 bytes of SHA-256 of the derived key, and the ciphertext is opened with
 * XChaCha20-Poly1305. Each fixture points the machine-id lookup at files in a temp dir, so no host
 * file is read.
 */
#include "zq-provisioner/secret_bundle.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zq-common/text.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// Lengths 0 to 69 cover every remainder mod 3. The expected text length rounds up to whole
// 4-symbol groups; for 4 bytes, (4+2)/3*4 = 8, matching "Zm9vYg==" below. The byte is appended
// after the checks, so the first round tests the empty string.
TEST(Base64, RoundTripsEveryTailLength) {
    std::string bytes;
    for (int n = 0; n < 70; ++n) {
        auto text = encode_base64(bytes);
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        auto back = decode_base64(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, bytes);
        // The char conversion wraps, so the input mixes low and high byte values.
        bytes.push_back(static_cast<char>(n * 37 + 11));
    }
    EXPECT_EQ(encode_base64("foob"), "Zm9vYg==");
    EXPECT_EQ(*decode_base64("Zm9vYmE="), "fooba");
}

// Lengths 1 and 5 fail on length, while 2 and 3 fail on missing padding. A '=' anywhere but the
// final padding is reported as symbol 61 at its own offset. "Invalid last symbol" means the final
// data symbol carries nonzero unused bits. For "AB==", the 4 low bits of B (value 1) are not zero.
TEST(Base64, StrictDecoderErrors) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"AAAA\n", "Invalid symbol 10, offset 4."},
        {"AAAAA", "Invalid input length: 5"},
        {"A", "Invalid input length: 1"},
        {"AA", "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"AAA", "Invalid padding"},
        {"AA===", "Invalid symbol 61, offset 2."},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"A===", "Invalid symbol 61, offset 1."},
        {"=AAA", "Invalid symbol 61, offset 0."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"A@AA", "Invalid symbol 64, offset 1."},
        {"@AAAAAAA", "Invalid symbol 64, offset 0."},
        {"AAAA@AAA", "Invalid symbol 64, offset 4."},
        {"AA==AAAA", "Invalid symbol 61, offset 2."},
        {"AAAA====", "Invalid symbol 61, offset 4."},
        {"AAAA AAA", "Invalid symbol 32, offset 4."},
    };
    for (const auto& c : cases) {
        auto r = decode_base64(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // Empty input is the only zero-length text and decodes to an empty string.
    EXPECT_EQ(*decode_base64(""), "");
}

// This exhaustively enumerates 5^len texts for each length up to 8, 390625 at the largest.
// Round-tripping every accepted text proves each byte string has exactly one accepted encoding.
TEST(Base64, AcceptsExactlyTheCanonicalEncodings) {
    // Every text up to 8 symbols over letters with and without trailing bits, padding and a
    // stranger: what decodes must encode back to the same text.
    const std::string symbols = "AQB=@";
    std::size_t accepted = 0;
    for (std::size_t len = 0; len <= 8; ++len) {
        std::vector<std::size_t> digits(len, 0);
        for (;;) {
            std::string text;
            for (auto d : digits) text.push_back(symbols[d]);
            auto decoded = decode_base64(text);
            if (decoded) {
                ++accepted;
                EXPECT_EQ(encode_base64(*decoded), text);
            }
            std::size_t i = 0;
            while (i < len && ++digits[i] == symbols.size()) digits[i++] = 0;
            if (i == len) break;
        }
    }
    // This guards against a decoder that rejects nearly everything and would pass the round-trip
    // check vacuously.
    EXPECT_GT(accepted, 100u);
}

// Gateway "tg" appears twice, gateway "off" has false as its third field, and "none" holds only a
// whitespace secret. Together they exercise duplicate names, a disabled entry and blank values.
ProvisioningInput input_with_secrets() {
    ProvisioningInput in;
    in.gateways.push_back({"tg", GatewayKind::telegram, true, {{"chat_id", "1"}}, {{"bot_token", "  111:tg-token  "}, {"blank", "   "}}});
    in.gateways.push_back({"off", GatewayKind::discord, false, {}, {{"bot_token", "discord-token"}}});
    in.gateways.push_back({"none", GatewayKind::webhook, true, {}, {{"secret", " \t"}}});
    in.gateways.push_back({"tg", GatewayKind::telegram, true, {}, {{"bot_token", "222:later-token"}}});
    in.llm_provider = LlmProviderInput{LlmProviderKind::google, {{"model", "m"}}, {{"api_key", "g-api-key"}}};
    return in;
}

// The expected JSON shows that the later "tg" entry replaces the earlier one. The disabled "off"
// gateway is still kept, and "none" drops out because its only secret is whitespace.
TEST(BuildSecretBundle, RetainedSecretsOnly) {
    auto bundle = build_secret_bundle(input_with_secrets(), 77);
    EXPECT_EQ(bundle.version, 1);
    EXPECT_EQ(bundle.draft_fingerprint, 77u);
    EXPECT_GT(bundle.generated_at_unix, 0u);
    EXPECT_EQ(zq::json::dump_compact(zq::json::to_value(bundle.gateways)),
              R"({"off":{"bot_token":"discord-token"},"tg":{"bot_token":"222:later-token"}})");
    EXPECT_EQ(bundle.llm_provider, (zq::json::StringMap{{"api_key", "g-api-key"}}));

    // When every secret is blank, both maps are still written, as empty objects.
    ProvisioningInput blanks;
    blanks.gateways.push_back({"a", GatewayKind::email, true, {}, {{"password", "  "}}});
    blanks.llm_provider = LlmProviderInput{LlmProviderKind::ollama, {}, {{"api_key", ""}}};
    auto empty = build_secret_bundle(blanks, 1);
    std::string text = zq::json::write_compact(empty);
    EXPECT_NE(text.find(R"("gateways":{},"llm_provider":{})"), std::string::npos) << text;
}

class SecretBundleTest : public ::testing::Test {
protected:
    TempDir dir;
    // Identity files live in the temp dir and are written by each test as needed.
    fs::path machine_id = dir / "etc-machine-id";
    fs::path dbus_id = dir / "dbus-machine-id";

    // The identity paths are overridden before any write, so the host's own machine id never
    // affects results.
    Provisioner make() {
        Provisioner p(ProvisionerPaths(dir / "setup" / "phase3"), ProvisionerConfig{});
        p.with_machine_id_paths({machine_id, dbus_id});
        return p;
    }

    // This dereferences without a check, so it is only for text already known to be valid base64.
    static std::string b64(std::string_view text) { return *decode_base64(text); }

    // Decrypts the stored bundle independently: libsodium's HMAC and AEAD, not the writer's.
    static std::optional<std::string> open(const Provisioner& p, std::string_view identity) {
        // The key file may end in a line break (see ExistingKeyFiles), so it is trimmed before
        // decoding.
        std::string key = b64(zq::text::trim(read_file(p.paths.secret_bundle_key_path)));
        auto record = zq::json::read_document<EncryptedSecretBundle>(read_file(p.paths.secret_bundle_path));
        if (!record) return std::nullopt;
        std::string message = std::string(secret_bundle_key_label) + "\n" + std::string(identity);
        unsigned char derived[crypto_auth_hmacsha256_BYTES];
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
        crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        crypto_auth_hmacsha256_final(&st, derived);

        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, derived, sizeof derived);
        // 16 bytes encode to 24 symbols, the key_id length checked in RecordLayout. A wrong
        // identity gives another derived key and fails here before decryption.
        if (record->key_id != encode_base64(std::string(reinterpret_cast<char*>(digest), 16))) return std::nullopt;

        std::string nonce = b64(record->nonce);
        std::string sealed = b64(record->ciphertext);
        // The buffer is sized to the sealed length. Decryption reports the real length, 16 tag
        // bytes shorter, through plain_len.
        std::string plain(sealed.size(), '\0');
        unsigned long long plain_len = 0;
        // A non-zero return means the Poly1305 tag did not verify, so no plaintext is returned.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0,
                reinterpret_cast<const unsigned char*>(nonce.data()), derived) != 0)
            return std::nullopt;
        plain.resize(plain_len);
        return plain;
    }
};

TEST_F(SecretBundleTest, RoundTripBoundToTheMachine) {
    // sodium_init must succeed before open() calls into libsodium.
    ASSERT_EQ(sodium_init() >= 0, true);
    // Surrounding whitespace in the identity file is ignored: the bundle opens with plain
    // "machine-A".
    testing::write_file(machine_id, "  machine-A\n");
    auto p = make();
    auto bundle = build_secret_bundle(input_with_secrets(), 4242);
    ASSERT_TRUE(p.write_secret_bundle(bundle));

    std::string key_text = read_file(p.paths.secret_bundle_key_path);
    // 32 key bytes give 10 full groups plus 2 bytes, so 11*4 = 44 symbols ending in one '='. No
    // line break is written.
    EXPECT_EQ(key_text.size(), 44u);
    EXPECT_EQ(key_text.back(), '=');
    EXPECT_EQ(b64(key_text).size(), 32u);
    EXPECT_EQ(mode_of(p.paths.secret_bundle_key_path), 0600u);
    EXPECT_EQ(mode_of(p.paths.secret_bundle_path), 0640u);
    EXPECT_EQ(mode_of(p.paths.phase3_root), 0750u);
    // The temporary key file must not be left behind after the write.
    EXPECT_FALSE(fs::exists(p.paths.phase3_root / "install-secrets.key.tmp"));

    auto plain = open(p, "machine-A");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, zq::json::write_compact(bundle));
    EXPECT_FALSE(open(p, "machine-B"));  // moved to another machine

    // A tampered byte of the ciphertext fails authentication.
    auto record = *zq::json::read_document<EncryptedSecretBundle>(read_file(p.paths.secret_bundle_path));
    std::string sealed = b64(record.ciphertext);
    // Flipping one bit in the middle of the ciphertext must break the tag check.
    sealed[sealed.size() / 2] ^= 0x01;
    record.ciphertext = encode_base64(sealed);
    ASSERT_TRUE(save_json(p.paths.secret_bundle_path, record));
    EXPECT_FALSE(open(p, "machine-A"));
}

TEST_F(SecretBundleTest, RecordLayout) {
    testing::write_file(machine_id, "m");
    auto p = make();
    ASSERT_TRUE(p.write_secret_bundle(build_secret_bundle(input_with_secrets(), 1)));
    std::string text = read_file(p.paths.secret_bundle_path);
    auto v = zq::json::Value::parse(text);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Field order is fixed, and a 24-byte nonce gives 32 base64 symbols.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "algorithm", "key_id", "nonce", "ciphertext"}));
    EXPECT_EQ(v["version"], 1);
    EXPECT_EQ(v["algorithm"], "XChaCha20-Poly1305");
    EXPECT_EQ(v["key_id"].get<std::string>().size(), 24u);
    EXPECT_EQ(v["nonce"].get<std::string>().size(), 32u);
    EXPECT_NE(text.back(), '\n');
    // No plaintext secret may appear anywhere in the stored record.
    for (const char* secret : {"tg-token", "later-token", "discord-token", "g-api-key"})
        EXPECT_EQ(text.find(secret), std::string::npos);
}

// Rewriting keeps the stored key and its key_id but draws a new nonce, so the ciphertext differs
// for an identical bundle.
TEST_F(SecretBundleTest, KeyReusedNonceFresh) {
    testing::write_file(machine_id, "m");
    auto p = make();
    auto bundle = build_secret_bundle(input_with_secrets(), 1);
    ASSERT_TRUE(p.write_secret_bundle(bundle));
    auto first = *zq::json::read_document<EncryptedSecretBundle>(read_file(p.paths.secret_bundle_path));
    std::string key = read_file(p.paths.secret_bundle_key_path);
    ASSERT_TRUE(p.write_secret_bundle(bundle));
    auto second = *zq::json::read_document<EncryptedSecretBundle>(read_file(p.paths.secret_bundle_path));
    EXPECT_EQ(read_file(p.paths.secret_bundle_key_path), key);
    EXPECT_EQ(first.key_id, second.key_id);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);

    // Another machine identity gives another derived key.
    testing::write_file(machine_id, "other");
    ASSERT_TRUE(p.write_secret_bundle(bundle));
    auto third = *zq::json::read_document<EncryptedSecretBundle>(read_file(p.paths.secret_bundle_path));
    EXPECT_NE(third.key_id, first.key_id);
}

// An identity file holding only a newline counts as empty, so the dbus file is used next. With
// both files gone, the constant fallback identity is used.
TEST_F(SecretBundleTest, MachineIdentityFallbacks) {
    auto p = make();
    auto bundle = build_secret_bundle(input_with_secrets(), 1);
    testing::write_file(machine_id, "\n");
    testing::write_file(dbus_id, " dbus-id \n");
    ASSERT_TRUE(p.write_secret_bundle(bundle));
    EXPECT_TRUE(open(p, "dbus-id"));

    fs::remove(machine_id);
    fs::remove(dbus_id);
    ASSERT_TRUE(p.write_secret_bundle(bundle));
    EXPECT_TRUE(open(p, machine_identity_fallback));
    EXPECT_EQ(default_machine_id_paths(), (std::vector<fs::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
}

TEST_F(SecretBundleTest, ExistingKeyFiles) {
    testing::write_file(machine_id, "m");
    auto p = make();
    auto bundle = build_secret_bundle(input_with_secrets(), 1);
    fs::create_directories(p.paths.phase3_root);
    std::string key32(32, 'k');

    // An existing key file is trusted as long as it decodes to 32 bytes. It is neither validated
    // further nor rewritten.
    testing::write_file(p.paths.secret_bundle_key_path, encode_base64(key32) + "\n", 0600);
    ASSERT_TRUE(p.write_secret_bundle(bundle));  // a trailing line break is accepted
    EXPECT_EQ(read_file(p.paths.secret_bundle_key_path), encode_base64(key32) + "\n");  // and not rewritten

    struct Case {
        std::string content;
        std::string error;
    } cases[] = {
        {encode_base64(std::string(16, 'k')), "phase 3 secret-bundle key must be 32 bytes, found 16"},
        {"", "phase 3 secret-bundle key must be 32 bytes, found 0"},
        {"!!!!", "failed to decode phase 3 secret-bundle key: Invalid symbol 33, offset 0."},
        {"AAAAA", "failed to decode phase 3 secret-bundle key: Invalid input length: 5"},
        {"\xff", "I/O error: stream did not contain valid UTF-8"},
    };
    // Every malformed key aborts the write and leaves the file byte-for-byte as it was. "" decodes
    // to 0 bytes, and "\xff" fails the UTF-8 read before decoding.
    for (const auto& c : cases) {
        testing::write_file(p.paths.secret_bundle_key_path, c.content, 0600);
        auto st = p.write_secret_bundle(bundle);
        ASSERT_FALSE(st) << c.content;
        EXPECT_EQ(st.error().display(), c.error);
        EXPECT_EQ(read_file(p.paths.secret_bundle_key_path), c.content);  // never replaced
    }

    fs::remove(p.paths.secret_bundle_key_path);
    // A directory at the key path surfaces as the OS error rather than being replaced.
    fs::create_directories(p.paths.secret_bundle_key_path);
    auto dir_key = p.write_secret_bundle(bundle);
    ASSERT_FALSE(dir_key);
    EXPECT_EQ(dir_key.error().display(), "I/O error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace zq::provisioner
