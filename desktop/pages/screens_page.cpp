// The Screens page: the machines whose screen can be opened, or the one
// open screen with its toolbar. The picture is drawn from a texture that
// only the changed part of each received picture is written into; while the
// session shows and the viewer is not only watching, the pointer and the
// keyboard go to the machine, and the toolkit's keyboard navigation is off
// for the next frame (the window turns it on again every frame) so that
// Tab, the arrows and Escape reach the machine too.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstring>
#include <optional>
#include <string>

#include <SDL_keycode.h>
#include <fmt/format.h>

#include "base/overload.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/screens/screen_viewer.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/pick_row.hpp"

namespace quorvel::desktop {

namespace {

namespace in = proto::screen_input;
namespace va = viewer_action;
using Steady = std::chrono::steady_clock;

// In points, like the other sizes here, so it goes through points() before use. In the window it
// is cut from the top of the picture area; in full screen the toolbar lies over the picture and
// takes no room from it.
constexpr float toolbar_height = 44;
constexpr float floating_toolbar_width = 660;

// Needs viewer.picture to be set, since it reads the size from it; callers test that first. `min`
// and `size` are the picture area, not the whole page.
PictureRect lay_out(const ScreenViewer& viewer, ImVec2 min, ImVec2 size, float ppp) {
  return lay_out_picture(viewer.picture->width, viewer.picture->height, viewer.one_to_one, viewer.pan,
                         {min.x, min.y, size.x, size.y}, ppp);
}

// Turns the pointer's place in the area into a pan of 0 to 1 on each axis. With an area from x =
// 100 that is 800 wide, x = 300 gives 0.25. The clamp holds the edge when the pointer is outside:
// x = 50 gives 0.
void follow_pointer(ScreenViewer& viewer, ImVec2 pointer, ImVec2 min, ImVec2 size) {
  viewer.pan[0] = std::clamp((pointer.x - min.x) / size.x, 0.0f, 1.0f);
  viewer.pan[1] = std::clamp((pointer.y - min.y) / size.y, 0.0f, 1.0f);
}

// The part of the remote picture painted since the last frame, into the
// texture (made anew when the size changed).
void take_picture(ScreenViewer& viewer, AppState& state, UiContext& ui) {
  // The session's view is shared under its mutex, so only the copying is done with the lock held;
  // the clipboard, the toast and the texture come after it.
  auto& view = viewer.session->view;
  std::vector<std::uint8_t> rows;
  std::array<std::uint32_t, 4> r{};
  std::uint32_t w = 0, h = 0;
  std::optional<std::string> copied;
  {
    std::lock_guard lock(view.mutex);
    copied = std::move(view.copied);
    // Moving out of an optional leaves it engaged, so without this reset the next frame would
    // write the clipboard again with whatever the move left behind.
    view.copied.reset();
    if (view.changed) {
      // Left, top, right, bottom, with right and bottom exclusive, at 4 bytes a pixel. {10, 20,
      // 14, 23} gives rows of 16 bytes, three of them, the first read from byte (20 * w + 10) * 4.
      r = *view.changed;
      view.changed.reset();
      w = view.width;
      h = view.height;
      const std::size_t row = std::size_t{r[2] - r[0]} * 4;
      rows.resize(row * (r[3] - r[1]));
      for (std::uint32_t y = r[1]; y < r[3]; ++y)
        std::memcpy(rows.data() + (y - r[1]) * row, view.rgba.data() + (std::size_t{y} * w + r[0]) * 4, row);
    }
  }
  // Comes before the test for new rows, as copied text may arrive in a frame that brings no change
  // of the picture.
  if (copied) ui.copy_text(std::move(*copied));
  if (rows.empty()) return;
  if (w > ui.max_texture_side() || h > ui.max_texture_side()) {
    error_toast(state, "This screen is larger than the graphics of this computer can show.");
    return;
  }
  if (!viewer.picture || viewer.picture->width != w || viewer.picture->height != h) {
    // The old texture is let go before the new one is made. If none can be made, viewer.picture
    // stays empty, and the page tests for that before it draws.
    viewer.picture.reset();
    viewer.picture = ui.make_texture(w, h);
    if (!viewer.picture) return;
    // A change that already covers the whole picture is written straight into the new texture
    // below; a smaller one would leave the rest of it unfilled.
    if (r != std::array<std::uint32_t, 4>{0, 0, w, h}) {
      // A new texture needs the whole picture, not only what changed.
      std::lock_guard lock(view.mutex);
      // The lock was released in between, so the size is read again from the view instead of using
      // `w` and `h`, which may be out of date by now.
      view.changed = std::array<std::uint32_t, 4>{0, 0, view.width, view.height};
      // The whole picture is only marked here and copied by the next call, so a next frame has to
      // be asked for even if nothing else happens.
      ui.request_repaint();
      return;
    }
  }
  // The rows were copied without gaps, so the row length given last is the width of the changed
  // part, not that of the whole picture.
  viewer.picture->write(r[0], r[1], r[2] - r[0], r[3] - r[1], rows.data(), r[2] - r[0]);
}

// With no shape known yet, or one without a case here, the plain arrow is used. Hidden gives no
// cursor at all, so that the local pointer vanishes over the picture when the remote one does.
ImGuiMouseCursor local_cursor(std::optional<proto::CursorShape> shape) {
  if (!shape) return ImGuiMouseCursor_Arrow;
  switch (*shape) {
    case proto::CursorShape::Text:
      return ImGuiMouseCursor_TextInput;
    case proto::CursorShape::Hand:
      return ImGuiMouseCursor_Hand;
    case proto::CursorShape::EwResize:
      return ImGuiMouseCursor_ResizeEW;
    case proto::CursorShape::NsResize:
      return ImGuiMouseCursor_ResizeNS;
    case proto::CursorShape::NwseResize:
      return ImGuiMouseCursor_ResizeNWSE;
    case proto::CursorShape::NeswResize:
      return ImGuiMouseCursor_ResizeNESW;
    case proto::CursorShape::Move:
      return ImGuiMouseCursor_ResizeAll;
    case proto::CursorShape::Hidden:
      return ImGuiMouseCursor_None;
    default:
      return ImGuiMouseCursor_Arrow;
  }
}

// Ctrl+V and Shift+Insert paste this computer's clipboard (or the remote's
// own copy, see hand_over.hpp).
bool paste_shortcut(const InputEvent& e) {
  // Only the press counts; the release goes on as an ordinary key event. Ctrl+Alt+V is left out
  // and reaches the machine as typed.
  return e.kind == InputEvent::Kind::key && e.pressed &&
         ((e.ctrl && !e.alt && e.key == 'v') || (e.shift && e.key == SDLK_INSERT));
}

// Called only with a picture, while the session shows and the viewer is not just watching. The
// frame's events are turned into inputs in the order they came, and all of them are queued at the
// end.
void hand_over_frame(ScreenViewer& viewer, UiContext& ui, ImVec2 min, ImVec2 size, bool over) {
  const bool mac = viewer.os == "macos";
  const bool keyboard = viewer.keyboard;
  ScreenInputs items;
  for (const InputEvent& event : ui.frame_events()) {
    if (event.kind == InputEvent::Kind::pointer && viewer.one_to_one)
      follow_pointer(viewer, {event.x, event.y}, min, size);
    // Laid out anew for each event: at 100% a pointer event moves the pan, and a click later in
    // the same frame must be placed on the picture as it lies after that move.
    const PictureRect picture = lay_out(viewer, min, size, ui.pixels_per_point());
    if (keyboard && paste_shortcut(event)) {
      // The frame's events are const, so a copy is changed into the paste and given the
      // clipboard's text. It replaces the key press, which is not handed over as well. With the
      // keyboard off, the shortcut takes the ordinary path below.
      InputEvent paste = event;
      paste.kind = InputEvent::Kind::paste;
      paste.text = ui.clipboard_text();
      hand_over_event(viewer.hands, paste, mac, picture, over, keyboard, items);
      continue;
    }
    hand_over_event(viewer.hands, event, mac, picture, over, keyboard, items);
  }
  const auto& io = ImGui::GetIO();
  // Runs after the loop with the modifiers as ImGui sees them now, so whatever it adds to the
  // items is queued behind this frame's own events.
  release_lifted_modifiers(viewer.hands, {io.KeyShift, io.KeyCtrl, io.KeyAlt, io.KeySuper}, mac, items);
  for (auto& item : items) queue_screen_input(viewer, std::move(item));
}

void remote_pointer(ImDrawList* draw, const PictureRect& r, std::pair<std::uint16_t, std::uint16_t> at,
                    proto::CursorShape shape) {
  // The position is a fraction of the picture in steps of 1/65535. For a picture from x = 100 that
  // is 1000 wide, 0 lands on 100, 65535 on 1100 and 32768 on about 600.
  const ImVec2 p{r.x + at.first / 65535.f * r.width, r.y + at.second / 65535.f * r.height};
  if (shape == proto::CursorShape::Text) {
    ImGui::PushFont(ui_fonts().mono);
    const ImVec2 ts = ImGui::CalcTextSize("I");
    draw->AddText(ui_fonts().mono, points(18), {p.x - ts.x / 2, p.y - points(9)}, IM_COL32_WHITE, "I");
    ImGui::PopFont();
    return;
  }
  // The first corner is the tip and lies exactly on the position. The black fill with a white
  // outline shows on light and dark pictures alike.
  const ImVec2 arrow[] = {p,
                          {p.x, p.y + points(16)},
                          {p.x + points(4.4f), p.y + points(12.2f)},
                          {p.x + points(11.4f), p.y + points(11.4f)}};
  draw->AddConvexPolyFilled(arrow, 4, IM_COL32_BLACK);
  draw->AddPolyline(arrow, 4, IM_COL32_WHITE, ImDrawFlags_Closed, points(1.2f));
}

// Connecting and reconnecting share the warning colour through the default case.
Rgba status_colour(ScreenStatus s) {
  switch (s) {
    case ScreenStatus::showing:
      return colour::success;
    case ScreenStatus::failed:
      return colour::error;
    default:
      return colour::warning;
  }
}

// Shown for each status but showing. The buttons only add to `actions`, which the page carries out
// once it has finished drawing; until then the viewer and its session must stay as they are.
void state_card(const ScreenViewer& viewer, const ScreenSession::State& s, ImVec2 min, ImVec2 size,
                std::vector<ViewerAction>& actions) {
  auto* draw = ImGui::GetWindowDrawList();
  // A picture from before the connection was lost stays visible under a dark layer of about 75%
  // (191 of 255).
  if (viewer.picture) draw->AddRectFilled(min, {min.x + size.x, min.y + size.y}, IM_COL32(10, 11, 15, 191));
  const bool busy = s.status != ScreenStatus::failed;
  std::string title, detail;
  if (s.status == ScreenStatus::connecting) {
    title = fmt::format("Connecting to {}\u2026", viewer.name);
  } else if (s.status == ScreenStatus::reconnecting) {
    title = fmt::format("Connection to {} lost", viewer.name);
    detail = "Reconnecting. What you do now is not sent.";
  } else {
    title = fmt::format("Could not show the screen of {}", viewer.name);
    detail = as_sentence(friendly_machine_error(s.failure, viewer.name));
  }
  // At most 460 points wide, with 10 points free on each side in a narrow area: 300 points of room
  // give a card of 280. The card's middle sits 20 points above the area's middle.
  const float w = std::min(size.x - points(20), points(460)), h = points(200);
  const ImVec2 at{min.x + (size.x - w) / 2, min.y + size.y / 2 - points(20) - h / 2};
  ImGui::SetCursorScreenPos(at);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::card));
  ImGui::PushStyleColor(ImGuiCol_Border, vec4(colour::border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, points(10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(16), points(16)});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(10)});
  ImGui::BeginChild("state", {w, h}, true, ImGuiWindowFlags_NoScrollbar);
  // The wrap width is the card's width less 34 points: the padding of 16 on both sides and 2 to
  // spare.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w - points(34));
  if (busy) {
    spinner(22);
  } else {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    paint_icon(ImGui::GetWindowDrawList(), p, {p.x + points(24), p.y + points(24)}, Icon::blocked, u32(colour::error));
    // Painting into the draw list takes no room in the layout; the dummy does, so that the title
    // starts below the icon.
    ImGui::Dummy({points(24), points(24)});
  }
  heading_label(title);
  if (!detail.empty()) muted_label(detail);
  if (!busy) {
    if (accent_button(std::nullopt, "Try again")) actions.push_back(va::Retry{});
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Close")) actions.push_back(va::Close{});
  }
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

