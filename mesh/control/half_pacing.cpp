#include "mesh/control/half_pacing.hpp"

#include <algorithm>

namespace quorvel::mesh {

namespace {

// The time from `then` to `now`; 0 when `then` lies in the future.
Duration age(SteadyTime then, SteadyTime now) { return now > then ? now - then : Duration::zero(); }

// `t` + `d`, held at the clock's end instead of wrapping round.
SteadyTime later(SteadyTime t, Duration d) {
  if (d > Duration::zero() && SteadyTime::max() - t < d) return SteadyTime::max();
  return t + d;
}

bool held_back(const HalfReportQueue& queue, const HalfKey& key, const WaitingHalf& half) {
  return half.held && queue.sent.contains(key);
}

}  // namespace

std::optional<proto::Half> take_half_report(HalfReportQueue& queue, SteadyTime now) {
  while (!queue.window.empty() && age(queue.window.front(), now) >= queue.window_length) queue.window.pop_front();
  std::erase_if(queue.sent, [&](const auto& entry) { return age(entry.second, now) >= queue.hold_time; });
  if (queue.window.size() >= queue.limit) return std::nullopt;

  auto chosen = queue.pending.end();
  for (auto it = queue.pending.begin(); it != queue.pending.end(); ++it) {
    if (held_back(queue, it->first, it->second)) continue;
    if (chosen == queue.pending.end()) {
      chosen = it;
      continue;
    }
    const WaitingHalf& a = it->second;
    const WaitingHalf& b = chosen->second;
    if (a.priority != b.priority ? a.priority : a.stamp < b.stamp) chosen = it;
  }
  if (chosen == queue.pending.end()) return std::nullopt;

  WaitingHalf half = std::move(chosen->second);
  if (half.held) queue.sent[chosen->first] = now;
  queue.pending.erase(chosen);
  queue.window.push_back(now);
  return std::move(half.report);
}

std::optional<SteadyTime> next_half_report_time(const HalfReportQueue& queue, SteadyTime now) {
  // With no room ever the reporter would wake again at once, forever.
  if (queue.pending.empty() || queue.limit == 0) return std::nullopt;
  std::optional<SteadyTime> earliest;
  for (const auto& [key, half] : queue.pending) {
    SteadyTime ready = now;
    if (half.held) {
      if (auto sent = queue.sent.find(key); sent != queue.sent.end()) ready = later(sent->second, queue.hold_time);
    }
    if (!earliest || ready < *earliest) earliest = ready;
  }
  SteadyTime room = now;
  if (queue.window.size() >= queue.limit) {
    // The window has room once all but limit - 1 of its instants aged out;
    // with exactly `limit` of them that is the oldest.
    const auto index = static_cast<std::size_t>(queue.window.size() - queue.limit);
    room = later(queue.window[index], queue.window_length);
  }
  return std::max({now, *earliest, room});
}

}  // namespace quorvel::mesh
