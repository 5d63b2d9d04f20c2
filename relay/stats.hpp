#pragma once
// The relay's hourly statistics. The server logs one event each time a
// device connection ends and each time a connection ends before it got in
// (an idle connection of a proxy, a client that never asked for the relay);
// a busy relay would fill its log with them, so the log output counts and
// hides them, and one line an hour tells the counts.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/stream.hpp"

namespace quorvel::relay {

extern std::atomic<std::uint64_t> ended_device_connections;
extern std::atomic<std::uint64_t> ended_unused_connections;

// Whether the log output shows an event of `target` with `text`.
bool relay_log_filter(std::string_view target, std::string_view text);

// Takes and resets both counters: the summary line, or nothing when both were 0.
std::optional<std::string> take_hourly_stats();

// Logs take_hourly_stats() at once and then every hour, until cancelled.
Task<void> log_hourly_stats(Clock& clock);

}  // namespace quorvel::relay
