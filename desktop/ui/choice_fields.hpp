#pragma once
// Two fields of the forms beside the plain text field: a password field,
// whose characters are hidden, and a drop-down with a search field over its
// entries, for choices by name (accounts, machines, tags).

#include <span>
#include <string>
#include <string_view>

#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {

// `width` in points; 0: across the area. Recorded under its hint.
FieldResult password_field(const char* id, std::string& text, std::string_view hint, float width = 0);

struct SearchEntry {
  std::string key;
  std::string text;
};
// searchable_combo.hpp over entries named by a text: the entry whose key is
// `selected`, or `hint` greyed; choosing one writes its key into
// `selected`, true in that frame. `width` in points; 0: across the area.
bool searchable_combo(const char* id, std::string_view hint, float width, std::string& selected,
                      std::span<const SearchEntry> entries);

}  // namespace quorvel::desktop
