/*
 * Draws a person's card in immediate mode: a header with avatar, name, role and actions, then a
 * body with a row for each computer and the machines the person can use. Clicks do not change the
 * network here: apart from copying text, they leave an invite, a confirmation or a flip in the
 * page state, or set show_access, for the caller to act on. The header's widths are worked out
 * before its pieces are drawn, so the measuring and the drawing code have to change together.
 */
#include "desktop/people/person_card.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>

#include "base/text.hpp"
#include "desktop/machines/machine_texts.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/copyable_text.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/rows.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view admin_only = "Only admins can change who is in the network.";
constexpr Rgba remove_red{242, 125, 133};

// An empty optional means nothing stands in the way. Callers add a reason of their own only when
// this one is empty, so someone who is not an admin reads about the role first.
std::optional<std::string_view> unless_admin(const CardContext& c) {
  return c.admin ? std::nullopt : std::optional<std::string_view>(admin_only);
}

// While this_device is unset, no device counts as the one in use.
bool is_this_device(const CardContext& c, const proto::Device& d) { return c.this_device && c.this_device->id == d.id; }

bool holds_this_device(const CardContext& c, const Computer& computer) {
  return std::any_of(computer.devices.begin(), computer.devices.end(),
                     [&](const proto::Device* d) { return is_this_device(c, *d); });
}

// The header's pieces sit on a line as tall as the name column; `height`
// in pixels.
constexpr float header_line = 38;

// Moves the cursor down by half the spare height: a 30-point piece on the 38-point line starts 4
// points lower. A piece taller than the line stays where it is, since the spare height is held at
// zero.
void centred_on_line(float height) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({at.x, at.y + std::max(0.f, points(header_line) - height) / 2});
}

// Takes its own copies of the name and devices, so the question stays whole when the list behind
// it is worked out again. Clearing the error keeps the text of an earlier failed attempt out of
// the new question.
void ask_removal(CardContext& c, std::string name, std::vector<proto::Device> devices) {
  c.page.confirm = person_confirm::RemoveDevices{std::move(name), std::move(devices)};
  c.page.confirm_error.reset();
}

void role_badge(const proto::User& person) {
  const bool admin = person.role == proto::Role::Admin;
  // The group turns the badge into one item, so the hover test after it covers the whole badge.
  ImGui::BeginGroup();
  badge(admin ? "Admin" : "Member", admin ? colour::accent : colour::muted);
  ImGui::EndGroup();
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", admin ? "Invites people, changes access rules and reads the activity log"
                                  : "Uses the machines the access rules allow; cannot change the network");
}

void person_menu(CardContext& c, const proto::User& person, bool is_me) {
  // An item without height that gives the pop-up, which sizes itself to its content, a width of at
  // least 210 points.
  ImGui::Dummy({points(210), 0});
  if (menu_button(Icon::add, "Invite another device", colour::text)) c.page.invite = invite_for(person);
  if (menu_button(Icon::copy, "Copy email address", colour::text))
    copy_to_clipboard(ImGui::GetID("menu-copy"), person.email);
  const bool admin = person.role == proto::Role::Admin;
  std::optional<std::string_view> role_reason = unless_admin(c);
  // Reached only by an admin, since the earlier reason is empty, so for one's own card the button
  // below would read "Make member".
  if (!role_reason && is_me) role_reason = "You cannot take your own admin role away. Ask another admin to do it.";
  if (guarded(role_reason,
              [&] { return menu_button(Icon::shield, admin ? "Make member" : "Make admin", colour::text); })) {
    // Stores the role wanted, not the present one: for a member, admin is false and to_admin
    // becomes true.
    c.page.confirm = person_confirm::Role{person, !admin};
    c.page.confirm_error.reset();
  }
  std::optional<std::string_view> remove_reason = unless_admin(c);
  if (!remove_reason && is_me) remove_reason = "You cannot remove yourself. Ask another admin to do it.";
  if (guarded(remove_reason, [&] { return menu_button(Icon::trash, "Remove person", remove_red); })) {
    c.page.confirm = person_confirm::RemovePerson{person};
    c.page.confirm_error.reset();
  }
}

// The name's own menu: what a person is known by, to copy.
void person_copy_entries(const proto::User& person) {
  if (menu_button(Icon::copy, "Copy email address", colour::text))
    copy_to_clipboard(ImGui::GetID("menu-copy"), person.email);
  // A name of nothing but blanks trims to empty, and the entry is then left out.
  const std::string name(trim(person.name));
  if (!name.empty() && menu_button(Icon::copy, "Copy name", colour::text))
    copy_to_clipboard(ImGui::GetID("menu-copy-name"), name);
}

