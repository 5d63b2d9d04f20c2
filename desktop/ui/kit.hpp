#pragma once
// More of the widget kit (beside draw.hpp): the main button of a page's
// header with its drop-down chevron, the entries of drop-down and context
// menus, a square icon, text painted on one row with an ellipsis, the
// round avatar with a person's initials, a row of a facts table with a copy
// button, and a row of keyboard-shortcut help drawn as key caps.

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {

// Points at the current text zoom.
float points(float v);

// The next item on the line of the last one, from the screen's x (the
// toolkit's own offset counts from the enclosing group).
void same_line_at(float screen_x);

// (text width + 66) × 32: the icon, the text cut with "…" at
// `max_text_width`, and a chevron; true in the frame it was clicked.
bool primary_button(Icon icon, std::string_view text, float max_text_width);
// The width `primary_button` takes for that text, to place it beforehand.
float primary_button_width(std::string_view text, float max_text_width);

// One entry of a drop-down or context menu, across the menu; a click also
// closes the menu that holds it. True in the frame it was clicked.
bool menu_button(Icon icon, std::string_view text, Rgba colour);

// The icon over a size × size square; true while hovered.
bool icon_square(Icon icon, Rgba colour, float size);

// The text on one row, cut with "…" when wider than `max_width`, its left
// edge at x and its middle at y; the painted rectangle.
ImRect paint_text_truncated(ImDrawList* draw, std::string_view text, ImFont* font, Rgba colour, float x, float y,
                            float max_width);
// The text as paint_text_truncated paints it.
std::string truncated_text(std::string_view text, ImFont* font, float size, float max_width);

// Up to two letters: of the first and last word before an at sign; "?".
std::string avatar_initials(std::string_view label);
// The same key gives the same colour, whatever the label.
Rgba avatar_colour(std::string_view key);
void paint_avatar(ImDrawList* draw, ImVec2 min, ImVec2 max, std::string_view label, std::string_view key);
// A size × size avatar; true while hovered.
bool avatar(float size, std::string_view label, std::string_view key);

// A label cell, the value (monospace when asked) and a copy button; true
// in the frame the value was copied.
bool copy_row(std::string_view label, const std::string& value, bool monospace);
// The same row without the copy button, for a value not worth copying.
void value_row(std::string_view label, const std::string& value);
// What the copy button's tip calls the label: "Device ID" becomes "device
// ID"; "IPv4" and "Quorvel version" stay.
std::string copy_row_name(std::string_view label);

// 340 × 26: the action at the left, the keys as caps at the right. Keys
// are separated by single spaces; a lone "/" reads "or".
void shortcut_row(std::string_view keys, std::string_view action);

// This app's log files as the logs viewer lists them: ("app", the log) and
// ("app (older)", the file its rotation keeps: app.log gives app.old.log).
std::vector<std::pair<std::string, std::filesystem::path>> app_log_files(const std::filesystem::path& log);

}  // namespace quorvel::desktop
