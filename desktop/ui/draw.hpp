#pragma once
// The widget kit every page and dialog draws with, on top of the window
// toolkit: buttons in three colour sets, quiet text buttons, icon buttons,
// side-navigation entries, badges, fields, copy buttons, status dots, the
// spinner, notices, and the frame pieces (page header, empty state, modal
// dialog, product mark). Each is a function called in every frame with the
// current layout area; it takes its space, paints itself and reports what
// happened to it in this frame.

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/palette.hpp"

namespace quorvel::desktop {

class UiContext;

inline ImU32 u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec4 vec4(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

// The context of the frame being drawn, for widgets that ask for a later
// frame by themselves (copy marks, spinners). Set by the application.
void set_frame_context(UiContext* ui);
// The context of the frame being drawn; none outside a frame.
UiContext* frame_context();
void repaint_after(std::chrono::milliseconds delay);

// What the widgets drew in the current frame, for the tests that drive the
// window frame by frame: each labelled widget and text with its rectangle.
// Kept only while recording is on.
struct DrawnItem {
  std::string label;
  ImVec2 min, max;
  bool clickable = false;
};
void record_drawn_items(bool on);
const std::vector<DrawnItem>& drawn_items();
// Whether recording is on: a page of many items names them only then.
bool recording_drawn_items();
// A label as plain text, recorded like the widgets' texts; it wraps at the
// window's edge, or at `wrap_at` (a position in the window) when given.
void plain_label(std::string_view text, float wrap_at = 0.0f);
// Records the last item drawn under a label, for rows and buttons drawn by
// hand that draw their own text or none.
void record_item(std::string_view label, bool clickable);
// The same for a text whose glyphs the caller asked for itself, of the one
// font that draws it (want_glyphs_of).
void record_drawn_text(std::string_view label, bool clickable);
// Records a rectangle that is no item of its own (a painted text, a key cap).
void record_rect(std::string_view label, ImVec2 min, ImVec2 max);

// ---- icons --------------------------------------------------------------------------

enum class Icon : std::uint8_t {
  servers = 0, terminal, screen, file_folder, folder, page, people, shield, activity, settings,
  add, close, search, refresh, download, upload, up, split_right, broadcast, copy,
  trash, check, more, back, forward, chevron_down, chevron_up, eye, eye_off, open_outside,
  split_down, expand, shrink, keyboard, prompt, edit, warning, blocked, chevron_right, port,
  tag, browser, help,
};

// Line drawings on a 20 × 20 grid, centred in the rectangle.
void paint_icon(ImDrawList* draw, ImVec2 min, ImVec2 max, Icon icon, ImU32 colour);

// Whether the item being made falls inside a disabled stretch.
bool disabled_now();
// The accent ring around the item's rectangle while it has the keyboard
// focus; none after a click, when the toolkit hides keyboard focus.
void focus_ring(ImDrawList* draw, ImVec2 min, ImVec2 max);

// ---- buttons ------------------------------------------------------------------------

struct ButtonColours {
  Rgba fill, border, text;
};
inline constexpr ButtonColours accent_colours{colour::accent, colour::accent, colour::on_accent};
inline constexpr ButtonColours plain_colours{colour::hover, colour::border, colour::text};
inline constexpr ButtonColours danger_colours{{34, 18, 19, 36}, {121, 63, 67, 128}, colour::error};

// 32 points high, "semibold" 14; true in the frame it was clicked.
bool icon_button(std::optional<Icon> icon, std::string_view text, const ButtonColours& colours);
bool accent_button(std::optional<Icon> icon, std::string_view text);
bool plain_button(std::optional<Icon> icon, std::string_view text);
// The size `icon_button` takes for that icon and text, to place it beforehand.
ImVec2 icon_button_size(std::optional<Icon> icon, std::string_view text);
// Quiet: accent text at 13 points, a hover fill.
bool text_button(std::string_view text);
// The size `text_button` takes for that text, to place it beforehand.
ImVec2 text_button_size(std::string_view text);
// 28 × 28 with a 16-point icon and a tooltip.
bool icon_only_button(Icon icon, std::string_view tooltip);
// One entry of the side navigation.
bool nav_item(Icon icon, std::string_view label, std::optional<std::string_view> count, bool selected, bool compact);

// ---- small pieces -------------------------------------------------------------------

void badge(std::string_view text, Rgba colour);
// What `badge` takes of the layout for that text, to place it beforehand.
ImVec2 badge_size(std::string_view text);
void muted_label(std::string_view text);
void coloured_label(std::string_view text, Rgba colour);
void heading_label(std::string_view text);
void paint_status_dot(ImDrawList* draw, ImVec2 centre, Rgba colour);
void status_dot(Rgba colour);
void spinner(float size = 16);
// A bar `width` × 6 on the hover fill: the accent from the left edge to
// the fraction of it, or, while no fraction is known, a segment sweeping
// across (the bar then asks for every frame).
void progress_bar(std::optional<float> fraction, std::string_view label, float width);
// The loading state of a page: the spinner as tall as a button.
void page_spinner();
// A box across the area in the colour at 14 % with the text in the colour.
void notice_box(Rgba colour, std::string_view text);
// A failure's text (its message as a sentence and its detail) after 4
// points, in a red notice box; nothing at all without one.
void error_notice(std::optional<std::string_view> problem);
void vspace(float points);
// One choice of a wrapping row of choices, marked when selected; true in
// the frame it was clicked.
bool choice_chip(std::string_view label, bool selected);
// Over the item just drawn (disabled or not): the reason it does not work.
void refused_hover(std::optional<std::string_view> reason);
// A tooltip whose content `body` draws, as solid over a disabled control
// as over any other: the toolkit fades every window begun in a disabled
// scope, a tooltip too, with the controls.
void solid_tooltip(const std::function<void()>& body);
void solid_tooltip(std::string_view text);
// Over the item just drawn (disabled or not), while it is hovered: `text`
// in a solid tooltip that wraps at 26 times the font's size, recorded like the
// widgets' texts. For hover texts of a sentence or more, which a tooltip of
// one line would carry off the window.
void wrapped_hover(std::string_view text);
// The control drawn disabled while there is a reason, which its hover
// shows; true in the frame it was clicked.
bool guarded(const std::optional<std::string_view>& reason, const std::function<bool()>& control);

struct FieldResult {
  bool changed = false;
  bool submitted = false;  // Enter while it had the focus
};
// One-line field across the width; `focus` gives it the keyboard focus.
FieldResult text_field(const char* id, std::string& text, std::string_view hint, bool focus = false);
FieldResult labelled_text_field(std::string_view label, const char* id, std::string& text, std::string_view hint,
                                bool focus = false);

// Copies the text and remembers when, under the widget's id.
void copy_to_clipboard(ImGuiID id, const std::string& text);
// True in the frame the key (an ImGuiKey_ value) went down, without the
// repeats of a held key. This ImGui asks by the key's place in the key
// map: asked by the ImGuiKey_ value itself it reads another key.
bool key_pressed(int imgui_key);
// True while the last copy of that widget is under 1.8 seconds old.
bool copied_recently(ImGuiID id);
// 28 × 28; true in the frame in which it copied.
bool copy_button(const char* id, const std::string& text, std::string_view what);
// While it lives, the current window's labels wrap, and the items that take
// the region's width end, at `right` (a screen x): for a card drawn inside
// a wider window, whose texts would otherwise run to the window's edge.
class RightEdge {
 public:
  explicit RightEdge(float right);
  ~RightEdge();
  RightEdge(const RightEdge&) = delete;
  RightEdge& operator=(const RightEdge&) = delete;

 private:
  float work_, content_;
};

// A text shown exactly as it is kept (a report the person sends on): in
// `font` at the size it was built at, wrapped at the region's edge, every
// line starting on a whole pixel. A font drawn at another size than its own,
// or a line between two pixels, loses thin strokes on some lines: a hyphen,
// an underscore.
void verbatim_text(std::string_view text, ImFont* font);
// Its height when wrapped at `width`.
float verbatim_text_height(std::string_view text, ImFont* font, float width);
// A command on one line in monospace, in a dark frame as wide as the area,
// cut at the end when longer (shown whole on hover), with a copy button
// for `what`; true in the frame in which it copied.
bool code_box(const std::string& command, std::string_view what = "the command");
// A setting that is on or off: its title over its explanation, both
// wrapping, and a sliding switch at the right of the row, which takes the
// area's width; true in the frame it was clicked (the caller flips the
// value). Switched off (given so, or within BeginDisabled) it is half
// transparent and never clicks.
bool switch_row(std::string_view title, std::string_view description, bool on, bool disabled = false);
struct ComboLook {
  // In points; 0: across the area.
  float width = 0;
  // What the drop-down chooses, recorded before the entry shown
  // ("Person: Everyone"); empty: the entry alone.
  std::string_view caption{};
  // The settings cards' taller frame.
  bool roomy = false;
  // Shown greyed while the value is none of the choices (the value form).
  std::string_view hint{};
};
// A drop-down of `labels` showing the current one (or the hint, greyed),
// searchable from 11 entries on (searchable_combo.hpp); true in the frame
// an entry was chosen, which becomes current. Choosing the current entry
// again counts too: a caller that starts work on a choice compares first.
bool choice_combo(const char* id, std::string_view hint, std::span<const std::string> labels, std::size_t& current,
                  const ComboLook& look = {});
struct ComboChoice {
  std::uint64_t value;
  std::string_view label;
};
// The same over choices that each stand for a value, editing `value`.
bool choice_combo(const char* id, std::span<const ComboChoice> choices, std::uint64_t& value,
                  const ComboLook& look = {});
// A card 50 points high across the area (or `width` points wide): an icon,
// the title over its one-line explanation, each cut with an ellipsis when
// longer, and a check mark when selected. True in the frame it was clicked.
bool choice_card(Icon icon, std::string_view title, std::string_view text, bool selected, float width = 0);

// ---- frame pieces -------------------------------------------------------------------

// The page's title and subtitle, its actions at the right (or below when
// they leave less than 360 points for the title), and 14 points of space.
void page_header(std::string_view title, std::string_view subtitle, const std::function<void()>& actions = {});
// The width of the action row that the header drawn in the region (the id
// current where it was drawn) measured last; none before its first frame.
std::optional<float> page_header_actions_width(ImGuiID region);
// The Network page's tabs: labels 22 points apart, the current one in the
// text colour and underlined in the accent colour, the others muted and
// underlined in the border colour under the pointer. A click on another
// tab makes it current; true in that frame, as a button is.
bool network_tabs(std::span<const std::string_view> tabs, std::size_t& current);
// A disc with the page's icon, a heading, a muted explanation and the actions.
void empty_state(Icon icon, std::string_view title, std::string_view text, const std::function<void()>& actions = {});
// A dialog over a dimmed backdrop; false once it should close (the backdrop
// clicked, Escape while it is the topmost dialog, or `close` set by the body).
bool modal_dialog(std::string_view key, std::string_view title, float width,
                  const std::function<void(bool& close)>& body);
// To be called once per frame before any dialog is drawn.
void begin_dialogs_frame();

// The product mark: a rounded square in the accent colour with a prompt
// chevron and a dot.
void paint_logo(ImDrawList* draw, ImVec2 min, float size);
// The mark at 26 points and the product's name.
void brand_row();

}  // namespace quorvel::desktop