// The "You" pill, painted beside the name.
void paint_you(ImDrawList* draw, float x, float mid) {
  ImFont* font = ui_fonts().semibold12 ? ui_fonts().semibold12 : ImGui::GetFont();
  const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, "You");
  // The pill is 16 points wider and 6 taller than its text, which the insets of 8 and 3 then
  // centre. It is painted straight onto the draw list and takes no room in the layout, so the
  // caller has to leave space for it.
  const ImVec2 min{x, mid - (ts.y + points(6)) / 2}, max{x + ts.x + points(16), mid + (ts.y + points(6)) / 2};
  draw->AddRectFilled(min, max, u32(colour::muted.at(0.14f)), std::round((max.y - min.y) / 2));
  draw->AddText(font, font->FontSize, {min.x + points(8), min.y + points(3)}, u32(colour::muted), "You");
  record_rect("You", min, max);
}

// The name column: a click copies the e-mail address, a right-click opens
// the person's menu.
void name_column(CardContext& c, const proto::User& person, bool is_me, float width) {
  const std::string name(trim(person.name));
  const std::string label = name.empty() ? person.email : name;
  const std::string accessible = name.empty() ? person.email : fmt::format("{}, {}", name, person.email);
  const bool clicked = ImGui::InvisibleButton("##name", {width, points(header_line)});
  // Read right after the button, because the id and rectangle calls answer for the last item
  // submitted. The texts are then painted over the button, which leaves the whole column as one
  // click target.
  const ImGuiID id = ImGui::GetItemID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float mid = (min.y + max.y) / 2;
  auto* draw = ImGui::GetWindowDrawList();
  focus_ring(draw, min, max);
  // With a name, the name and address sit 10 points above and below the middle; without one, the
  // address is the label and takes the middle alone.
  const float name_y = name.empty() ? mid : mid - points(10);
  const auto painted = paint_text_truncated(draw, label, ui_fonts().semibold14, colour::text, min.x, name_y,
                                            width - (is_me ? points(50) : 0));
  if (!name.empty())
    paint_text_truncated(draw, person.email, ui_fonts().text13, colour::muted, min.x, mid + points(10), width);
  if (is_me) paint_you(draw, painted.Max.x + points(8), name_y);
  record_item(accessible, true);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s\nClick to copy the email address; right-click for more.", accessible.c_str());
  if (clicked) copy_to_clipboard(id, person.email);
  // The pill after the name (and its "You"), kept within the column.
  copied_badge(id, std::min(painted.Max.x + (is_me ? points(50) : points(8)), max.x - points(64)), mid);
  // Still asks about the invisible button, so no other item may be submitted between the two, or
  // the right-click would be tested against that one.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("person-context");
  if (ImGui::BeginPopup("person-context")) {
    person_copy_entries(person);
    ImGui::EndPopup();
  }
}

// Counts computers, not their devices, although the text says "devices": a computer that holds
// three devices adds one.
std::string summary_of(const std::vector<Computer>& computers) {
  const auto online = static_cast<std::size_t>(std::count_if(computers.begin(), computers.end(), computer_online));
  return person_summary_text(computers.size(), online);
}

ImFont* font13() { return ui_fonts().text13 ? ui_fonts().text13 : ImGui::GetFont(); }

