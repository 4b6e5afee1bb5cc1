/*
 * Gathers the draft's non-blank secrets into a bundle, writes it as compact JSON and seals it with
 * XChaCha20-Poly1305, storing the nonce, the ciphertext and a key identifier as Base64 in a JSON
 * record. The sealing key is derived by HMAC-SHA-256 from a 32-byte random bundle key, kept
 * Base64-encoded in its own file, over the fixed label and the first non-empty machine identity
 * found. The bundle key is made and stored on first use; later it is read back, decoded strictly
 * and checked for length. The bundle key, the plaintext and the derived key are wiped with
 * sodium_memzero once used.
 */
#include "zq-provisioner/secret_bundle.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>

#include "zq-common/text.hpp"
#include "zq-provisioner/files.hpp"
#include "zq-provisioner/paths.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {

namespace {

// The bundle key's length in bytes; a stored key that decodes to any other length is refused, and
// 32 random bytes encode to 44 Base64 characters.
constexpr std::size_t bundle_key_len = 32;
// Marks a byte in decode_table that is no Base64 symbol; real symbols only get values 0 to 63.
constexpr unsigned char invalid = 0xff;
constexpr unsigned char pad = '=';

// Built at compile time: every byte maps to invalid except the 64 alphabet symbols, each mapped to
// its position, so one lookup both checks and decodes a symbol. The padding sign stays invalid and
// is handled by the caller.
constexpr std::array<unsigned char, 256> decode_table = [] {
    std::array<unsigned char, 256> t{};
    t.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return t;
}();

// The offset counts from the start of the whole input, and the byte is printed as its decimal
// value.
zq::Unexpected<std::string> invalid_symbol(std::size_t offset, unsigned char byte) {
    return {"Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

// Values are trimmed of surrounding white space and empty results are dropped, so a secret made
// only of spaces is not kept.
zq::json::StringMap retained_secrets(const zq::json::StringMap& secrets) {
    zq::json::StringMap out;
    for (const auto& [name, value] : secrets) {
        std::string_view trimmed = zq::text::trim(value);
        if (!trimmed.empty()) out.emplace(name, std::string(trimmed));
    }
    return out;
}

// Random bytes from the operating system, through libsodium.
zq::Expected<std::string, std::string> random_bytes(std::size_t n) {
    // sodium_init runs on each call; it signals failure with a negative value and also succeeds
    // when the library is already set up.
    if (sodium_init() < 0) return zq::unexpected(std::string("libsodium could not be initialised"));
    std::string out(n, '\0');
    randombytes_buf(out.data(), n);
    return out;
}

// Candidates are tried in order; an unreadable file, or one holding only white space, is passed
// over, and when none gives an identity the fixed fallback text is used instead.
std::string machine_identity(const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
        auto text = read_text_file(path);
        if (!text) continue;
        std::string_view id = zq::text::trim(*text);
        if (!id.empty()) return std::string(id);
    }
    return std::string(machine_identity_fallback);
}

std::string as_text(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

InstallSecretsBundle build_secret_bundle(const ProvisioningInput& input, std::uint64_t draft_fingerprint) {
    InstallSecretsBundle bundle;
    bundle.draft_fingerprint = draft_fingerprint;
    bundle.generated_at_unix = common::unix_now();
    // insert_or_assign: a later gateway with the same id and retained secrets replaces the earlier
    // entry; a gateway with nothing retained is left out.
    for (const auto& g : input.gateways) {
        auto kept = retained_secrets(g.secrets);
        if (!kept.empty()) bundle.gateways.insert_or_assign(g.id, std::move(kept));
    }
    // Without a provider this stays an empty map, which is still written because the field is
    // required.
    if (input.llm_provider) bundle.llm_provider = retained_secrets(input.llm_provider->secrets);
    return bundle;
}

std::array<unsigned char, 32> derive_secret_bundle_key(std::string_view bundle_key, std::string_view identity) {
    std::string message;
    message.reserve(secret_bundle_key_label.size() + 1 + identity.size());
    message += secret_bundle_key_label;
    message += '\n';
    message += identity;
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    // SHA-256 output is 32 bytes, exactly the size of out.
    HMAC(EVP_sha256(), bundle_key.data(), static_cast<int>(bundle_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8
    // characters, the last one padding.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

zq::Expected<std::string, std::string> decode_base64(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The input is read in quads of four symbols; rem is how many symbols the last partial quad
    // holds.
    const std::size_t rem = n % 4;
    // A lone trailing byte that is no symbol at all (a stray line break) is named first.
    if (rem == 1 && in[n - 1] != pad && decode_table[in[n - 1]] == invalid) return invalid_symbol(n - 1, in[n - 1]);

    // Every quad but the last, which may carry padding.
    std::size_t body = n - rem;
    // With a whole number of quads, the last one is left for the tail loop because only it may
    // carry padding; otherwise the tail is the 1 to 3 leftover symbols. Example: 8 symbols give
    // body 4, and 6 symbols give body 4 with 2 left over.
    if (rem == 0) body = body >= 4 ? body - 4 : 0;
    std::string out;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        // Four 6-bit values fill the low 24 bits of acc, which are taken out as three bytes, most
        // significant first.
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            unsigned char v = decode_table[in[i + k]];
            if (v == invalid) return invalid_symbol(i + k, in[i + k]);
            acc = (acc << 6) | v;
        }
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>((acc >> 8) & 0xff));
        out.push_back(static_cast<char>(acc & 0xff));
    }

    std::array<unsigned char, 4> morsels{};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    // In the tail, padding may start only at its third or fourth place, and nothing but padding
    // may follow it; a symbol after padding is reported at the first pad.
    for (std::size_t i = 0; body + i < n; ++i) {
        unsigned char b = in[body + i];
        if (b == pad) {
            if (i < 2) return invalid_symbol(body + i, b);
            if (padding == 0) first_padding = i;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_symbol(body + first_padding, pad);
        last_symbol = b;
        unsigned char v = decode_table[b];
        if (v == invalid) return invalid_symbol(body + i, b);
        morsels[count++] = v;
    }
    // A non-empty input whose tail holds fewer than two symbols cannot make a byte, because one
    // symbol carries only 6 bits.
    if (n > 0 && count < 2) return zq::unexpected("Invalid input length: " + std::to_string(body + count));
    // Symbols and padding must fill a whole quad, so unpadded input is refused: a tail of 2
    // symbols needs exactly 2 pads.
    if ((padding + count) % 4 != 0) return zq::unexpected(std::string("Invalid padding"));

    // The tail's 6-bit values are packed from the top of a 64-bit word; tail_bytes whole bytes are
    // taken from there, and every bit below them must be zero. Example: 3 symbols hold 18 bits,
    // which give 2 bytes, and the 2 left-over bits must be zero, or else the last symbol is
    // reported at offset body + 2.
    std::uint64_t bits = (std::uint64_t{morsels[0]} << 58) | (std::uint64_t{morsels[1]} << 52) |
                         (std::uint64_t{morsels[2]} << 46) | (std::uint64_t{morsels[3]} << 40);
    std::size_t tail_bytes = count * 6 / 8;
    std::uint64_t unused = ~std::uint64_t{0} >> (tail_bytes * 8);
    if (count > 0 && (bits & unused) != 0) {
        return zq::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                              std::to_string(body + count - 1) + ".");
    }
    for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<char>((bits >> (56 - 8 * k)) & 0xff));
    return out;
}

Status Provisioner::write_secret_bundle(const InstallSecretsBundle& bundle) const {
    std::string plaintext = zq::json::write_compact(bundle);

    const fs::path& key_path = paths.secret_bundle_key_path;
    std::string key;
    // When metadata_readable reports false, a new key is made and stored before it is used, so a
    // failed write returns before anything is sealed; otherwise the stored key must decode to
    // exactly 32 bytes.
    if (!metadata_readable(key_path)) {
        auto fresh = random_bytes(bundle_key_len);
        if (!fresh) return fail_message("failed to generate phase 3 secret-bundle key: " + fresh.error());
        key = std::move(*fresh);
        // The key is private from its first byte.
        if (auto st = replace_file_in_private_dir(key_path, encode_base64(key), "key.tmp", 0600); !st) return st;
    } else {
        auto text = read_text_file(key_path);
        if (!text) return fail(std::move(text).error());
        // Trimmed first, so a trailing line break in the key file is no decoding error.
        auto decoded = decode_base64(zq::text::trim(*text));
        if (!decoded) return fail_message("failed to decode phase 3 secret-bundle key: " + decoded.error());
        if (decoded->size() != bundle_key_len) {
            return fail_message("phase 3 secret-bundle key must be " + std::to_string(bundle_key_len) +
                                " bytes, found " + std::to_string(decoded->size()));
        }
        key = std::move(*decoded);
    }

    // The bundle key is wiped as soon as the derived key exists, and only the derived key seals
    // the bundle.
    auto derived = derive_secret_bundle_key(key, machine_identity(machine_id_paths()));
    sodium_memzero(key.data(), key.size());

    // A fresh random nonce for each write; it is stored beside the ciphertext, which cannot be
    // opened without it.
    auto nonce = random_bytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    if (!nonce) return fail_message("failed to generate secret-bundle nonce: " + nonce.error());

    // Room for the plaintext plus the authentication tag; no additional data is bound, and
    // sealed_len trims the result to what was written.
    std::string sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long sealed_len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), &sealed_len,
        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0, nullptr,
        reinterpret_cast<const unsigned char*>(nonce->data()), derived.data());
    sodium_memzero(plaintext.data(), plaintext.size());
    // On failure the derived key is wiped before returning, just as it is on success once the
    // digest below is taken.
    if (rc != 0) {
        sodium_memzero(derived.data(), derived.size());
        return fail_message("failed to encrypt phase 3 secret bundle");
    }
    sealed.resize(static_cast<std::size_t>(sealed_len));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // key_id comes from a hash of the derived key, never the key itself: the first 16 of SHA-256's
    // 32 bytes, which Base64 writes as 24 characters.
    EVP_Digest(derived.data(), derived.size(), digest, &digest_len, EVP_sha256(), nullptr);
    sodium_memzero(derived.data(), derived.size());

    EncryptedSecretBundle record;
    record.key_id = encode_base64(as_text(digest, 16));
    record.nonce = encode_base64(*nonce);
    record.ciphertext = encode_base64(sealed);
    // Only the Base64 record reaches disk; by this point the plaintext and the derived key have
    // already been wiped.
    return save_json(paths.secret_bundle_path, record);
}

}  // namespace zq::provisioner