// The next popup opens under the last item, at least `width` points wide
// and inside the window.
void menu_under_item(float width) {
  // Reads the rectangle of the last item, so it must be called right after the button and before
  // BeginPopup. It may run every frame: a BeginPopup whose popup is closed discards these
  // settings.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float right = ImGui::GetMainViewport()->Size.x;
  // Moves the menu left when it would pass the right edge, but not beyond 0. At one pixel per
  // point, a menu of 220 under a button at x = 900 in a window of 1000 opens at 772.
  ImGui::SetNextWindowPos({std::max(0.0f, std::min(min.x, right - points(width) - points(8))), max.y + points(4)});
  ImGui::SetNextWindowSizeConstraints({points(width), 0}, {FLT_MAX, FLT_MAX});
}

// The size, in whole percent, at which a fitted picture is drawn: none
// while it is drawn one pixel per pixel (in 100% mode, or fitted so).
std::optional<long> fitted_percent(const ScreenViewer& viewer, ImVec2 min, ImVec2 size, float ppp) {
  if (!viewer.picture || viewer.one_to_one || viewer.picture->width == 0) return std::nullopt;
  const PictureRect r = lay_out(viewer, min, size, ppp);
  // The layout's width times pixels per point gives real pixels. A picture 1920 wide drawn 720
  // wide at 2 pixels per point covers 1440 pixels, so 75. Rounding comes first, so 99.6 counts as
  // 100 and gives none.
  const long percent = std::lround(r.width * ppp / static_cast<float>(viewer.picture->width) * 100);
  if (percent == 100) return std::nullopt;
  return percent;
}

