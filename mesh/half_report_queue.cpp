/*
 * Picks which waiting half is reported next, and when, under a sliding window over all reports and
 * a hold per connection key. Taking a half updates the queue, while the time forecast only reads
 * the same state, so a change to either limit belongs in both.
 */
#include "mesh/half_report_queue.hpp"

#include <algorithm>
#include <tuple>

namespace quorvel::mesh {
namespace {

// A `then` later than `now` counts as age zero, never negative.
Duration age(SteadyTime then, SteadyTime now) { return now > then ? now - then : Duration::zero(); }

// Tests only that the key is present, so expired entries must be erased from `sent` beforehand.
bool held_back(const HalfReportQueue& queue, const PendingHalf& half) {
  return half.held && queue.sent.contains(connection_key(half.half.other));
}

}  // namespace

// Ends without an id share one key per kind, so they also share one hold.
ConnectionKey connection_key(const proto::OtherEnd& other) {
  if (const auto* device = std::get_if<proto::other_end::Device>(&other)) return device->id;
  if (std::holds_alternative<proto::other_end::Control>(other)) return KeyKind::control;
  return KeyKind::unknown;
}

std::optional<proto::Half> take_half_report(HalfReportQueue& queue, std::map<std::uint64_t, PendingHalf>& pending,
                                            SteadyTime now) {
  while (!queue.window.empty() && age(queue.window.front(), now) >= queue.window_length) queue.window.pop_front();
  std::erase_if(queue.sent, [&](const auto& entry) { return age(entry.second, now) >= queue.hold; });
  if (queue.window.size() >= queue.limit) return std::nullopt;
  auto chosen = pending.end();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (held_back(queue, it->second)) continue;
    // False sorts before true, hence the negation: a priority half with stamp 9 beats an ordinary
    // one with stamp 2.
    if (chosen == pending.end() || std::make_tuple(!it->second.priority, it->second.sequence) <
                                       std::make_tuple(!chosen->second.priority, chosen->second.sequence))
      chosen = it;
  }
  if (chosen == pending.end()) return std::nullopt;
  // The key is read before the half is moved out.
  if (chosen->second.held) queue.sent[connection_key(chosen->second.half.other)] = now;
  proto::Half half = std::move(chosen->second.half);
  pending.erase(chosen);
  queue.window.push_back(now);
  return half;
}

std::optional<SteadyTime> next_half_report_time(const HalfReportQueue& queue,
                                                const std::map<std::uint64_t, PendingHalf>& pending, SteadyTime now) {
  if (pending.empty()) return std::nullopt;
  std::optional<SteadyTime> earliest;
  for (const auto& [number, half] : pending) {
    SteadyTime ready = now;
    if (half.held) {
      if (auto sent = queue.sent.find(connection_key(half.half.other)); sent != queue.sent.end())
        ready = sent->second + queue.hold;
    }
    if (!earliest || ready < *earliest) earliest = ready;
  }
  SteadyTime window_ready = now;
  // With the window full, its oldest report at 10 s and a length of 60 s, the next slot opens at
  // 70 s.
  if (!queue.window.empty() && queue.window.size() >= queue.limit) window_ready = queue.window.front() + queue.window_length;
  return std::max({now, *earliest, window_ready});
}

}  // namespace quorvel::mesh
