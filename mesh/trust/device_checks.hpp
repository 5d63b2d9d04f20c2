#pragma once
// Background checks that another device of the network holds the same
// signed rules and proves the post-quantum key they record for it: at most
// one per device key and newest rules version, never of this device, each
// bounded to 15 s. A failure is logged with its reason (debug) and its
// reason kept in the keeper for the pages; the device is not checked again
// until the rules have a newer version (or the keeper's check has expired).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel {
class TaskGroup;
}

namespace quorvel::mesh::trust {

inline constexpr Duration device_check_limit = std::chrono::seconds(15);
inline constexpr std::size_t max_check_answer_bytes = 12'582'912;

// The comparison with one device (connecting to it on quorvel/trust/1,
// proofs and versions); the caller gives it.
using RulesCheck = std::function<Task<Result<void>>(const RulesClient& client, proto::Bytes32 device)>;

// One TrustRequest on a connection already open; each step's error as it is.
Task<Result<proto::TrustAnswer>> ask_on_connection(StreamConnection& connection, const proto::TrustRequest& request);

// Runs `check` under the 15 s limit; when it fails ("no answer" when the
// time passed) logs "{device in hex} did not compare rules: {reason}" and
// keeps the reason in the keeper.
Task<void> check_device_rules(RulesClient client, std::shared_ptr<rules::Keeper> keeper, proto::Bytes32 device,
                              RulesCheck check, Clock& clock);

// Returns at once: starts check_device_rules in `group` when `device` is
// not this device and a check is due for the keeper's newest version. True
// when one was started.
bool schedule_device_check(TaskGroup& group, const RulesClient& client, const proto::Bytes32& network,
                           const proto::Bytes32& device, RulesCheck check, Clock& clock);
// The same with the check of the network's devices: check_pq_proof
// (compare_rules.hpp).
bool schedule_device_check(TaskGroup& group, const RulesClient& client, const proto::Bytes32& network,
                           const proto::Bytes32& device);

}  // namespace quorvel::mesh::trust