// The toolbar in `min`..`max`: the name and state at the left, the tools
// from the right edge leftwards. `percent`: the fitted picture's size.
void toolbar(ScreenViewer& viewer, ImVec2 min, ImVec2 max, bool full_screen, std::optional<long> percent,
             std::vector<ViewerAction>& actions) {
  const auto s = viewer.session->state();
  std::vector<proto::MonitorInfo> monitors;
  std::uint32_t shown = 0;
  {
    // The list is copied so that the lock is not held while the toolbar and its menus are drawn.
    std::lock_guard lock(viewer.session->view.mutex);
    monitors = viewer.session->view.monitors;
    shown = viewer.session->view.monitor;
  }
  const float mid = (min.y + max.y) / 2;
  float x = max.x;
  // Must be called before each tool with that tool's width; the first one placed is therefore the
  // rightmost. From max.x = 1000 at one pixel per point, two tools of 28 start at 972 and 940,
  // with a gap of 4 between them.
  auto place = [&](float width, float height) {
    x -= width;
    ImGui::SetCursorScreenPos({x, mid - height / 2});
    x -= points(4);
  };
  place(points(28), points(28));
  if (icon_only_button(Icon::close, "Disconnect")) actions.push_back(va::Close{});
  place(points(28), points(28));
  if (icon_only_button(full_screen ? Icon::shrink : Icon::expand, full_screen ? "Leave full screen" : "Full screen"))
    actions.push_back(va::SetFullScreen{!full_screen});
  // The label names the mode that a click switches to, not the present one.
  const char* scale = viewer.one_to_one ? "Fit" : "100%";
  const ImVec2 ts = ImGui::CalcTextSize(scale);
  place(ts.x + points(12), ts.y + points(8));
  // Changed on the spot and not through `actions`, as it touches neither the session nor the
  // window. The picture of this frame is already drawn, so the new scale shows from the next one.
  if (text_button(scale)) viewer.one_to_one = !viewer.one_to_one;
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(viewer.one_to_one ? "Show the whole desktop"
                                             : "Show every pixel. Move the pointer to see the rest.");
    ImGui::EndTooltip();
  }
  place(points(28), points(28));
  if (icon_only_button(viewer.view_only ? Icon::eye_off : Icon::eye, viewer.view_only
                                                                         ? "Use the mouse and keyboard again"
                                                                         : "Only watch, without mouse and keyboard"))
    actions.push_back(va::SetViewOnly{!viewer.view_only});
  // The key menu sends input to the machine, so it is left out while only watching.
  if (!viewer.view_only) {
    place(points(28), points(28));
    if (icon_only_button(Icon::keyboard, "Keys that this computer keeps to itself")) ImGui::OpenPopup("keys-menu");
    menu_under_item(220);
    if (ImGui::BeginPopup("keys-menu")) {
      for (const auto& row : remote_shortcut_keys(viewer.os))
        if (ImGui::Selectable(row.label.c_str())) actions.push_back(va::SendKeys{row.items});
      ImGui::EndPopup();
    }
  }
  if (monitors.size() > 1) {
    const std::string label = fmt::format("Screen {}", shown + 1);
    // The tool is placed before it is drawn, so its width is worked out beforehand from the same
    // label and the same minimum of 120 that the button gets.
    place(primary_button_width(label, points(120)), points(32));
    if (primary_button(Icon::screen, label, points(120))) ImGui::OpenPopup("screen-menu");
    menu_under_item(260);
    if (ImGui::BeginPopup("screen-menu")) {
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        // Screens count from 1 for the person and from 0 in the protocol: index 1 reads "Screen 2:
        // 1920 × 1080", with ", main" after it for the primary one, and the choice below sends 1.
        const std::string row =
            fmt::format("Screen {}: {} \u00d7 {}{}", i + 1, m.width, m.height, m.primary ? ", main" : "");
        ImGui::PushStyleColor(ImGuiCol_Text, vec4(i == shown ? colour::accent : colour::text));
        if (ImGui::Selectable(row.c_str())) actions.push_back(va::ChooseMonitor{static_cast<std::uint32_t>(i)});
        ImGui::PopStyleColor();
      }
      ImGui::EndPopup();
    }
  }
  // The name and the state.
  ImGui::SetCursorScreenPos({min.x, mid - ImGui::GetTextLineHeight() / 2});
  status_dot(status_colour(s.status));
  ImGui::SameLine();
  ImGui::PushFont(ui_fonts().semibold14);
  ImGui::TextUnformatted(viewer.name.c_str());
  ImGui::PopFont();
  std::string state_text;
  if (s.status == ScreenStatus::connecting) state_text = "Connecting\u2026";
  if (s.status == ScreenStatus::reconnecting) state_text = "Reconnecting\u2026";
  if (s.status == ScreenStatus::showing && viewer.view_only) state_text = "Only watching";
  // The "100%" button offers one pixel per pixel; what is drawn now is said
  // here, so that the button is not read as the size shown.
  if (s.status == ScreenStatus::showing && percent)
    state_text += (state_text.empty() ? "Shown at " : " \u00b7 shown at ") + std::to_string(*percent) + "%";
  if (!state_text.empty()) {
    ImGui::SameLine();
    muted_label(state_text);
  }
}

