#pragma once
// The inbound webhook routes of the managed gateway: "webhook_subscriptions.json" in the
// runtime data directory, one entry per enabled webhook gateway, keyed by route name.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-provisioner/error.hpp"
#include "zq-provisioner/input.hpp"

namespace zq::provisioner {

struct ManagedWebhookSubscription {
    std::string description;  // "tavo staged webhook route '{gateway id}'"
    std::vector<std::string> events;  // empty: every event type
    std::string secret;
    std::string prompt;
    std::string deliver;
    std::map<std::string, std::string> deliver_extra;  // written only when not empty
    bool deliver_only = false;                         // written only when true

    // Keys in the runtime's order, the two optional ones left out when unset.
    zq::json::Value to_json() const;
};

// Route name to subscription, in byte order of the route. The gateway rules' messages come
// back unchanged; a route used twice after normalising is refused.
Result<std::map<std::string, ManagedWebhookSubscription>> build_managed_webhook_subscriptions(
    std::span<const GatewayInput> gateways);

// Writes the file at `target` (0640 from its first byte, parent 0750), or removes it when no
// webhook gateway is enabled. On an error the previous file stays as it was. Below
// `no_follow_root` (where walks into the runtime start) nothing is followed: the file's
// directory is reached one component at a time and written, or the file removed, through
// its descriptor.
Status write_managed_webhook_subscriptions(const std::filesystem::path& no_follow_root,
                                           const std::filesystem::path& target, std::span<const GatewayInput> gateways);

}  // namespace zq::provisioner
