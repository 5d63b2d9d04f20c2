#pragma once
// The drop-down that every picker of the app is: the closed box shows the
// label of the current value (the caption, greyed, when no entry has it);
// open, a list of the entries at most 320 points high, with a search field
// above it from 11 entries on, "Nothing matches" when none is left, and a
// click that sets the value and closes it. The search text lives in the
// window's memory while the drop-down is open and goes when it closes.

#include <imgui.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

template <class V>
struct ComboEntry {
  V value;
  std::string label;
};

namespace combo_parts {

struct Look {
  float width = 0;  // in points; 0: across the area
  // What the drop-down chooses, recorded before the entry shown
  // ("Person: Everyone"); empty: the entry alone.
  std::string_view caption{};
  bool roomy = false;  // the settings cards' taller frame
};
// Opens the drop-down (true while open); when closed, forgets its search.
bool begin(const char* id, std::string_view placeholder, const std::string* shown, const Look& look,
           ImGuiID& search_id);
// The search field (from 11 entries on) and the query, trimmed and in lower case.
std::string search(ImGuiID search_id, std::size_t entries);
bool passes(const std::string& query, std::string_view label);
// One row, at least 28 points tall, its label cut with "…"; true when chosen.
bool row(std::size_t index, std::string_view label, bool selected);
void end(bool any_row);

}  // namespace combo_parts

// The list inside the open drop-down; a choice sets `current` and `changed`
// (also when it was the current value already) and closes the drop-down.
template <class V>
void searchable_combo_list(ImGuiID search_id, std::span<const ComboEntry<V>> entries, V& current, bool& changed) {
  const std::string query = combo_parts::search(search_id, entries.size());
  bool any = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!combo_parts::passes(query, entries[i].label)) continue;
    any = true;
    if (combo_parts::row(i, entries[i].label, entries[i].value == current)) {
      current = entries[i].value;
      changed = true;
    }
  }
  combo_parts::end(any);
}

// `width` in points, 0 across the area; true in the frame an entry was chosen.
template <class V>
bool searchable_combo(const char* id, std::string_view placeholder, float width,
                      std::span<const ComboEntry<V>> entries, V& current) {
  const std::string* shown = nullptr;
  for (const auto& e : entries)
    if (e.value == current) {
      shown = &e.label;
      break;
    }
  ImGuiID search_id = 0;
  if (!combo_parts::begin(id, placeholder, shown, {width}, search_id)) return false;
  bool changed = false;
  searchable_combo_list(search_id, entries, current, changed);
  ImGui::EndCombo();
  return changed;
}

}  // namespace quorvel::desktop
