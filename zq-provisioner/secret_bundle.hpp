#pragma once
// The draft's secrets, encrypted with XChaCha20-Poly1305 under a key bound to this machine.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "zq-common/expected.hpp"
#include "zq-common/json.hpp"
#include "zq-provisioner/input.hpp"

namespace zq::provisioner {

// The plaintext; never written in the clear. Blank secrets are left out, the rest trimmed.
struct InstallSecretsBundle {
    std::uint16_t version = 1;
    std::uint64_t draft_fingerprint = 0;
    std::uint64_t generated_at_unix = 0;
    std::map<std::string, zq::json::StringMap> gateways;  // only gateways with a retained secret
    zq::json::StringMap llm_provider;

    static constexpr std::string_view json_name = "InstallSecretsBundle";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("version", &InstallSecretsBundle::version),
                          j::required("draft_fingerprint", &InstallSecretsBundle::draft_fingerprint),
                          j::required("generated_at_unix", &InstallSecretsBundle::generated_at_unix),
                          j::required("gateways", &InstallSecretsBundle::gateways),
                          j::required("llm_provider", &InstallSecretsBundle::llm_provider)};
    }
};

// "install-secrets.json".
struct EncryptedSecretBundle {
    std::uint16_t version = 1;
    std::string algorithm = "XChaCha20-Poly1305";
    std::string key_id;      // Base64 of the first 16 bytes of SHA-256 of the derived key
    std::string nonce;       // Base64 of the 24-byte nonce
    std::string ciphertext;  // Base64 of ciphertext and tag

    static constexpr std::string_view json_name = "EncryptedSecretBundle";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("version", &EncryptedSecretBundle::version),
                          j::required("algorithm", &EncryptedSecretBundle::algorithm),
                          j::required("key_id", &EncryptedSecretBundle::key_id),
                          j::required("nonce", &EncryptedSecretBundle::nonce),
                          j::required("ciphertext", &EncryptedSecretBundle::ciphertext)};
    }
};

// Fixed for the whole system: a reader of the bundle outside it needs the same values.
inline constexpr std::string_view secret_bundle_key_label = "tavo-velmar-phase3-secret-bundle-key1";  // 37 bytes
inline constexpr std::string_view machine_identity_fallback = "tavo-velmar-unknown-machine";          // 27 bytes
static_assert(secret_bundle_key_label.size() == 37 && machine_identity_fallback.size() == 27);

InstallSecretsBundle build_secret_bundle(const ProvisioningInput& input, std::uint64_t draft_fingerprint);

// HMAC-SHA-256 under the bundle key over label, a line feed and the machine identity.
std::array<unsigned char, 32> derive_secret_bundle_key(std::string_view bundle_key, std::string_view machine_identity);

// Standard Base64 with padding.
std::string encode_base64(std::string_view bytes);
// Strict standard Base64 with canonical padding and no stray trailing bits; the error texts
// are "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." and "Invalid padding".
zq::Expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace zq::provisioner
