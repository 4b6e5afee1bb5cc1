// Step bodies that this build does not have yet. Each fails with a clear error, so an
// install stops at the step instead of recording it as complete. Whoever adds a body
// removes its stand-in here.

#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner {

namespace {

ProvisionerError missing(ProvisionerStepId step) {
    return ProvisionerError::message("install step '" + std::string(checkpoint_key(step)) +
                                     "' is not available in this build");
}

}  // namespace

}  // namespace zq::provisioner