// A system without a case here is shown by the name it reported.
std::string system_text(const std::string& os) {
  if (os == "linux") return "Linux";
  if (os == "macos") return "macOS";
  if (os == "windows") return "Windows";
  return os;
}

// A machine of the list, with why its screen cannot be opened (if so).
struct ScreenMachine {
  // Points into app.state.machines, so a row must not outlive a change of that list; the rows are
  // built anew in each frame.
  const proto::Device* device;
  // Empty means that the screen can be opened. The texts are string literals, so the view stays
  // valid.
  std::optional<std::string_view> reason;
  std::string system;
};

// The first reason that applies wins: an offline machine whose screen the person may not use gives
// the missing permission, not "Offline".
std::optional<std::string_view> unusable_reason(AppState& state, const proto::Device& d) {
  if (state.local_agent.is_local_agent(d.id, &d.info)) return "This is the computer you are using";
  if (!d.access.has(proto::Permissions::screen)) return "You may not use the screen here";
  if (!d.online) return "Offline";
  return std::nullopt;
}

// The search field appears from the ninth machine on.
constexpr std::size_t search_above = 8;
constexpr float pick_row_height = 44;

void machine_list(DesktopApp& app, UiContext& ui) {
  ImGui::SetCursorPos({points(26), points(22)});
  const float width = ImGui::GetWindowWidth() - points(52);
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width);
  page_header("Screens", "See a machine's desktop and use its mouse and keyboard.");
  ImGui::PopItemWidth();
  if (app.state.machines.empty()) {
    empty_state(Icon::screen, "No machines yet", "Machines you can reach appear here.", [&] {
      if (plain_button(std::nullopt, "Show machines")) app.state.events.push_back(app_event::OpenPage{Page::machines});
    });
    ImGui::EndGroup();
    return;
  }
  std::vector<ScreenMachine> rows;
  rows.reserve(app.state.machines.size());
  for (const auto& m : app.state.machines) rows.push_back({&m, unusable_reason(app.state, m), system_text(m.info.os)});
  // Usable machines first, each group by name as bytes.
  std::stable_sort(rows.begin(), rows.end(), [](const ScreenMachine& a, const ScreenMachine& b) {
    if (a.reason.has_value() != b.reason.has_value()) return !a.reason.has_value();
    return a.device->name < b.device->name;
  });
  // Counted before the filter, so that the field stays while a query cuts the list to a few rows.
  if (rows.size() > search_above) {
    ImGui::PushItemWidth(points(280));
    text_field("##screens-search", app.screens_search, "Search");
    ImGui::PopItemWidth();
    vspace(10);
  } else {
    // Without its field a query could be neither seen nor changed, so it is dropped and does not
    // go on hiding machines.
    app.screens_search.clear();
  }
  const std::string query = lower(app.screens_search);
  if (!query.empty())
    std::erase_if(rows, [&](const ScreenMachine& r) { return lower(r.device->name).find(query) == std::string::npos; });

  // Holds copies of the name and id. The screen is opened only after the child and the group are
  // ended, so that ImGui's begin and end calls stay paired.
  std::optional<std::pair<std::string, proto::EndpointId>> pick;
  // Takes the rest of the window down to a margin of 22 points, but at least the height of one
  // row.
  const float height =
      std::max(ImGui::GetWindowHeight() - ImGui::GetCursorPosY() - points(22), points(pick_row_height));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::card));
  ImGui::PushStyleColor(ImGuiCol_Border, vec4(colour::border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(10), points(10)});
  ImGui::BeginChild("screens-machines", {width, height}, true);
  // Only the rows in sight are drawn: a network may have a thousand machines.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto& r = rows[static_cast<std::size_t>(i)];
      const MachinePickRow row{r.reason, r.device->name, r.system, r.device->online, false};
      // The row is drawn by the call itself, so it must stand first in the condition; the other
      // way round, machines that cannot be opened would not appear.
      if (machine_pick_row(row, pick_row_height) && !r.reason) pick.emplace(r.device->name, r.device->id);
    }
  clipper.End();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  ImGui::EndGroup();
  if (pick) open_screen(app.screen, app.state, ui, pick->first, pick->second);
}

