#pragma once
// Box drawing, block elements, Braille and the DEC set's scan lines are
// drawn as shapes computed from the cell, not taken from a font: snapped to whole physical pixels, their
// lines meet across neighbouring cells at every size and zoom, and a font
// without these characters still shows them.

#include <imgui.h>

namespace quorvel::desktop {

// Whether the character is one of those drawn as shapes.
bool is_builtin_glyph(char32_t c);

// Draws the character in the rectangle (one cell, or two for a wide one);
// false, drawing nothing, for a character outside those ranges.
bool draw_builtin_glyph(ImDrawList* draw, ImVec2 min, ImVec2 max, char32_t c, ImU32 colour, float ppp);

}  // namespace quorvel::desktop
