#pragma once
// Following a network's signed rules for as long as the device runs: one
// watch on quorvel/trust/1 per cycle, kept open while the control plane
// sends versions; between cycles the follower waits
//
//   after an error          0.5 s doubling to 8 s, 60 s from the tenth in a row
//   rules cannot be signed  300 s (the control plane has no SignedRules answer)
//   not enrolled            60 s while the rules still list the device, else the end
//   rules file deleted      no wait
//
// and each accepted state is answered on the watch with its newest number.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/trust_msg.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvel {
class TaskGroup;
}

namespace quorvel::mesh::trust {

// Every question of the follower has this limit, and so has its connect.
inline constexpr Duration follow_limit = std::chrono::seconds(30);
inline constexpr Duration follow_tick = std::chrono::seconds(10);

// How a cycle ends when it does not fail.
enum class SyncEnd { unenrolled, unsupported, forgotten };

using rules::keeper_lists_device;

// The newest version number the keeper knows of: its newest verified one,
// else the one its ticket names minus one; none when it knows none.
std::optional<std::uint64_t> keeper_known_number(rules::Keeper& keeper);

// The wait before the next cycle, chosen with the count of failed cycles
// before this one; none when the follower ends. `lists_device` says whether
// the keeper's rules still list this device.
struct CycleOutcome {
  bool failed = false;
  SyncEnd end = SyncEnd::forgotten;
};
std::optional<Duration> follow_wait(const CycleOutcome& outcome, std::uint32_t attempts, bool lists_device);

// Hands a complete state to the keeper, fetches the newest version once more
// for an admin's device that got no list of people, announces this device's
// post-quantum key when due, and writes the newest number on the watch.
Task<Result<void>> accept_rules_state(const RulesClient& client, rules::Keeper& keeper, proto::TrustState state,
                                      RulesWatch& watch);

// One cycle; `attempts` is shared with the follower and put back to 0 after
// every answer handled well.
Task<Result<SyncEnd>> trust_sync_task(const RulesClient& client, std::shared_ptr<rules::Keeper> keeper,
                                      std::uint32_t& attempts, Clock& clock);

// The follower; returns only when the device is no longer enrolled and the
// rules do not list it.
Task<void> follow_rules(RulesClient client, std::shared_ptr<rules::Keeper> keeper, Clock& clock);

// The keeper of this device and network, with its follower running in a
// group of its own: closing or dropping the group stops following.
struct RulesFollow {
  std::shared_ptr<rules::Keeper> keeper;
  std::shared_ptr<TaskGroup> task;
};
RulesFollow start_rules_follow(boost::asio::io_context& io, const RulesClient& client, const proto::Bytes32& network,
                               const std::optional<std::filesystem::path>& dir, Clock& clock);

}  // namespace quorvel::mesh::trust
