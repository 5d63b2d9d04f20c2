#pragma once
// Screen sessions: a peer with the screen permission sees the machine's
// desktop through the screen helper (screen/helper.hpp), which the daemon
// starts in the seat user's session for each session and relays both ways:
// ScreenInput frames from the viewer (at most 1 MiB + 64 bytes; only Ack
// and ChooseMonitor in view-only sessions) to the helper's standard input,
// and the helper's output to the viewer unchanged after its first message.
// At most 4 sessions run at a time on a machine.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/semaphore.hpp"
#include "daemon/run/request_services.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t screen_session_limit = 4;

struct Screens {
  // The program started as the helper; the daemon's own when unset.
  std::optional<std::filesystem::path> program;
  std::shared_ptr<Semaphore> free = std::make_shared<Semaphore>(screen_session_limit);
};

Task<Result<void>> serve_screen(ServedRequest& served, proto::AgentRequest request);

}  // namespace quorvel::daemon
