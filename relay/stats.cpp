/*
 * Turns two kinds of log event into counts: the filter raises a shared atomic counter and hides
 * the event, and a looping task empties both counters into one line.
 */
#include "relay/stats.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "p2p/relay/server.hpp"

namespace quorvel::relay {

std::atomic<std::uint64_t> ended_device_connections{0};
std::atomic<std::uint64_t> ended_unused_connections{0};

bool relay_log_filter(std::string_view target, std::string_view text) {
  namespace r = p2p::relay;
  if (!target.starts_with(r::server_log_target)) return true;
  if (target.starts_with(r::http_log_target) && text.find(r::unused_ended_text) != std::string_view::npos) {
    ++ended_unused_connections;
    return false;
  }
  if (target.starts_with(r::client_log_target) && text.find(r::device_ended_text) != std::string_view::npos) {
    ++ended_device_connections;
    return false;
  }
  return true;
}

std::optional<std::string> take_hourly_stats() {
  // Reading and zeroing are one atomic step, so an event that arrives meanwhile counts for the
  // next line instead of being lost.
  const auto unused = ended_unused_connections.exchange(0);
  const auto devices = ended_device_connections.exchange(0);
  if (unused == 0 && devices == 0) return std::nullopt;
  return fmt::format(
      "in the last hour: {} device connections ended, and {} connections ended unused (idle connections of a "
      "proxy, or clients that never asked for the relay)",
      devices, unused);
}

Task<void> log_hourly_stats(Clock& clock) {
  static const Logger log = log_for("quorvel_relay");
  auto next = clock.steady_now();
  for (;;) {
    co_await clock.sleep_until(next);
    if (auto line = take_hourly_stats()) log.info("{}", *line);
    // Steps from the planned time, not from now, so delays don't add up: a start at 0 s gives 3600
    // s, then 7200 s.
    next += std::chrono::seconds(3600);
  }
}

}  // namespace quorvel::relay
