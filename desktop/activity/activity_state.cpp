/*
 * Keeps the fetched records unique and newest first, and flattens those that match the filter into
 * rows under day headers. Rows refer to records by index, so a merge makes them stale until they
 * are rebuilt; the raised `generation` shows this.
 */
#include "desktop/activity/activity_state.hpp"

#include <algorithm>

namespace quorvel::desktop {

void merge_activity(ActivityPageState& page, std::vector<ActivityRecord> fetched) {
  for (auto& r : fetched) {
    // An id seen before is skipped, so overlapping fetches add nothing twice.
    if (!page.seen_ids.insert(r.entry.id).second) continue;
    page.highest_id = std::max(page.highest_id, r.entry.id);
    page.records.push_back(std::move(r));
  }
  fill_unknown_devices(page.records);
  std::stable_sort(page.records.begin(), page.records.end(), [](const ActivityRecord& a, const ActivityRecord& b) {
    if (a.time_ms() != b.time_ms()) return a.time_ms() > b.time_ms();
    // Within the same millisecond the higher id comes first.
    return a.entry.id > b.entry.id;
  });
  ++page.generation;
}

void build_activity_rows(ActivityPageState& page, std::uint64_t now_ms) {
  page.rows.clear();
  page.matching = 0;
  page.rows_filter = page.filter;
  page.rows_generation = page.generation;
  // An index and not a pointer, because `push_back` may move the rows.
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < page.records.size(); ++i) {
    const auto& r = page.records[i];
    if (!record_matches(page.filter, r, page.people, page.problems, now_ms)) continue;
    ++page.matching;
    // The local date: the record's time with its own offset from UTC.
    const auto& day = r.local;
    if (!header || page.rows[*header].day.tm_year != day.tm_year || page.rows[*header].day.tm_yday != day.tm_yday) {
      header = page.rows.size();
      page.rows.push_back(ActivityRow{.header = true, .day = day, .count = 1});
    } else {
      ++page.rows[*header].count;
    }
    page.rows.push_back(ActivityRow{.record = i});
  }
}

}  // namespace quorvel::desktop