// The width on a single line, without wrapping. It uses the font that device_group_header paints
// with; measuring with another would put the button's width out of step with its text.
float text13_width(std::string_view text) {
  ImFont* font = font13();
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// The button in a person's header that shows or hides their devices:
// a dot (green while one is online), "3 devices, 2 online" and a chevron;
// true in the frame it was clicked, the caller flips `expanded`.
bool device_group_header(std::string_view name, std::size_t devices, std::size_t online, bool expanded) {
  const std::string text = person_summary_text(devices, online);
  ImFont* font = font13();
  // The 52 points are 24 before the text and 28 after it. The chevron is 14 wide and centred 15
  // from the right edge, which leaves 6 between text and chevron and 8 beyond it.
  const bool clicked = ImGui::InvisibleButton("##devices", {text13_width(text) + points(52), points(30)});
  const ImGuiID id = ImGui::GetItemID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float mid = (min.y + max.y) / 2;
  auto* draw = ImGui::GetWindowDrawList();
  // Focus counts only while the toolkit shows its keyboard highlight, so a mouse click does not
  // leave an outline behind.
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  if (ImGui::IsItemHovered() || focused || ImGui::IsPopupOpen(ImHashStr("popup", 0, id), 0)) {
    draw->AddRectFilled(min, max, u32(colour::hover), points(7));
    if (focused) draw->AddRect(min, max, u32(colour::accent), points(7), 0, 1);
  }
  draw->AddCircleFilled({min.x + points(14), mid}, points(3.5f), u32(online > 0 ? colour::success : colour::muted.at(0.7f)));
  draw->AddText(font, font->FontSize, {min.x + points(24), mid - font->FontSize / 2}, u32(colour::muted), text.c_str());
  const float cx = max.x - points(15);
  paint_icon(draw, {cx - points(7), mid - points(7)}, {cx + points(7), mid + points(7)},
             expanded ? Icon::chevron_down : Icon::chevron_up, u32(colour::muted));
  record_item(fmt::format("{}, {}, {}", name, text, expanded ? "hide" : "show"), true);
  return clicked;
}

// Up to five names and how many more, as one label cut at `width`.
void short_name_list(const std::vector<std::string>& names, float width) {
  const std::string text = truncated_text(names_with_more(names, 5), ui_fonts().body, ImGui::GetFontSize(), width);
  ImGui::AlignTextToFramePadding();
  plain_label(text);
}

// 10 points of space, then the text in the muted colour.
void muted_note(std::string_view text) {
  // SameLine adds the item spacing after the dummy, so the dummy is only the difference: with a
  // spacing of 8 it is 2 wide. A spacing above 10 is kept as it is, because the width cannot go
  // below zero.
  ImGui::Dummy({std::max(0.f, points(10) - ImGui::GetStyle().ItemSpacing.x), 0});
  ImGui::SameLine();
  muted_label(text);
}

// What person_actions takes of the row, worked out before it is drawn so
// that it ends at the row's right edge in the frame it first shows.
float person_actions_width(const std::vector<Computer>& computers) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The menu button's 28 points, the spacing, then the width device_group_header gives its button,
  // with the same 52. The spacing is read from the current style, so this has to run after
  // person_header has pushed its own.
  if (!computers.empty()) return points(28) + spacing + text13_width(summary_of(computers)) + points(52);
  return points(28) + spacing + text_button_size("New invite").x + spacing + ImGui::CalcTextSize("No device yet").x;
}

// The right end of the header: the menu, and the button that opens the
// card (or, without a computer, a new invite).
void person_actions(CardContext& c, const proto::User& person, bool is_me, const std::vector<Computer>& computers,
                    bool open) {
  // Kept because centring moves the cursor down. The 28-point button starts 5 points below the
  // top, and SameLine returns to that height; without going back to the top, the next 30-point
  // piece would start at 9 instead of 4.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  centred_on_line(points(28));
  if (icon_only_button(Icon::more, "Invite, role and removal")) ImGui::OpenPopup("person-menu");
  // Under the button, its right edge on the button's: the button sits at
  // the right of the page, and a menu that went on to the right of it
  // would run off the window.
  ImGui::SetNextWindowPos(ImGui::GetItemRectMax(), ImGuiCond_Always, {1, 0});
  if (ImGui::BeginPopup("person-menu")) {
    person_menu(c, person, is_me);
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, top.y});
  if (computers.empty()) {
    centred_on_line(ImGui::GetFrameHeight());
    if (guarded(unless_admin(c), [] { return text_button("New invite"); })) c.page.invite = invite_for(person);
    ImGui::SameLine();
    // On one line: the header's end is where it is measured.
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
    ImGui::TextUnformatted("No device yet");
    ImGui::PopStyleColor();
    record_item("No device yet", false);
    return;
  }
  // The same count as in summary_of, which person_actions_width measured; if the two differed, the
  // button would no longer fit the width set aside for it.
  const auto online = static_cast<std::size_t>(std::count_if(computers.begin(), computers.end(), computer_online));
  centred_on_line(points(30));
  // The button opens and closes the card: its flip is added or taken back.
  if (device_group_header(display_name(person), computers.size(), online, open) && !c.page.flipped.erase(person.email))
    c.page.flipped.insert(person.email);
}

// The pop-up sizes itself to what it holds: its pieces take the card's
// width, never the width available, which grows with them.
void divider_line(float width) {
  // The rectangle is only painted and does not move the cursor; the dummy of the same size takes
  // the room, so that what follows starts below the line.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(at, {at.x + width, at.y + points(1)}, u32(colour::border));
  ImGui::Dummy({width, points(1)});
}

