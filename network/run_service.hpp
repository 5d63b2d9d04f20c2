#pragma once
// The network service's run sequence and main loop: bind the local pipe
// (retried every second), load the membership and the settings, turn the
// private network on, serve callers and the control plane's news until the
// stop signal, turn the network off.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "ip/local_listener.hpp"
#include "network/network_parts.hpp"
#include "network/service_state.hpp"

namespace quorvel::network {

struct RunConfig {
  std::filesystem::path state_dir;
  std::filesystem::path net_pipe;
  std::filesystem::path pipe;
  std::vector<std::string> allow;
  // Becomes true when the program is asked to stop.
  Watch<bool> stop{false};
  std::shared_ptr<NetworkParts> parts;
  Clock* clock = nullptr;  // the real clock when null
};

inline constexpr std::string_view removed_text = "an admin removed this computer's network service from the network";

Task<Result<void>> run_service(RunConfig config);

// Accepts callers until the stop signal; each admitted one gets a task in `callers`.
Task<void> serve_local_pipe(ip::LocalListener& listener, std::shared_ptr<SharedService> service, TaskGroup& callers);

// Acts on one news item, the lock held.
Task<void> handle_control_news(ServiceState& state, ControlNews news);

}  // namespace quorvel::network