// Runs what the buttons of this frame asked for, in order. It must come after the last use of the
// viewer in the frame, as an action may end or replace it.
void carry_out(DesktopApp& app, UiContext& ui, std::vector<ViewerAction>& actions) {
  for (auto& action : actions) {
    // A Close earlier in the list has emptied app.screen; the actions after it have nothing left
    // to act on.
    if (!app.screen) return;
    auto& viewer = *app.screen;
    std::visit(Overload{
                   [&](va::Close&) {
                     // Done while the viewer still exists, as its own record tells whether the
                     // window has to leave full screen.
                     if (viewer.full_screen_since) ui.set_full_screen(false);
                     app.screen.reset();
                   },
                   [&](va::Retry&) {
                     // Copied first, because the new session is started into app.screen, which
                     // holds the viewer these values live in.
                     const std::string name = viewer.name;
                     const auto machine = viewer.machine;
                     start_screen_session(app.screen, app.state, ui, name, machine, viewer.view_only, std::nullopt);
                   },
                   [&](va::SetViewOnly& v) {
                     // Changing between watching and using starts a new session, so the chosen
                     // monitor is carried over. With no monitor list yet the number says nothing,
                     // and none is passed.
                     std::optional<std::uint32_t> monitor;
                     {
                       // The inner block releases the lock before the new session starts, since
                       // the mutex belongs to the old session.
                       std::lock_guard lock(viewer.session->view.mutex);
                       if (!viewer.session->view.monitors.empty()) monitor = viewer.session->view.monitor;
                     }
                     const std::string name = viewer.name;
                     const auto machine = viewer.machine;
                     start_screen_session(app.screen, app.state, ui, name, machine, v.on, monitor);
                   },
                   [&](va::ChooseMonitor& c) { queue_screen_input(viewer, in::ChooseMonitor{c.index}); },
                   [&](va::SetFullScreen& f) {
                     // Asking for the mode already in force must not restart the time that the
                     // page counts from.
                     if (viewer.full_screen_since.has_value() == f.on) return;
                     if (f.on)
                       viewer.full_screen_since = Steady::now();
                     else
                       viewer.full_screen_since.reset();
                     viewer.toolbar_shown = false;
                     ui.set_full_screen(f.on);
                   },
                   [&](va::SendKeys& k) {
                     for (auto& item : k.items) queue_screen_input(viewer, std::move(item));
                   },
               },
               action);
    // The frame was drawn before the actions ran, so their effect needs another one to be seen.
    ui.request_repaint();
  }
}