void device_card_body(const Computer& computer, const proto::Device& shown, bool this_one, std::uint64_t now_ms) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(3)});
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(computer.name);
  ImGui::PopFont();
  // Role and tags belong to a single device, so they are left out when the computer holds several.
  // The system and version lines are those of the device passed in, which is the computer's first.
  if (computer.devices.size() == 1) muted_label(device_role_text(shown, now_ms));
  muted_label(fmt::format("{} {}", os_label(shown.info.os), shown.info.arch));
  muted_label(fmt::format("Quorvel {}", shown.info.version));
  if (computer.devices.size() == 1 && !shown.tags.empty())
    muted_label(fmt::format("Tags: {}", fmt::join(shown.tags, ", ")));
  if (this_one) coloured_label("This is the device you are using.", colour::accent);
  ImGui::PopStyleVar();
}

// One device of a computer of several: what it is, and its removal alone.
void device_row(CardContext& c, const proto::Device& device, bool this_one, float row_width) {
  // The text wrap takes a position within the window, while same_line_at is given a screen
  // position, so both are kept before the text moves the cursor.
  const float x = ImGui::GetCursorPosX(), screen_x = ImGui::GetCursorScreenPos().x;
  // Of the 34 points left free, 6 are the gap before the removal button and 28 are for the button.
  const float width = row_width - points(34);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(x + width);
  plain_label(app_kind_label(device) == "App" ? device.name
                                              : fmt::format("{} ({})", app_kind_label(device), device.name));
  muted_label(this_one ? "You are using this one" : device_presence_text(device, c.now_ms));
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  same_line_at(screen_x + width + points(6));
  std::optional<std::string_view> reason = unless_admin(c);
  if (!reason && this_one) reason = "You are using this one";
  // The removal buttons look alike in each row, and the device's name on the id stack tells them
  // apart.
  ImGui::PushID(device.name.c_str());
  if (guarded(reason, [] { return icon_only_button(Icon::trash, "Remove only this part"); })) {
    ask_removal(c, device.name, {device});
    ImGui::CloseCurrentPopup();
  }
  ImGui::PopID();
}

void computer_popup(CardContext& c, const Computer& computer) {
  const bool mine = holds_this_device(c, computer);
  // The list of devices must not be empty, as front() has no meaning on an empty one; computer_row
  // relies on the same.
  const proto::Device& first = *computer.devices.front();
  const float width = points(computer.devices.size() == 1 ? 250 : 300);
  ImGui::Dummy({width, 0});
  ImGui::PushItemWidth(width);
  const float x = ImGui::GetCursorPosX();
  ImGui::PushTextWrapPos(x + width);
  // Insets a part by 10 points at the sides and 6 above and below. The spacing the toolkit adds
  // between items is taken off the two dummies' heights, and the width of the lower one keeps the
  // group at full width when the text is short.
  const auto framed = [&](auto body) {
    ImGui::SetCursorPosX(x + points(10));
    ImGui::BeginGroup();
    ImGui::Dummy({0, points(6) - ImGui::GetStyle().ItemSpacing.y});
    ImGui::PushTextWrapPos(x + width - points(10));
    body();
    ImGui::PopTextWrapPos();
    ImGui::Dummy({width - points(20), points(6) - ImGui::GetStyle().ItemSpacing.y});
    ImGui::EndGroup();
  };
  framed([&] { device_card_body(computer, first, is_this_device(c, first), c.now_ms); });
  if (computer.devices.size() > 1) {
    divider_line(width);
    framed([&] {
      for (const auto* d : computer.devices) device_row(c, *d, is_this_device(c, *d), width - points(20));
    });
  }
  divider_line(width);
  std::optional<std::string_view> reason = unless_admin(c);
  // Blocks the removal of the whole computer as soon as one of its devices is the one in use; the
  // others can still be removed singly through device_row.
  if (!reason && mine) reason = "You cannot remove the device you are using. Use another admin device.";
  const std::string button = computer.devices.size() == 1 ? "Remove device" : "Remove all of it";
  if (guarded(reason, [&] { return icon_button(Icon::trash, button, danger_colours); })) {
    // The computer only points to its devices, and the question can outlast the list they are in,
    // so the devices themselves are copied.
    std::vector<proto::Device> all;
    for (const auto* d : computer.devices) all.push_back(*d);
    ask_removal(c, computer.name, std::move(all));
    ImGui::CloseCurrentPopup();
  }
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
}

}  // namespace

