#pragma once
// One listed folder as the Files page shows it: the entries in the agent's
// order (never moved), the visible rows as indices into them after hiding,
// filtering and sorting, and the selection with its totals. The totals are
// always recounted from the flags, never updated step by step.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent.hpp"

namespace quorvel::desktop::files {

enum class SortColumn : std::uint8_t { name = 0, size = 1, modified = 2 };

struct ViewOptions {
  bool descending = false;
  bool show_hidden = false;
  SortColumn column = SortColumn::name;
};

struct ListEntry {
  std::optional<std::uint64_t> modified;
  std::string name;
  std::string lower_name;
  std::uint64_t size = 0;
  proto::FileKind kind = proto::FileKind::File;
  bool is_folder() const { return kind == proto::FileKind::Dir; }
};
ListEntry list_entry(const proto::DirEntry& entry);

struct ListingView {
  std::optional<std::size_t> cursor, anchor;
  std::vector<ListEntry> entries;
  std::vector<std::size_t> visible;
  std::vector<bool> selected;
  std::size_t selected_files = 0;
  std::uint64_t selected_bytes = 0;
  std::size_t selected_folders = 0;
  bool truncated = false;

  bool is_visible(std::size_t entry) const;
  std::optional<std::size_t> position_of(std::size_t entry) const;
};

ListingView make_view(std::vector<ListEntry> entries, bool truncated);

// Recomputes the visible rows; what is no longer shown is deselected.
void apply_view(ListingView& view, const ViewOptions& options, std::string_view filter);
bool entry_passes(const ListEntry& entry, bool show_hidden, std::string_view filter_key);
// Negative, zero or positive; folders first in both directions.
int compare_entries(const ListEntry& a, const ListEntry& b, SortColumn column, bool descending);

void recount_selection(ListingView& view);
void select_all_visible(ListingView& view);
void clear_selection(ListingView& view);
void select_only(ListingView& view, std::size_t entry);
void toggle_selected(ListingView& view, std::size_t entry);
void select_range_to(ListingView& view, std::size_t entry);
inline constexpr std::int64_t to_the_end = std::numeric_limits<std::int64_t>::max();
void move_cursor(ListingView& view, std::int64_t step, bool extend);

}  // namespace quorvel::desktop::files
