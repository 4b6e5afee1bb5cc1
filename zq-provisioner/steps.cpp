/*
 * Maps each provisioning step to its checkpoint key, title and description through one table
 * indexed by step_index, and maps a checkpoint key back to its step. It also derives a 64-bit
 * fingerprint of a ProvisioningInput by length-prefixing its compact JSON and running OpenSSL's
 * SipHash MAC over it with 1 compression and 3 finalization rounds. RetryPlanError turns each
 * failure kind into a message and an HTTP status. OpenSSL failures become text carrying the oldest
 * queued library error.
 */
#include "zq-provisioner/steps.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "zq-common/text.hpp"

namespace zq::provisioner {

namespace {

// One row per step, in step order: its checkpoint key, title and description.
struct StepRow {
    std::string_view key;
    std::string_view title;
    std::string_view description;
};

// Row i must describe the step whose index is i, because the getters index by step_index and
// step_from_checkpoint_key casts i back to ProvisionerStepId.
constexpr std::array<StepRow, step_count> step_rows{{
    {"prepare-workspace",
     "Prepare workspace",
     "Preparing the persisted Phase 3 workspace for idempotent Velmar setup steps."},
    {"write-install-plan",
     "Write install plan",
     "Writing a non-secret install plan that later Velmar core steps can safely resume."},
    {"write-secret-bundle",
     "Write secret bundle",
     "Writing the least-privilege secret bundle separately from the non-secret install plan."},
    {"write-config-preview",
     "Write config preview",
     "Materializing a Velmar configuration preview from the staged setup draft."},
    {"prepare-velmar-runtime",
     "Prepare Velmar runtime",
     "Creating root-owned Velmar runtime directories and generated config prerequisites under the setup state directory."},
    {"install-velmar-core",
     "Install Velmar core",
     "Running the configured Velmar installer hook with the generated Phase 3 runtime context."},
    {"verify-velmar-install",
     "Verify Velmar install",
     "Verifying the Velmar install hook produced a healthy base runtime before provider validation begins."},
    {"validate-configured-provider",
     "Validate configured provider",
     "Validating the staged LLM provider against its configured endpoint without exposing secrets."},
    {"validate-configured-gateways",
     "Validate configured gateways",
     "Validating enabled gateway credentials and routing targets without sending user-visible traffic."},
    {"materialize-managed-runtime-config",
     "Materialize managed runtime config",
     "Applying the staged provider and gateway selections to Velmar's live runtime config."},
    {"activate-managed-gateway",
     "Activate managed gateway",
     "Installing and starting the tavo-managed Velmar gateway service, then waiting for it to report healthy."},
}};

// Only the oldest queued code is reported, and the whole queue is then cleared so later calls do
// not pick up stale errors. With an empty queue the result is just `what`, for example "SipHash is
// not available".
std::string openssl_error_text(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text(what);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

}  // namespace

std::string_view checkpoint_key(ProvisionerStepId step) { return step_rows[step_index(step)].key; }
std::string_view step_title(ProvisionerStepId step) { return step_rows[step_index(step)].title; }
std::string_view step_description(ProvisionerStepId step) { return step_rows[step_index(step)].description; }

// Surrounding whitespace is trimmed before a linear scan, so " write-install-plan " yields the
// step at index 1. An empty or unknown key gives nullopt.
std::optional<ProvisionerStepId> step_from_checkpoint_key(std::string_view text) {
    std::string_view key = zq::text::trim(text);
    for (std::size_t i = 0; i < step_count; ++i) {
        if (step_rows[i].key == key) return static_cast<ProvisionerStepId>(i);
    }
    return std::nullopt;
}

// The unique_ptr deleters free the MAC and its context on every return path, including the failure
// returns.
Result<std::uint64_t> siphash13_zero_key(std::string_view message) {
    using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
    using CtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
    MacPtr mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free);
    if (!mac) return fail_message(openssl_error_text("SipHash is not available"));
    CtxPtr ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    if (!ctx) return fail_message(openssl_error_text("SipHash context allocation failed"));

    // These parameters select an 8-byte tag with 1 compression round and 3 finalization rounds,
    // which is SipHash-1-3 rather than OpenSSL's default round counts.
    unsigned int size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    const unsigned char key[16] = {};
    unsigned char out[8];
    std::size_t out_len = 0;
    // The calls short-circuit, so the first failing call ends the attempt. A final call that
    // writes fewer than 8 bytes is also treated as a failure.
    if (EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) != 1 || out_len != sizeof out) {
        return fail_message(openssl_error_text("SipHash computation failed"));
    }
    std::uint64_t value = 0;
    // The tag is read as little-endian: out[0] becomes the least significant byte. For example, a
    // tag of 01 followed by seven zero bytes gives the value 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
    return value;
}

Result<std::uint64_t> input_fingerprint(const ProvisioningInput& input) {
    std::string json = zq::json::write_compact(input);
    std::string message;
    message.reserve(8 + json.size());
    std::uint64_t len = json.size();
    // The JSON length is prefixed as 8 little-endian bytes. For example, a 300-byte JSON gives the
    // prefix 2C 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    message += json;
    return siphash13_zero_key(message);
}

// checkpoints_unreadable, and any kind not listed in the switch, falls through to the final
// return, which reports `cause`.
std::string RetryPlanError::display() const {
    switch (kind) {
        case Kind::unknown_step:
            return "retry_from_step '" + step + "' is not a known checkpoint step";
        case Kind::already_complete:
            return "retry_from_step '" + step + "' is already marked complete for the current draft";
        case Kind::prior_step_incomplete:
            return "retry_from_step '" + step + "' cannot run yet because prior step '" + prior_step +
                   "' has not completed";
        case Kind::checkpoints_unreadable:
            break;
    }
    return "failed to read Phase 3 checkpoints: " + cause;
}

// An unknown step is a 400 request error, and an out-of-order or already-completed step is a 409
// conflict. Unreadable checkpoints, and any unlisted kind, fall through to 500.
int RetryPlanError::http_status() const {
    switch (kind) {
        case Kind::unknown_step: return 400;
        case Kind::already_complete:
        case Kind::prior_step_incomplete: return 409;
        case Kind::checkpoints_unreadable: break;
    }
    return 500;
}

}  // namespace zq::provisioner