// The online part is dropped at zero, so one computer that is offline gives "1 device".
std::string person_summary_text(std::size_t computers, std::size_t online) {
  std::string text = computers == 1 ? std::string("1 device") : fmt::format("{} devices", computers);
  if (online > 0) text += fmt::format(", {} online", online);
  return text;
}

std::string machines_caption(std::size_t count, std::size_t machines) {
  if (count == 0) return "Can use no machine";
  // "All" is kept for two machines or more: 3 of 3 gives "Can use all 3 machines", while 1 of 1
  // gives "Can use 1 machine".
  if (count == machines && machines >= 2) return fmt::format("Can use all {} machines", machines);
  return fmt::format("Can use {}", count == 1 ? std::string("1 machine") : fmt::format("{} machines", count));
}

InviteDialog invite_for(const proto::User& person) {
  InviteDialog dialog;
  // Having this set is what marks the invite as one for a person already here; the address and
  // name fields stay empty.
  dialog.for_person = person;
  dialog.lifetime_secs = default_invite_secs;
  return dialog;
}

// A flip reverses the default instead of storing open or closed. Among 3 people a card starts open
// and a flip closes it; among 10 it starts closed and a flip opens it. A search makes open the
// default, so the same flip then closes the card.
bool card_open(std::size_t people, bool searching, bool flipped) { return (people < 4 || searching) != flipped; }

// The ids used in the header are the same for each person, so the caller has to give each card an
// id scope of its own; otherwise the buttons and pop-ups of two cards would collide.
void person_header(CardContext& c, const proto::User& person, const std::vector<Computer>& computers, bool open) {
  const bool is_me = c.this_device && c.this_device->user == person.email;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(6)});
  const std::string name(trim(person.name));
  // At a scale of 1, a row of 600 gives 270 and a row of 1000 gives 420, as its 450 is over the
  // limit. The piece and name_column both take this value, so the text is cut where the piece
  // ends.
  const float name_width = std::clamp(0.45f * ImGui::GetContentRegionAvail().x, points(170), points(420));
  // The pieces capture local variables by reference, so they can be used only while this call
  // runs.
  const RowPiece pieces[] = {
      {points(36), [&] {
         centred_on_line(points(36));
         avatar(36, name.empty() ? person.email : name, person.email);
       }},
      // 4 points beside the row's spacing of 8.
      {name_width, [&] { name_column(c, person, is_me, name_width); }, points(4)},
      {points(76), [&] {
         // The role box, 76 × 30 on the line's middle, the pill centred in it.
         centred_on_line(points(30));
         const ImVec2 box = ImGui::GetCursorScreenPos();
         // The badge's height worked out from its font: at a size of 12 it is 18, so it starts 6
         // points down in the box of 30.
         const float pill =
             (ui_fonts().semibold12 ? ui_fonts().semibold12->FontSize : ImGui::GetFontSize()) + points(6);
         ImGui::SetCursorScreenPos({box.x, box.y + (points(30) - pill) / 2});
         role_badge(person);
         // Back to the corner, so that the dummy claims the full box and the piece is the same
         // size whichever role it shows.
         ImGui::SetCursorScreenPos(box);
         ImGui::Dummy({points(76), points(30)});
       }},
      {person_actions_width(computers), [&] { person_actions(c, person, is_me, computers, open); }, 0, true},
  };
  wrapping_row(pieces);
  ImGui::PopStyleVar();
}

