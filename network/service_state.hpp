#pragma once
// The one shared record of the network service. The run sequence, the main
// loop and every local request take the service lock and hold it for their
// whole operation, turning the network off or waiting for quorvel-net
// included; the packet engine follows the five setting watch values instead
// and never waits for the lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/watch.hpp"
#include "mesh/membership.hpp"
#include "network/flag_files.hpp"
#include "network/network_parts.hpp"
#include "network/service_lock.hpp"

namespace quorvel::network {

inline constexpr std::size_t news_room = 4;

struct ServiceState {
  std::filesystem::path state_dir;
  std::filesystem::path net_pipe;
  std::filesystem::path pipe;
  std::vector<std::string> allow;
  std::optional<mesh::Membership> membership;
  std::unique_ptr<RunningNetwork> running;
  // The whole text of the last failed turn-on.
  std::optional<std::string> last_error;
  Watch<bool> own_names{true};
  Watch<SubnetChoice> subnets{SubnetChoice::not_chosen};
  Watch<ExitSetting> exit{ExitSetting{}};
  Watch<bool> trust_https{false};
  Watch<bool> strict_subnets{false};
  Channel<ControlNews> news_tx{news_room};
  std::unique_ptr<WaitingTask> task;
  bool enabled = true;
  std::shared_ptr<NetworkParts> parts;
  Clock* clock = nullptr;  // the real clock when null

  Clock& time() const { return clock ? *clock : real_clock(); }
};

// The state behind its lock, shared by the main loop and every caller.
struct SharedService {
  ServiceLock lock;
  ServiceState state;
};

}  // namespace quorvel::network