// What the machine's side asks to be shown beside its screen.
std::string remote_notice(const ScreenViewer& viewer) {
  // Returns a copy, so the caller draws without the lock. No notice and an empty one both come
  // back as an empty string.
  std::lock_guard lock(viewer.session->view.mutex);
  return viewer.session->view.notice.value_or(std::string());
}

// The warning sign, then the machine's words as a sentence.
void notice_line(std::string_view notice) {
  ImGui::Dummy({points(18), points(18)});
  paint_icon(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), Icon::warning,
             u32(colour::warning));
  record_rect("notice icon", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::SameLine();
  plain_label(as_sentence(notice));
}

// Along the bottom of the picture area, over the picture.
void notice_bar(const std::string& notice, ImVec2 pic_min, ImVec2 pic_max) {
  // The bar is 46 points high. The text area inside is inset by 14 points at the sides and 6 above
  // and below, which leaves it 34 high.
  const ImVec2 bar_min{pic_min.x, pic_max.y - points(46)};
  ImGui::GetWindowDrawList()->AddRectFilled(bar_min, pic_max, u32(colour::card));
  ImGui::SetCursorScreenPos({bar_min.x + points(14), bar_min.y + points(6)});
  ImGui::BeginChild("notice", {pic_max.x - pic_min.x - points(28), points(46) - points(12)}, false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  notice_line(notice);
  ImGui::EndChild();
}

}  // namespace