void computer_row(CardContext& c, const Computer& computer) {
  const auto status = computer_status(computer, c.now_ms);
  const std::string subtitle = computer_subtitle(computer);
  const float width = ImGui::GetContentRegionAvail().x;
  // Two computers can share a name, so the first device's name goes into the id as well.
  ImGui::PushID(computer.name.c_str());
  ImGui::PushID(computer.devices.front()->name.c_str());
  const bool clicked = ImGui::InvisibleButton("##computer", {width, points(34)});
  // Made while both names are on the id stack, which gives each row a pop-up of its own.
  const ImGuiID popup = ImGui::GetID("popup");
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const bool popup_open = ImGui::IsPopupOpen(popup, 0);
  auto* draw = ImGui::GetWindowDrawList();
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  if (ImGui::IsItemHovered() || popup_open || focused) {
    draw->AddRectFilled(min, max, u32(colour::hover), points(7));
    if (focused) draw->AddRect(min, max, u32(colour::accent), points(7), 0, 1);
  }
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const float mid = (min.y + max.y) / 2;
  const Rgba dot = status.online ? colour::success : colour::muted.at(0.7f);
  // The icon takes the place of the dot, so for these the online colour is not shown.
  if (status.command_line)
    paint_icon(draw, {min.x + points(7), mid - points(7)}, {min.x + points(21), mid + points(7)}, Icon::terminal,
               u32(colour::muted));
  else
    draw->AddCircleFilled({min.x + points(14), mid}, points(3.5f), u32(dot));
  ImFont* small = ui_fonts().text13 ? ui_fonts().text13 : ImGui::GetFont();
  const float status_w = small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, status.text.c_str()).x;
  // Leaves out 28 for the icon at the left, the status, its margin of 10 and a gap of 20 before
  // it. At a scale of 1, a width of 800 and a status of 62 leave 680: 40 percent would be 272, so
  // the name gets its limit of 260 and the subtitle the other 420.
  const float rest = width - points(28) - points(30) - status_w;
  const float name_w = std::min(0.4f * rest, points(260));
  paint_text_truncated(draw, computer.name, ui_fonts().body, colour::text, min.x + points(28), mid,
                       name_w - points(12));
  paint_text_truncated(draw, subtitle, small, colour::muted, min.x + points(28) + name_w, mid, rest - name_w);
  if (!status.text.empty())
    paint_text_truncated(draw, status.text, small, colour::muted, max.x - points(10) - status_w, mid, status_w + 1);
  record_item(computer.name, true);
  // A click on the row closes its open pop-up: the toolkit closes a pop-up
  // as the button goes down outside it, so the row remembers whether its
  // pop-up was open in the frame before the press.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The key popup + 1 holds whether the pop-up was open at the end of the previous frame, and
  // popup + 2 holds that answer as it was when the press began. A press on an open row stores
  // true, so the click on release does not open it again; on a closed row it stores false and the
  // click opens it.
  if (ImGui::IsItemActivated()) storage->SetBool(popup + 2, storage->GetBool(popup + 1, false));
  if (clicked && !storage->GetBool(popup + 2, false)) ImGui::OpenPopup(popup);
  if (clicked) storage->SetBool(popup + 2, false);
  // Below its row, also while the page scrolls: the toolkit would place
  // a pop-up that sizes itself elsewhere once it has its size.
  ImGui::SetNextWindowPos({min.x, max.y}, ImGuiCond_Always);
  // Begun by the number that OpenPopup was given; a name would be hashed again into a different
  // id.
  if (ImGui::BeginPopupEx(
          popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings)) {
    computer_popup(c, computer);
    ImGui::EndPopup();
  }
  // Has to come after the press was handled above, which needs the previous frame's value, and
  // after the pop-up was drawn, so that a close from inside it is seen.
  storage->SetBool(popup + 1, ImGui::IsPopupOpen(popup, 0));
  ImGui::PopID();
  ImGui::PopID();
}

void person_card_body(CardContext& c, const proto::User& person, const std::vector<Computer>& computers) {
  if (!computers.empty()) {
    muted_note("Uses Quorvel on");
    for (std::size_t i = 0; i < computers.size(); ++i) {
      // The index keeps the rows apart even where computer and first device have the same names.
      ImGui::PushID(static_cast<int>(i));
      computer_row(c, computers[i]);
      ImGui::PopID();
    }
  }
  // Covers both a missing pointer and rules that are not loaded yet; the card then ends after the
  // computers.
  if (!c.reach || !*c.reach) return;
  const auto found = (*c.reach)->find(person.email);
  // Someone absent from the map gets no caption, whereas someone listed with no machines gets "Can
  // use no machine".
  if (found == (*c.reach)->end()) return;
  const auto& names = found->second;
  // The caption, then the machines' names and the way to the rules.
  ImGui::AlignTextToFramePadding();
  muted_note(machines_caption(names.size(), c.machines));
  ImGui::SameLine(0, points(10));
  if (!names.empty()) {
    // Keeps 150 points free for the button that follows, so 500 available leave 350 for the names.
    // In a narrow window the names still get 40.
    short_name_list(names, std::max(ImGui::GetContentRegionAvail().x - points(150), points(40)));
    ImGui::SameLine();
  }
  if (text_button("Show in Access")) c.show_access = true;
}

}  // namespace quorvel::desktop
