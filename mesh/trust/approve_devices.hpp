#pragma once
// Answering a device that waits for an admin's yes. Without signed rules the
// control plane approves it (ApproveDevice on quorvel/control/4); with them
// an admin device admits it in a new version through the edit road, and any
// other device of the network vouches for it (Present with a Vouch proof on
// quorvel/trust/1), which counts only once the rules admit it.

#include <optional>
#include <string>

#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/member.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::trust {

// The page's job, captured when the page starts it.
struct ApprovalJob {
  // The name as the page shows it; the sentences use it.
  std::string shown_name;
  proto::EndpointId id{};
  // The device's entry among the waiting devices of the signed rules.
  std::optional<proto::Waiting> waiting;
  bool approve = true;
};

// "{} is approved. To reach that computer, choose “Add this computer” on it."
// or "{} was refused"; the error's text otherwise.
Task<Result<std::string>> approve_waiting_device(const RulesClient& client, const proto::Bytes32& network,
                                                 ApprovalJob job);

// The admitted device as the rules show it. "the rules are not signed any
// more", "only admin devices can do this", "an admin has to say yes to this
// device" (a vouch was delivered; the device waits for an admin).
Task<Result<proto::Device>> admit_waiting_device(const RulesClient& client, const proto::Bytes32& network,
                                                 proto::Waiting waiting);

// ApproveDevice with the device's key in hexadecimal.
Task<Result<proto::Device>> approve_device(const RulesClient& client, std::string device);

}  // namespace quorvel::mesh::trust
