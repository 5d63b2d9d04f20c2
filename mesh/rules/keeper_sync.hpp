#pragma once
// Handing the control plane the versions it lacks. When the control plane
// holds older rules than this device, the device offers it every version
// after the control plane's newest; whatever the control plane answers, the
// keeper's status says afterwards whether the two are in step.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::string_view trust_client_log_target = "quorvel_mesh::trust::client";

// One request on quorvel/trust/1 and its answer; the connection and its time
// limit are the caller's.
using AskTrust = std::function<Task<Result<proto::TrustAnswer>>(proto::TrustRequest)>;

// No lock is held while the control plane is asked. Fails only when this
// device holds no rules.
Task<Result<void>> push_missing_versions(std::shared_ptr<Keeper> keeper, std::uint64_t control_number, AskTrust ask);

}  // namespace quorvel::mesh::rules
