#include "desktop/files/listing_view.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/files/file_names.hpp"

namespace quorvel::desktop::files {

namespace {

// Unfinished uploads and downloads are kept beside their target under this
// ending; they are hidden like dot files.
constexpr std::string_view partial_ending = ".qvpart";

int name_order(const ListEntry& a, const ListEntry& b) {
  if (const int c = natural_name_order(a.lower_name, b.lower_name)) return c;
  const int c = a.name.compare(b.name);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

ListEntry list_entry(const proto::DirEntry& entry) {
  return {entry.modified_ms, entry.name, fold_case(entry.name), entry.size, entry.kind};
}

bool ListingView::is_visible(std::size_t entry) const {
  return entry < selected.size() && std::find(visible.begin(), visible.end(), entry) != visible.end();
}

std::optional<std::size_t> ListingView::position_of(std::size_t entry) const {
  const auto it = std::find(visible.begin(), visible.end(), entry);
  if (it == visible.end()) return std::nullopt;
  return static_cast<std::size_t>(it - visible.begin());
}

ListingView make_view(std::vector<ListEntry> entries, bool truncated) {
  ListingView view;
  view.selected.assign(entries.size(), false);
  view.entries = std::move(entries);
  view.truncated = truncated;
  return view;
}

bool entry_passes(const ListEntry& entry, bool show_hidden, std::string_view filter_key) {
  if (!show_hidden) {
    if (entry.name.starts_with('.')) return false;
    if (entry.name.size() > partial_ending.size() && entry.name.ends_with(partial_ending)) return false;
  }
  return filter_key.empty() || entry.lower_name.find(filter_key) != std::string::npos;
}

int compare_entries(const ListEntry& a, const ListEntry& b, SortColumn column, bool descending) {
  if (a.is_folder() != b.is_folder()) return a.is_folder() ? -1 : 1;
  int key = 0;
  switch (column) {
    case SortColumn::name:
      key = name_order(a, b);
      break;
    case SortColumn::size:
      if (!a.is_folder()) key = a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
      else return name_order(a, b);
      break;
    case SortColumn::modified:
      if (a.modified != b.modified) key = a.modified < b.modified ? -1 : 1;
      break;
  }
  if (descending) key = -key;
  return key != 0 ? key : name_order(a, b);
}

void apply_view(ListingView& view, const ViewOptions& options, std::string_view filter) {
  const std::string key = fold_case(trim(filter));
  view.visible.clear();
  for (std::size_t i = 0; i < view.entries.size(); ++i)
    if (entry_passes(view.entries[i], options.show_hidden, key)) view.visible.push_back(i);
  std::stable_sort(view.visible.begin(), view.visible.end(), [&](std::size_t a, std::size_t b) {
    return compare_entries(view.entries[a], view.entries[b], options.column, options.descending) < 0;
  });
  std::vector<bool> shown(view.entries.size(), false);
  for (auto i : view.visible) shown[i] = true;
  std::vector<bool> selected(view.entries.size(), false);
  for (auto i : view.visible) selected[i] = i < view.selected.size() && view.selected[i];
  view.selected = std::move(selected);
  if (view.cursor && !shown[*view.cursor]) view.cursor.reset();
  if (view.anchor && !shown[*view.anchor]) view.anchor.reset();
  recount_selection(view);
}

void recount_selection(ListingView& view) {
  view.selected_files = view.selected_folders = 0;
  view.selected_bytes = 0;
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    if (!view.selected[i]) continue;
    if (view.entries[i].is_folder()) {
      ++view.selected_folders;
    } else {
      ++view.selected_files;
      view.selected_bytes += view.entries[i].size;
    }
  }
}

void select_all_visible(ListingView& view) {
  for (auto i : view.visible) view.selected[i] = true;
  recount_selection(view);
}

void clear_selection(ListingView& view) {
  view.selected.assign(view.entries.size(), false);
  recount_selection(view);
}

void select_only(ListingView& view, std::size_t entry) {
  view.selected.assign(view.entries.size(), false);
  if (entry < view.selected.size()) view.selected[entry] = true;
  view.cursor = view.anchor = entry;
  recount_selection(view);
}

void toggle_selected(ListingView& view, std::size_t entry) {
  if (entry >= view.selected.size()) return;
  view.selected[entry] = !view.selected[entry];
  view.cursor = view.anchor = entry;
  recount_selection(view);
}

void select_range_to(ListingView& view, std::size_t entry) {
  const auto n = view.position_of(entry);
  if (view.visible.empty() || !n) return;
  std::size_t a = 0;
  if (view.anchor)
    if (auto pos = view.position_of(*view.anchor)) a = *pos;
  view.selected.assign(view.entries.size(), false);
  for (std::size_t p = std::min(a, *n); p <= std::max(a, *n); ++p) view.selected[view.visible[p]] = true;
  view.anchor = view.visible[a];
  view.cursor = entry;
  recount_selection(view);
}

void move_cursor(ListingView& view, std::int64_t step, bool extend) {
  if (view.visible.empty()) return;
  const auto last = static_cast<std::int64_t>(view.visible.size() - 1);
  std::int64_t target = step < 0 ? last : 0;
  if (view.cursor)
    if (auto pos = view.position_of(*view.cursor)) {
      const auto here = static_cast<std::int64_t>(*pos);
      // Clamped without overflow: a step of the largest value reaches an end.
      if (step < 0) target = step < -here ? 0 : here + step;
      else target = step > last - here ? last : here + step;
    }
  const std::size_t entry = view.visible[static_cast<std::size_t>(target)];
  if (extend) select_range_to(view, entry);
  else select_only(view, entry);
}

}  // namespace quorvel::desktop::files
