#pragma once
// The connection halves waiting for the next report to the control plane,
// one entry per connection number, in a table of bounded size. A new report
// of a connection merges with the one waiting; on a full table the report
// least worth keeping goes: one of a connection still open before a closed
// one, one never reported with kind 3 before one that was, one open at kind 2
// before others, and among equals the oldest.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/watch.hpp"
#include "proto/half.hpp"

namespace quorvel::mesh {

struct PendingHalf {
  proto::Half half;
  // The stamp: which half waits longest.
  std::uint64_t sequence = 0;
  bool mark = false;
  // How the report queue paces it (half_report_queue.hpp): the first and
  // the last half of a connection go before others; a changed half of a
  // known connection waits out the hold of the last one.
  bool priority = false;
  bool held = false;
  bool open_at_kind0 = false;
  bool open_at_kind2 = false;
  bool kind3_seen = false;
};

struct PendingHalves {
  std::mutex mutex;
  std::map<std::uint64_t, PendingHalf> entries;
  std::uint64_t sequence = 0;
  // 0 allows one entry, like 1.
  std::size_t limit = 1;
  // Raised by one after every recorded half.
  Watch<std::uint64_t> changes{0};
};

// Whether halves are recorded at all; the halves loop owns it.
struct HalvesSwitch {
  std::shared_mutex mutex;
  bool recording = false;
};

// The caller holds the table's lock. `kind` is 0 to 3.
void halves_table_insert(PendingHalves& table, const proto::Half& half, std::uint8_t kind, bool mark);

// Takes the table's lock for the insert and wakes those waiting on the
// table; drops the half while recording is switched off.
void record_half(HalvesSwitch& recording, PendingHalves& table, const proto::Half& half, std::uint8_t kind, bool mark);

}  // namespace quorvel::mesh
