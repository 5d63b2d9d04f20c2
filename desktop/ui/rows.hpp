#pragma once
// Rows of the widget kit that several pages share: a chip (with a status
// dot or an avatar), a row of a title over a muted subtitle with a person's
// or a machine's picture in front, a row of equal choice cards 460 points
// wide, and the two columns of a person's row in a list grouped by person.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/ui/draw.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

struct AvatarLook {
  std::string_view label, key;
};

enum class ChipKind : std::uint8_t { offline = 0, online = 1, plain = 2 };
// 24 points high, the text (wrapped at 260) with a dot (offline, online)
// or the avatar (plain, when given) before it; true in the frame it was
// clicked, its hover is the caller's (ImGui::IsItemHovered).
bool tab_chip(std::string_view text, ChipKind kind, const std::optional<AvatarLook>& avatar = std::nullopt);

// (available width − 12) × 36: the title, and the subtitle (its whole text
// as the tooltip) under it; true in the frame it was clicked.
bool two_line_row(std::string_view title, std::string_view subtitle);

struct RowPerson {
  std::string_view name;
  std::string_view detail;
  bool is_me = false;  // the person using this computer: "You · {detail}"
  std::optional<AvatarLook> avatar;
};
bool person_row(const RowPerson& person);
// The status dot, the name, the tags as its subtitle.
bool machine_row(const proto::Device& machine);

struct ChoiceOption {
  std::string_view title, subtitle;
  Icon icon;
  std::uint8_t value;
};
// Equal cards that together are `width` points wide; a click sets `value`.
void choice_card_row(std::span<const ChoiceOption> options, std::uint8_t& value, float width = 460);

// One piece of a wrapping row: its width is known before it is drawn.
struct RowPiece {
  float width = 0;
  std::function<void()> draw;
  // Space before the piece beside the items' spacing, when on one line.
  float gap = 0;
  // At the right edge of its line, when it fits there.
  bool at_end = false;
};
// The pieces left to right; a piece that does not fit in what is left of
// the line begins the next one, at the row's left edge.
void wrapping_row(std::span<const RowPiece> pieces);

// One line of a list grouped by person or by machine: a label block on the
// left, `person_column_width` of the row wide and 36 points high, whose
// content (`label`, given that width and kept within it) is centred on the
// block's line however tall the cells make the row; the cells to its right
// in the width that is left.
void effective_row(const std::function<void(float label_width)>& label, const std::function<void()>& cells);
// A person's or a machine's row of that list: its cell as the label; as the
// cells the groups one under another 6 points apart, each given its place
// and the count of all items of the groups.
void person_row_columns(const std::function<void()>& left, std::span<const std::size_t> group_sizes,
                        const std::function<void(std::size_t group, std::size_t total)>& group);
// The label block's width in a row `row_width` wide.
float person_column_width(float row_width);

}  // namespace quorvel::desktop
