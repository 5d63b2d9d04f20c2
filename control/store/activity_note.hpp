#pragma once
// The audit record the store leaves when it removes a network's old
// activity: how many records went, before which moment, and where each
// source's hash chain now begins. The desktop reads the bracketed part back,
// writes the first part again from its numbers and accepts the note only
// when both agree, so the text is exact (mesh/rules/audit_record.hpp):
//
//   removed 12 activity record(s) stored before 2026-01-02 03:04:05 UTC:
//   activity is kept for 90 days [removed before 1767323045000; control 3 17 abab...]

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/rules/audit_record.hpp"

namespace quorvel::store {

// What one removal cut: records stored before `before_ms`, and the last
// removed record of each source, in the store's order.
struct ActivityCut {
  std::uint64_t before_ms = 0;
  std::vector<mesh::rules::LastRemoved> entries;
};

std::string removed_activity_note(const ActivityCut& cut, std::uint64_t removed, std::uint32_t keep_days);

}  // namespace quorvel::store
