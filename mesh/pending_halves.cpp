/*
 * Folds each new report into the waiting entry of its connection, then drops entries until the
 * table fits its limit. record_half holds the switch's lock only for the check and the table's
 * lock only for the insert; the change counter rises after both are released.
 */
#include "mesh/pending_halves.hpp"

#include <algorithm>
#include <tuple>

namespace quorvel::mesh {

namespace {

// Devices match by id; for any other kind, being of the same kind is enough.
bool same_party(const proto::OtherEnd& a, const proto::OtherEnd& b) {
  if (a.index() != b.index()) return false;
  if (const auto* da = std::get_if<proto::other_end::Device>(&a))
    return da->id == std::get<proto::other_end::Device>(b).id;
  return true;
}

// Smaller goes first when the table is too full.
auto drop_order(const PendingHalf& e) {
  // False sorts before true, so a closed entry with sequence 1 outlives an open one with sequence
  // 9.
  return std::make_tuple(e.half.state == proto::HalfState::Closed, e.kind3_seen, !e.open_at_kind2, e.sequence);
}

}  // namespace

void halves_table_insert(PendingHalves& table, const proto::Half& half, std::uint8_t kind, bool mark) {
  // A marked report of the same party under another connection is stale.
  std::erase_if(table.entries, [&](const auto& item) {
    const PendingHalf& e = item.second;
    return item.first != half.connection && e.mark && same_party(e.half.other, half.other);
  });

  const bool open = half.state != proto::HalfState::Closed;
  PendingHalf entry;
  entry.half = half;
  entry.mark = mark;
  entry.open_at_kind0 = kind == 0 && open;
  entry.open_at_kind2 = kind == 2 && open;
  entry.kind3_seen = kind == 3;
  entry.priority = kind == 0 || kind == 3;
  entry.held = kind == 1;
  if (auto old = table.entries.find(half.connection); old != table.entries.end()) {
    // Keeping the old stamp means repeated updates don't make a long-waiting entry look young.
    entry.sequence = old->second.sequence;
    // A first half still waiting stays first, and what was not held is not.
    entry.priority = entry.priority || old->second.priority;
    // Kind 0 followed by kind 1 leaves held false and priority true; two of kind 1 stay held.
    entry.held = entry.held && old->second.held;
    entry.open_at_kind0 = entry.open_at_kind0 && old->second.open_at_kind0;
    entry.open_at_kind2 = entry.open_at_kind2 && old->second.open_at_kind2;
    entry.kind3_seen = entry.kind3_seen || old->second.kind3_seen;
  } else {
    entry.sequence = ++table.sequence;
  }
  table.entries[half.connection] = std::move(entry);

  const std::size_t limit = std::max<std::size_t>(table.limit, 1);
  // The entry just added can be the victim: with limit 1 and a closed entry waiting, a new open
  // one is dropped.
  while (table.entries.size() > limit) {
    auto victim = std::min_element(table.entries.begin(), table.entries.end(), [](const auto& a, const auto& b) {
      return drop_order(a.second) < drop_order(b.second);
    });
    table.entries.erase(victim);
  }
}

void record_half(HalvesSwitch& recording, PendingHalves& table, const proto::Half& half, std::uint8_t kind,
                 bool mark) {
  {
    std::shared_lock lock(recording.mutex);
    if (!recording.recording) return;
  }
  {
    std::lock_guard lock(table.mutex);
    halves_table_insert(table, half, kind, mark);
  }
  table.changes.modify([](std::uint64_t& n) { ++n; });
}

}  // namespace quorvel::mesh
