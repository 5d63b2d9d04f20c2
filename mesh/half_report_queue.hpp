#pragma once
// Pacing of connection-half reports to the control plane. The halves
// waiting to go (pending_halves.hpp) leave one at a time, asked for by the
// report writer each time it wakes:
//
//   window   the instants of the recent reports: at most `limit` within
//            `window_length`
//   sent     the connection key of each held half reported within `hold`,
//            and when; a held half of that key waits until the hold ends
//
// Among the halves that may go, one with its priority mark goes first, and
// between equals the one that waited longest (the smaller stamp). The
// registry marks the first and the last half of a connection as priority
// and a changed half of a known connection as held (halves.cpp), so that
// new and ended connections reach the map at once while one busy
// connection's changes cannot fill the window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "base/clock.hpp"
#include "mesh/pending_halves.hpp"
#include "proto/half.hpp"

namespace quorvel::mesh {

// Which connection a half is about, for the hold: the device at its other
// end, or the kind of other end that has no id.
enum class KeyKind : std::uint8_t { control, unknown };
using ConnectionKey = std::variant<proto::EndpointId, KeyKind>;
ConnectionKey connection_key(const proto::OtherEnd& other);

struct HalfReportQueue {
  std::deque<SteadyTime> window;
  std::uint64_t limit = 30;
  Duration window_length = std::chrono::seconds(60);
  Duration hold = std::chrono::seconds(30);
  std::map<ConnectionKey, SteadyTime> sent;
};

// The caller holds the lock of `pending` (the halves waiting, by connection
// number). The half to report now, removed from `pending` and counted in
// the window; none while the window is full or every waiting half is held.
std::optional<proto::Half> take_half_report(HalfReportQueue& queue, std::map<std::uint64_t, PendingHalf>& pending,
                                            SteadyTime now);

// When take_half_report may give a half next, never before `now`; none
// when nothing waits. Changes nothing.
std::optional<SteadyTime> next_half_report_time(const HalfReportQueue& queue,
                                                const std::map<std::uint64_t, PendingHalf>& pending, SteadyTime now);

}  // namespace quorvel::mesh
