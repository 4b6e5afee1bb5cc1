#pragma once
// The eleven install steps, the draft fingerprint, the checkpoint records and the values a
// step run ends with.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-provisioner/error.hpp"
#include "zq-provisioner/input.hpp"

namespace zq::provisioner {

enum class ProvisionerStepId : std::uint8_t {
    prepare_workspace = 0,
    write_install_plan = 1,
    write_secret_bundle = 2,
    write_config_preview = 3,
    prepare_velmar_runtime = 4,
    install_velmar_core = 5,
    verify_velmar_install = 6,
    validate_configured_provider = 7,
    validate_configured_gateways = 8,
    materialize_managed_runtime_config = 9,
    activate_managed_gateway = 10,
};

inline constexpr std::size_t step_count = 11;

constexpr std::size_t step_index(ProvisionerStepId step) { return static_cast<std::size_t>(step); }

// All steps, in order.
constexpr std::array<ProvisionerStepId, step_count> all_steps() {
    std::array<ProvisionerStepId, step_count> out{};
    for (std::size_t i = 0; i < step_count; ++i) out[i] = static_cast<ProvisionerStepId>(i);
    return out;
}

std::string_view checkpoint_key(ProvisionerStepId step);
std::string_view step_title(ProvisionerStepId step);
std::string_view step_description(ProvisionerStepId step);
// Trims white space, then compares byte for byte (case matters).
std::optional<ProvisionerStepId> step_from_checkpoint_key(std::string_view text);

// SipHash-1-3 under a zero key over the input's compact JSON, preceded by its length as an
// 8-byte little-endian number.
Result<std::uint64_t> input_fingerprint(const ProvisioningInput& input);
// SipHash-1-3 of `message` under a key of 16 zero bytes.
Result<std::uint64_t> siphash13_zero_key(std::string_view message);

// "checkpoints.json": the steps completed for one draft fingerprint.
struct CheckpointFile {
    std::uint16_t version = 1;
    std::uint64_t draft_fingerprint = 0;
    std::uint64_t generated_at_unix = 0;
    std::map<std::string, std::uint64_t> completed_steps;  // checkpoint key -> Unix second

    static constexpr std::string_view json_name = "CheckpointFile";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("version", &CheckpointFile::version),
                          j::required("draft_fingerprint", &CheckpointFile::draft_fingerprint),
                          j::required("generated_at_unix", &CheckpointFile::generated_at_unix),
                          j::defaulted("completed_steps", &CheckpointFile::completed_steps)};
    }
};

// "runtime-repair-state.json": the one-time repair of the runtime's access rights is done
// when it exists with a non-zero version.
struct RuntimeRepairState {
    std::uint16_t version = 1;
    std::uint64_t repaired_at_unix = 0;

    static constexpr std::string_view json_name = "RuntimeRepairState";
    static constexpr auto json_fields() {
        namespace j = zq::json;
        return std::tuple{j::required("version", &RuntimeRepairState::version),
                          j::required("repaired_at_unix", &RuntimeRepairState::repaired_at_unix)};
    }
};

struct ProvisionerCheckpointStatus {
    std::string key;
    std::string title;
    bool completed = false;
    std::optional<std::uint64_t> completed_at_unix;
};

// The success value of one step run: completed now, already complete (skipped), or
// blocked with a reason (nothing recorded).
struct ProvisionerStepOutcome {
    std::optional<std::string> blocked_reason;
    bool already_complete = false;
    ProvisionerStepId step{};
};

// The failure value of one step run, with one sentence per rollback action.
struct ProvisionerStepFailure {
    std::string message;
    std::vector<std::string> recovery_notes;
    ProvisionerStepId step{};
};

// The refusal of a retry step.
struct RetryPlanError {
    enum class Kind {
        unknown_step,            // 400
        already_complete,        // 409
        prior_step_incomplete,   // 409
        checkpoints_unreadable,  // 500: no step is planned from a record that cannot be read
    };
    Kind kind = Kind::unknown_step;
    std::string step;        // the trimmed text sent, or the step's key
    std::string prior_step;  // prior_step_incomplete: the first earlier step not complete
    std::string cause;       // checkpoints_unreadable: the ProvisionerError's display text

    std::string display() const;
    int http_status() const;
};

}  // namespace zq::provisioner
