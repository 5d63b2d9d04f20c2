#include "desktop/screens/screen_viewer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cmath>

#include "desktop/app/app_state.hpp"

namespace quorvel::desktop {
namespace {

namespace in = proto::screen_input;
namespace key = proto::screen_key;

const proto::Device* machine_record(const AppState& state, const proto::EndpointId& machine) {
  for (const auto& m : state.machines)
    if (m.id == machine) return &m;
  return nullptr;
}

std::vector<proto::ScreenInput> chord(in::Modifiers mods, proto::ScreenKey k) {
  return {mods, in::Key{k, true}, in::Key{k, false}, in::Modifiers{}};
}

}  // namespace

PictureRect lay_out_picture(std::uint32_t width, std::uint32_t height, bool one_to_one, std::array<float, 2> pan,
                            const PictureRect& area, float ppp) {
  const float tw = static_cast<float>(width), th = static_cast<float>(height);
  float scale = 1 / ppp;
  if (!one_to_one) {
    const float sx = area.width / tw, sy = area.height / th;
    scale = std::isnan(sy) ? sx : std::min(sx, sy);
  }
  const float w = tw * scale, h = th * scale;
  float x0 = w <= area.width ? area.x + (area.width - w) * 0.5f : area.x - (w - area.width) * pan[0];
  float y0 = h <= area.height ? area.y + (area.height - h) * 0.5f : area.y - (h - area.height) * pan[1];
  x0 = std::round(x0 * ppp) / ppp;
  y0 = std::round(y0 * ppp) / ppp;
  return {x0, y0, w, h};
}

void queue_screen_input(ScreenViewer& viewer, proto::ScreenInput item) { viewer.input.send(std::move(item)); }

void open_screen(std::optional<ScreenViewer>& slot, AppState& state, UiContext& ui, const std::string& name,
                 const proto::EndpointId& machine) {
  const proto::Device* record = machine_record(state, machine);
  if (state.local_agent.is_local_agent(machine, record ? &record->info : nullptr)) {
    error_toast(state, "This is the computer you are using, so its screen is not shown here.");
    return;
  }
  if (slot && slot->machine == machine && slot->session->state().status != ScreenStatus::failed) return;
  start_screen_session(slot, state, ui, name, machine, false, std::nullopt);
}

void start_screen_session(std::optional<ScreenViewer>& slot, AppState& state, UiContext& ui, const std::string& name,
                          const proto::EndpointId& machine, bool view_only, std::optional<std::uint32_t> monitor) {
  auto session = std::make_shared<ScreenSession>();
  Channel<proto::ScreenInput> input(screen_input_queue);
  auto repainter = ui.repainter();
  session->view.on_change = [repainter] { repainter->request_repaint(); };
  if (state.endpoint)
    boost::asio::co_spawn(state.executor,
                          screen_session_task(state.endpoint, session, machine, input, view_only, monitor),
                          boost::asio::detached);
  else
    session->set_status(ScreenStatus::failed, "this computer is not connected to its network");
  const proto::Device* record = machine_record(state, machine);

  ScreenViewer next;
  if (slot && slot->machine == machine) {
    next.picture = std::move(slot->picture);
    next.one_to_one = slot->one_to_one;
  }
  if (slot) {
    next.full_screen_since = slot->full_screen_since;
    next.toolbar_shown = slot->toolbar_shown;
  }
  next.name = name;
  next.os = record ? record->info.os : std::string();
  next.session = std::move(session);
  next.input = ScreenInputEnd(std::move(input));
  next.machine = machine;
  next.view_only = view_only;
  slot.reset();
  slot.emplace(std::move(next));
  ui.request_repaint();
}

void leave_screens_page(std::optional<ScreenViewer>& slot, UiContext& ui) {
  if (!slot) return;
  ScreenInputs items;
  release_inputs(slot->hands, items);
  for (auto& item : items) queue_screen_input(*slot, std::move(item));
  if (slot->full_screen_since) {
    slot->full_screen_since.reset();
    slot->toolbar_shown = false;
    ui.set_full_screen(false);
  }
}

std::vector<ShortcutRow> remote_shortcut_keys(std::string_view os) {
  if (os == "macos")
    return {{"Spotlight (Cmd+Space)", chord({false, false, false, true}, key::Space{})},
            {"Switch app (Cmd+Tab)", chord({false, false, false, true}, key::Tab{})},
            {"Close window (Cmd+W)", chord({false, false, false, true}, key::Char{"w"})},
            {"Force quit (Cmd+Option+Esc)", chord({false, false, true, true}, key::Escape{})}};
  return {{"Ctrl+Alt+Del", {in::CtrlAltDelete{}}},
          {os == "windows" ? "Windows key" : "Super key", chord({}, key::Super{})},
          {"Switch window (Alt+Tab)", chord({false, false, true, false}, key::Tab{})},
          {"Close window (Alt+F4)", chord({false, false, true, false}, key::F{4})}};
}

}  // namespace quorvel::desktop