void screens_page(DesktopApp& app, UiContext& ui) {
  auto& io = ImGui::GetIO();
  // The window can leave full screen without the toolbar's button; the viewer's record then
  // follows it. The two seconds give the window time to enter full screen, which would otherwise
  // be taken for having left it.
  if (app.screen && app.screen->full_screen_since &&
      Steady::now() - *app.screen->full_screen_since > std::chrono::seconds(2) && !ui.full_screen())
    app.screen->full_screen_since.reset();
  if (!app.screen) {
    machine_list(app, ui);
    return;
  }
  auto& viewer = *app.screen;
  viewer.input.flush();
  // A screen opened before the network's machines were known takes their
  // record's name and system once they come.
  if (viewer.os.empty())
    for (const auto& m : app.state.machines)
      if (m.id == viewer.machine) {
        viewer.name = m.name;
        viewer.os = m.info.os;
      }
  const bool full = viewer.full_screen_since.has_value();
  const ImVec2 area_min = ImGui::GetWindowPos();
  const ImVec2 area_size = ImGui::GetWindowSize();
  const ImVec2 pic_min{area_min.x, area_min.y + (full ? 0 : points(toolbar_height))};
  const ImVec2 pic_size{area_size.x, area_size.y - (full ? 0 : points(toolbar_height))};
  const ImVec2 pic_max{pic_min.x + pic_size.x, pic_min.y + pic_size.y};
  std::vector<ViewerAction> actions;

  // Before any layout, so that this frame is laid out and drawn with the new picture and its size.
  take_picture(viewer, app.state, ui);

  ImGui::SetCursorScreenPos(pic_min);
  // Covers the picture area so that hovering can be asked for it; the next line must follow
  // directly, as it speaks of the last item.
  ImGui::InvisibleButton("remote-screen", pic_size);
  const bool over = ImGui::IsItemHovered();
  auto* draw = ImGui::GetWindowDrawList();
  // At 100% the picture can be larger than its area; the clip keeps it off the toolbar and is
  // taken away again before that is drawn.
  draw->PushClipRect(pic_min, pic_max, true);
  draw->AddRectFilled(pic_min, pic_max, u32(colour::dark));
  const auto s = viewer.session->state();
  bool controlling = false;
  if (viewer.picture) {
    const PictureRect r = lay_out(viewer, pic_min, pic_size, ui.pixels_per_point());
    draw->AddImage(viewer.picture->id(), {r.x, r.y}, {r.x + r.width, r.y + r.height});
    std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_at;
    std::optional<proto::CursorShape> cursor_shape;
    {
      std::lock_guard lock(viewer.session->view.mutex);
      cursor_at = viewer.session->view.cursor_at;
      cursor_shape = viewer.session->view.cursor_shape;
    }
    if (s.status == ScreenStatus::showing && !viewer.view_only) {
      controlling = true;
      // While a menu is open the keys belong to it and not to the machine. Set before the events
      // are handed over, which reads it.
      viewer.keyboard = !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
      hand_over_frame(viewer, ui, pic_min, pic_size, over);
      const ImVec2 m = io.MousePos;
      // Handing over the events may have moved the pan, so the test for the pointer uses a fresh
      // layout and not `r`.
      const PictureRect now = lay_out(viewer, pic_min, pic_size, ui.pixels_per_point());
      if (over && m.x >= now.x && m.x <= now.x + now.width && m.y >= now.y && m.y <= now.y + now.height)
        ImGui::SetMouseCursor(local_cursor(cursor_shape));
    } else if (s.status == ScreenStatus::showing && cursor_at && cursor_shape &&
               *cursor_shape != proto::CursorShape::Hidden) {
      // While watching, the local pointer does not steer the remote one, so the remote one is
      // drawn, on the same layout as the picture.
      remote_pointer(draw, r, *cursor_at, *cursor_shape);
    }
    // While controlling, the pan follows the pointer events; otherwise it is taken from the
    // pointer's place here, so that the rest can be seen when only watching too.
    if (!controlling && over && viewer.one_to_one) follow_pointer(viewer, io.MousePos, pic_min, pic_size);
  }
  draw->PopClipRect();
  // Keyboard navigation would take Tab, the arrows and Escape from the machine.
  if (controlling && viewer.keyboard) io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;

  if (s.status != ScreenStatus::showing) {
    state_card(viewer, s, pic_min, pic_size, actions);
  } else if (auto notice = remote_notice(viewer); !notice.empty()) {
    notice_bar(notice, pic_min, pic_max);
  }

  const auto percent = fitted_percent(viewer, pic_min, pic_size, ui.pixels_per_point());
  if (!full) {
    const ImVec2 band_max{area_min.x + area_size.x, area_min.y + points(toolbar_height)};
    draw->AddRectFilled(area_min, band_max, u32(colour::bar));
    // Half a pixel up puts the line on the middle of a pixel row, which keeps it sharp.
    draw->AddLine({area_min.x, band_max.y - 0.5f}, {band_max.x, band_max.y - 0.5f}, u32(colour::border));
    toolbar(viewer, {area_min.x + points(14), area_min.y + points(6)},
            {band_max.x - points(14), band_max.y - points(6)}, false, percent, actions);
  } else {
    const float w = points(floating_toolbar_width), h = points(toolbar_height);
    const ImVec2 tmin{area_min.x + (area_size.x - w) / 2, area_min.y}, tmax{tmin.x + w, tmin.y + h};
    const ImVec2 m = io.MousePos;
    // Hidden, the toolbar needs the pointer in the top 3 points; shown, it stays until the pointer
    // is more than 24 points away, at 68 points below the top. The wider zone keeps it from
    // flickering at its edge.
    const float grow = viewer.toolbar_shown ? points(24) : 0;
    const float bottom = viewer.toolbar_shown ? tmax.y + grow : area_min.y + points(3);
    const bool in_zone = m.x >= tmin.x - grow && m.x <= tmax.x + grow && m.y >= tmin.y - grow && m.y <= bottom;
    if (in_zone)
      viewer.toolbar_shown = true;
    else if (viewer.toolbar_shown)
      viewer.toolbar_shown = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    // For the first three seconds it shows wherever the pointer is, so that the way back is seen.
    // The time is set here, as `full` was read from it.
    const bool early = Steady::now() - *viewer.full_screen_since < std::chrono::seconds(3);
    if (viewer.toolbar_shown || early) {
      // Hiding also depends on time, and without input no frame might come to do it.
      ui.request_repaint_after(std::chrono::milliseconds(500));
      draw->AddRectFilled(tmin, tmax, u32(colour::bar), points(10), ImDrawFlags_RoundCornersBottom);
      draw->AddRect(tmin, tmax, u32(colour::border), points(10), ImDrawFlags_RoundCornersBottom);
      toolbar(viewer, {tmin.x + points(14), tmin.y + points(6)}, {tmax.x - points(14), tmax.y - points(6)}, true,
              percent, actions);
    }
  }
  // Last, because `viewer` may refer to nothing once the actions have run.
  carry_out(app, ui, actions);
}

}  // namespace quorvel::desktop
