#pragma once
// Pacing of connection-half reports: the queue that the halves' reporting
// task keeps under its registry's lock and asks, each time it wakes, which
// half goes now and, when none may, when to wake again.
//
// Two limits shape the flow: at most `limit` reports within any sliding
// window of `window_length`, and no second report of a held connection
// before `hold_time` has passed since its last one. Halves with the
// priority mark go before the others; among equals the smaller stamp goes
// first. What the key's kinds, the stamp and the three limits mean belongs
// to the registry that fills the queue.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "base/clock.hpp"
#include "proto/half.hpp"

namespace quorvel::mesh {

// A connection as the queue tells them apart: a 32-byte value, or a kind
// that carries no value. Two keys are equal when both are values with equal
// bytes or both are the same kind.
using HalfKey = std::variant<std::array<std::uint8_t, 32>, std::uint8_t>;

struct WaitingHalf {
  proto::Half report;
  bool priority = false;
  bool held = false;
  std::uint64_t stamp = 0;
};

struct HalfReportQueue {
  // Instants (steady clock) of the recent reports, oldest first.
  std::deque<SteadyTime> window;
  std::uint64_t limit = 0;
  Duration window_length{};
  Duration hold_time{};
  // Last report of each held connection.
  std::map<HalfKey, SteadyTime> sent;
  std::map<HalfKey, WaitingHalf> pending;
};

// The half to report now, or none. Ages out old window instants and `sent`
// entries first; a taken held half's key goes into `sent` at `now`.
std::optional<proto::Half> take_half_report(HalfReportQueue& queue, SteadyTime now);

// When a half may be reported next (never before `now`); none when no half
// waits, or when the limit is 0 and so none ever may.
std::optional<SteadyTime> next_half_report_time(const HalfReportQueue& queue, SteadyTime now);

}  // namespace quorvel::mesh
