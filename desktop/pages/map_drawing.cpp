// The connection map as a diagram: people's devices in the left column,
// the control plane and the relays in the middle, machines on the right,
// and between them the links: each device's line to its home relay, the
// rules between machines, and the live flows, with dots that travel along
// a link while data moves on it. Cards cover the links. Only what meets the
// visible band (the scroll area's clip widened by 48 points above and
// below) is painted, and of a long curve only its stretch inside the band,
// so that a tall map of many links costs little.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/machines/network_map.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/map_parts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

// In map units, so it must go through scaled() before it is used as a screen length.
constexpr float card_height = 44;
// Eleven points make ten segments, with t going up in steps of 0.1. The division by curve_points -
// 1 needs at least two points.
constexpr int curve_points = 11;

// The map's lengths: points, times the scale the frame gives the map (a
// frame narrower than the map's own width shows all of it smaller rather
// than a part of it). Set by each drawing, on the window's thread.
float map_scale = 1;
// Right only after draw_network_map has set map_scale for the current drawing. At a scale of 0.5 a
// length of 44 comes out as half of points(44).
float scaled(float v) { return points(v) * map_scale; }

// The look of a link that the selection leaves in the background.
constexpr Rgba faint_link = colour::muted.at(0.14f);

struct Card {
  ImVec2 min, max;
  float cy() const { return (min.y + max.y) / 2; }
  float cx() const { return (min.x + max.x) / 2; }
};

// A vertical range in screen coordinates; sideways position plays no part in it.
struct Band {
  float top = 0, bottom = 0;
  // The two heights may come in either order, and touching the edge counts. With a band of 100 to
  // 500, a line from 600 to 50 meets it although neither end lies inside.
  bool meets(float y0, float y1) const { return top <= std::max(y0, y1) && bottom >= std::min(y0, y1); }
};

// A renderer without vertex offsets takes at most 65,536 vertices a draw
// list; what is left over is dropped rather than ending the program.
bool room_for_vertices(ImDrawList* draw, unsigned wanted) {
  if (ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) return true;
  // The limit is 65,536 - 4,096 = 61,440, which leaves a reserve for the cards and texts that are
  // drawn without asking here. At 61,400 vertices a curve asking for 88 would reach 61,488 and is
  // refused.
  return draw->_VtxCurrentIdx + wanted < (1u << 16) - 4096;
}

// The cubic Bézier formula: the four weights add up to 1, t = 0 gives p0 and t = 1 gives p3.
ImVec2 bezier_at(ImVec2 p0, ImVec2 p1, ImVec2 p2, ImVec2 p3, float t) {
  const float u = 1 - t;
  const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

struct Curve {
  ImVec2 p0, p1, p2, p3;
  ImVec2 at(float t) const { return bezier_at(p0, p1, p2, p3, t); }
  ImVec2 mid() const { return at(0.5f); }
};

// Both control points sit halfway across, each at the height of its own end, so the curve leaves
// and arrives level. From (0, 0) to (100, 60) they are (50, 0) and (50, 60), and the middle is
// (50, 30).
Curve s_curve(ImVec2 from, ImVec2 to) {
  const float mx = (from.x + to.x) / 2;
  return {from, {mx, from.y}, {mx, to.y}, to};
}

// Out to the right of two cards of the right column and back.
Curve side_loop(ImVec2 from, ImVec2 to, float d) { return {from, {from.x + d, from.y}, {to.x + d, to.y}, to}; }

// The curve as an 11-point polyline; only the run of its segments that
// meets the band is handed to the painter: the rest lies outside the clip.
bool paint_map_link(const Band& band, ImDrawList* draw, ImU32 colour, const Curve& c, float width) {
  // Looking at the end heights alone is enough because s_curve and side_loop give their control
  // points the heights of the ends, so the curve stays between them. A curve that bulged above or
  // below its ends would be dropped wrongly here.
  if (width <= 0 || !band.meets(c.p0.y, c.p3.y)) return false;
  ImVec2 points[curve_points];
  for (int i = 0; i < curve_points; ++i) points[i] = c.at(static_cast<float>(i) / (curve_points - 1));
  int first = -1, last = -1;
  // The height runs one way along these curves, so the segments that meet the band follow one
  // another. If segments 3 and 4 meet it, first is 3, last is 5 and three points are painted.
  for (int i = 0; i + 1 < curve_points; ++i)
    if (band.meets(points[i].y, points[i + 1].y)) {
      if (first < 0) first = i;
      last = i + 1;
    }
  // With no segment found, first is still -1 and points + first would lie before the array.
  if (first < 0) return false;
  const int count = last - first + 1;
  // Asks for eight vertices a point, 88 for a whole curve. The false result tells the caller that
  // nothing was painted, so the link is not recorded as drawn.
  if (!room_for_vertices(draw, static_cast<unsigned>(count) * 8)) return false;
  draw->AddPolyline(points + first, count, colour, 0, width);
  return true;
}

bool paint_segment(const Band& band, ImDrawList* draw, ImU32 colour, ImVec2 a, ImVec2 b, float width) {
  if (!band.meets(a.y, b.y) || !room_for_vertices(draw, 8)) return false;
  draw->AddLine(a, b, colour, width);
  return true;
}

// Text with its left end at `at`, centred on at.y.
void text_left(ImDrawList* draw, ImFont* font, float size, ImVec2 at, Rgba colour, std::string_view text) {
  // Measured at the size it is drawn with, or the half height taken off below would not centre it.
  // Callers pass a size that is already scaled.
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  draw->AddText(font, size, {at.x, at.y - ts.y / 2}, u32(colour), text.data(), text.data() + text.size());
}

void text_centred(ImDrawList* draw, ImFont* font, float size, ImVec2 at, Rgba colour, std::string_view text) {
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  draw->AddText(font, size, {at.x - ts.x / 2, at.y - ts.y / 2}, u32(colour), text.data(), text.data() + text.size());
}

// The status goes before the connection, so an expired device keeps the error colour even while it
// is online.
Rgba device_dot(const proto::Device& d) {
  if (d.status == proto::DeviceStatus::Expired) return colour::error;
  if (d.status == proto::DeviceStatus::Pending) return colour::warning;
  return d.online ? colour::success : colour::muted;
}

// The moving dots of one direction of a link.
struct Dots {
  int count = 1;
  // Speed is in curve lengths for each unit of the frame's clock. The radius is in map units and
  // is scaled when the dot is painted.
  float speed = 0.45f, radius = 3.5f;
};
// The three steps are independent and their limits are exclusive. A rate of 60,000 gives two dots
// at speed 0.75 with radius 3.5, and a rate of exactly 200,000 still gives two dots. A rate of
// zero gives one slow dot.
Dots dots_for(double rate) {
  Dots d;
  d.count = rate > 200000 ? 3 : rate > 16000 ? 2 : 1;
  d.speed = rate > 500000 ? 1.1f : rate > 50000 ? 0.75f : 0.45f;
  d.radius = rate > 100000 ? 4.4f : 3.5f;
  return d;
}

// The whole part is taken off in double and the rest narrowed afterwards, so a clock that has run
// long does not make the dots jerk. 12.75 gives 0.75; x must not be negative, or the result would
// be too.
float frac(double x) { return static_cast<float>(x - std::trunc(x)); }

// Holds references to the frame and to the caller's flag, so it must not outlive the drawing that
// made it.
struct Painter {
  ImDrawList* draw;
  Band band;
  const MapFrame& frame;
  bool& animating;

  void dot(ImVec2 at, float radius, Rgba colour) {
    if (!band.meets(at.y - radius, at.y + radius) || !room_for_vertices(draw, 40)) return;
    draw->AddCircleFilled(at, scaled(radius), u32(colour), 12);
    // Raised only for a dot that was really painted: dots outside the band leave the flag as it
    // was. Nothing here lowers it.
    animating = true;
  }

  // The dots of a live link: forward ones green from its first end,
  // back ones accent from its last.
  void moving(const Curve& c, double rate_forward, std::uint64_t count_forward, double rate_back,
              std::uint64_t count_back) {
    // A direction with neither rate nor count gets no dots. With a rate of zero but a count above
    // zero it still shows one slow dot. Written as !(rate > 0), the test also treats a rate that
    // is not a number as none.
    auto direction = [&](double rate, std::uint64_t count, bool forward) {
      if (!(rate > 0) && count == 0) return;
      const Dots d = dots_for(rate);
      for (int i = 0; i < d.count; ++i) {
        // The dots are spread evenly and share one offset from the clock. With three dots, speed
        // 0.45 and the clock at 2, t is 0.9, 0.23 and 0.57.
        const float t = frac(static_cast<double>(i) / d.count + frame.clock * d.speed);
        dot(c.at(forward ? t : 1 - t), d.radius, forward ? colour::success : colour::accent);
      }
    };
    direction(rate_forward, count_forward, true);
    direction(rate_back, count_back, false);
  }

  // One faint dot for an idle link, going round once in about 4.5 units of the clock (1 / 0.22).
  void pulse(const Curve& c, Rgba base) { dot(c.at(frac(frame.clock * 0.22)), 2.5f, base.at(0.55f)); }
};

struct NodeContext {
  Band band;
  const std::optional<MapNodeKey>& selection;
  // A click is kept here and applied after the last card, so all cards of one frame are drawn
  // against the same selection.
  std::optional<MapNodeKey>& clicked;
  ImDrawList* draw;
};

void draw_map_node(NodeContext& ctx, const Card& card, const std::string& title, const std::string& subtitle, Rgba dot,
                   MapNodeKey key) {
  // A card outside the band gets no button either, so it can be neither clicked nor recorded.
  if (!ctx.band.meets(card.min.y, card.max.y)) return;
  ImGui::SetCursorScreenPos(card.min);
  ImGui::PushID(title.c_str());
  ImGui::PushID(static_cast<int>(card.min.y));
  // The button comes before the painting because the edge colour depends on hovering, and
  // IsItemHovered asks about the item submitted last.
  if (ImGui::InvisibleButton("##node", {card.max.x - card.min.x, card.max.y - card.min.y})) ctx.clicked = key;
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImGui::PopID();
  auto* draw = ctx.draw;
  const bool selected = ctx.selection && *ctx.selection == key;
  draw->AddRectFilled(card.min, card.max, u32(colour::hover), scaled(8));
  const float border = selected ? 2.0f : 1.2f;
  const Rgba edge = selected || hovered ? colour::accent : colour::border;
  // The rectangle is drawn in by half the border's width so that the stroke stays inside the card:
  // a border of 2 moves it in by 1.
  draw->AddRect({card.min.x + border / 2, card.min.y + border / 2}, {card.max.x - border / 2, card.max.y - border / 2},
                u32(edge), scaled(8), 0, border);
  draw->AddCircleFilled({card.min.x + scaled(14), card.cy()}, scaled(4.5f), u32(dot), 12);
  const std::string shown = shorten_text(title, 21);
  text_left(draw, ui_fonts().text13, scaled(13), {card.min.x + scaled(26), card.min.y + scaled(15)}, colour::text,
            shown);
  const std::string under = shorten_text(subtitle, 25);
  text_left(draw, ui_fonts().small, scaled(11), {card.min.x + scaled(26), card.min.y + scaled(31)}, colour::muted,
            under);
  // The node is recorded under its full title, even where the card shows it shortened; the second
  // line is recorded as shown.
  record_item("node " + title, true);
  record_item(under, false);
}

}  // namespace

std::string machine_subtitle(const LinkSnapshot& link, const mesh::ServiceStatus* service, const proto::Device& device) {
  if (auto ip = shown_ipv4(link, service, device.id)) return ip->address.to_string();
  return device.info.os;
}

// The places of all cards are worked out first, then the links are painted between them, then the
// cards on top. The selection is read throughout and changed only at the end, so a click shows its
// effect in the next drawing.
void draw_network_map(const MapFrame& f, float width, float height, std::optional<MapNodeKey>& selection,
                      bool& animating, float scale) {
  // Has to come before the first call of scaled(), or the lengths would use the scale of the
  // drawing before.
  map_scale = scale;
  // Taken before Dummy, which reserves the map's area and moves the cursor on. All positions below
  // count from here.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Dummy({width - scaled(28), height});
  auto* draw = ImGui::GetWindowDrawList();
  const float L = origin.x, R = origin.x + width - scaled(28), T = origin.y;
  draw->PushClipRect({L, T}, {R, T + height}, true);
  // Read after PushClipRect, which cuts the map's rectangle with the clip already in force. Before
  // it, the band would not take the map's own edges into account.
  const Band band{draw->GetClipRectMin().y - scaled(48), draw->GetClipRectMax().y + scaled(48)};
  Painter paint{draw, band, f, animating};

  // Columns and rows.
  const float g = scaled(f.network_wide ? 96 : 8);
  // A third of what is left after the right margin g, a border of 16 and 110 for the gaps between
  // columns, held between 150 and 224. At scale 1 with 800 across and a margin of 96 that is (800
  // - 96 - 16 - 110) / 3, about 193.
  const float w =
      std::clamp((std::max(R - L - g - scaled(16), scaled(500)) - scaled(110)) / 3, scaled(150), scaled(224));
  // The middle column is centred between the inner edges of the outer two. In the example of 800
  // they are at about 201 and 511, so the centre is 356 and the column starts near 260.
  const float left = L + scaled(8), right = R - g - w, middle = ((L + scaled(8) + w) + (R - g - w)) / 2 - w / 2;
  // The one source of card positions: links and cards both use it, so they meet as long as both
  // count rows in the same way. In the middle column the control plane has row 0 and relay i has
  // row i + 1.
  auto slot = [&](float x, std::size_t row) {
    const float y = T + scaled(map_top_offset) + scaled(map_row_step) * static_cast<float>(row);
    return Card{{x, y}, {x + w, y + scaled(card_height)}};
  };

  if (band.meets(T, T + scaled(26))) {
    // Counts only relays with an address. An entry without one stands for relays in general, and
    // if there is no other the title carries no number.
    std::size_t addressed = 0;
    for (const auto& r : f.relays) addressed += !r.address.empty();
    ImFont* font = ui_fonts().small;
    const float y = T + scaled(14);
    const std::string titles[] = {
        fmt::format("{} ({})", f.network_wide ? "DEVICES" : "THIS DEVICE", f.devices.size()),
        addressed ? fmt::format("CONTROL & RELAYS ({})", addressed) : std::string("CONTROL & RELAYS"),
        fmt::format("{} ({})", f.network_wide ? "MACHINES & M2M" : "YOUR MACHINES", f.machines.size())};
    const float xs[] = {left, middle, right};
    for (std::size_t i = 0; i < 3; ++i) {
      text_left(draw, font, scaled(11), {xs[i], y}, colour::muted, titles[i]);
      record_item(titles[i], false);
    }
  }

  // Lets a link find the card of its end by id. If an id occurs twice in a list, emplace keeps the
  // first card and links go there.
  std::unordered_map<proto::EndpointId, Card, IdHash> left_cards, right_cards;
  std::unordered_map<std::string, Card> relay_cards;
  left_cards.reserve(f.devices.size());
  right_cards.reserve(f.machines.size());
  for (std::size_t i = 0; i < f.devices.size(); ++i) left_cards.emplace(f.devices[i]->id, slot(left, i));
  for (std::size_t i = 0; i < f.machines.size(); ++i) right_cards.emplace(f.machines[i]->id, slot(right, i));
  const Card control = slot(middle, 0);
  for (std::size_t i = 0; i < f.relays.size(); ++i) relay_cards.emplace(f.relays[i].address, slot(middle, i + 1));
  // The first relay's card, or its place when there is none.
  const Card default_relay = slot(middle, 1);
  // Returns a reference into relay_cards or to default_relay, so the map must not change while one
  // is held. A flow whose relay is unknown or not listed is drawn through the first relay's place.
  auto relay_card = [&](const std::optional<std::string>& address) -> const Card& {
    if (address)
      if (auto it = relay_cards.find(*address); it != relay_cards.end()) return it->second;
    return default_relay;
  };

  // At most one of these three is set, and with no selection none is. The pointers look into
  // selection itself and must not be used once it is assigned below.
  const auto* selected_id = selection ? std::get_if<proto::EndpointId>(&selection->node) : nullptr;
  const auto* selected_relay = selection ? std::get_if<std::string>(&selection->node) : nullptr;
  const bool control_selected = selection && std::holds_alternative<MapNodeKey::ControlPlane>(selection->node);
  const auto& sw = f.switches;

  // The spine from the control plane down to the last relay.
  if (!f.relays.empty()) {
    // A single line runs behind all relays and the cards drawn later cover it in between. Without
    // relays this would be the control plane's own slot, hence the check.
    const Card last = slot(middle, f.relays.size());
    paint_segment(band, draw, u32(colour::border), {control.cx(), control.max.y}, {last.cx(), last.min.y}, 1.2f);
  }

  // Home relays.
  if (f.network_wide && sw.home_relays && !sw.active_only) {
    for (const auto& [device, address] : f.homes) {
      auto relay = relay_cards.find(address);
      if (relay == relay_cards.end()) continue;
      // A device's line leaves its right edge for the relay's left one, a machine's goes from its
      // left edge to the relay's right one. A home whose node or relay has no card is passed over.
      ImVec2 from, to;
      if (auto l = left_cards.find(device); l != left_cards.end()) {
        from = {l->second.max.x, l->second.cy()};
        to = {relay->second.min.x, relay->second.cy()};
      } else if (auto r = right_cards.find(device); r != right_cards.end()) {
        from = {r->second.min.x, r->second.cy()};
        to = {relay->second.max.x, relay->second.cy()};
      } else {
        continue;
      }
      const bool own = std::any_of(f.relays.begin(), f.relays.end(),
                                   [&](const MapRelayEntry& e) { return e.address == address && e.own; });
      // Selecting the relay lights all lines that lead to it, selecting a node only its own. With
      // the control plane selected all home lines are dimmed.
      const bool highlighted =
          !selection || (selected_relay && *selected_relay == address) || (selected_id && *selected_id == device);
      const Rgba c = (own ? colour::success : colour::muted).at(highlighted ? 0.30f : 0.07f);
      paint_segment(band, draw, u32(c), from, to, 1.1f);
    }
  }

  // Rules between machines that have no flow of their own.
  if (f.network_wide && sw.machine_rules && !sw.active_only && !f.port_rules.empty()) {
    // Puts the smaller id first, so A to B and B to A become the same pair and share one link.
    auto pair_of = [](const proto::EndpointId& x, const proto::EndpointId& y) {
      return x < y ? std::pair(x, y) : std::pair(y, x);
    };
    struct PairHash {
      std::size_t operator()(const std::pair<proto::EndpointId, proto::EndpointId>& p) const noexcept {
        return IdHash{}(p.first) * 31 + IdHash{}(p.second);
      }
    };
    std::unordered_set<std::pair<proto::EndpointId, proto::EndpointId>, PairHash> with_flow, handled;
    for (const auto& flow : f.flows)
      if (flow.a && flow.b && right_cards.count(*flow.a) && right_cards.count(*flow.b))
        with_flow.insert(pair_of(*flow.a, *flow.b));
    std::size_t k = 0;
    for (const auto& rule : f.port_rules) {
      std::vector<const proto::Device*> sources, targets;
      for (const auto* m : f.machines) {
        if (mesh::rules::selector_names_machine(rule.spec.from, *m)) sources.push_back(m);
        if (mesh::rules::selector_names_machine(rule.spec.to, *m)) targets.push_back(m);
      }
      for (const auto* s : sources)
        for (const auto* t : targets) {
          if (s->id == t->id) continue;
          const auto pair = pair_of(s->id, t->id);
          // The pair is entered only if it has no flow, and the first rule that reaches it is the
          // one drawn. Later rules for the same two machines, in either direction, add no link and
          // no ports to the label.
          if (with_flow.count(pair) || !handled.insert(pair).second) continue;
          // Depths go 34, 56, 78 and round again, so that loops drawn one after another do not lie
          // on top of each other. The counter moves on only for pairs that get a loop.
          const float d = scaled(34 + static_cast<float>(k++ % 3) * 22);
          // at() finds both cards because sources and targets are taken from f.machines, and each
          // of those was given a card above.
          const Card& a = right_cards.at(s->id);
          const Card& b = right_cards.at(t->id);
          const bool highlighted = !selection || (selected_id && (*selected_id == s->id || *selected_id == t->id));
          const Curve c = side_loop({a.max.x, a.cy()}, {b.max.x, b.cy()}, d);
          const bool painted = paint_map_link(band, draw, u32(colour::muted.at(highlighted ? 0.35f : 0.10f)), c, 1.2f);
          std::string label;
          // The label stays empty for a dimmed rule, so the recorded text then lacks the ports as
          // well.
          if (highlighted) {
            const ImVec2 at = c.mid();
            label = ":" + proto::format_ports(rule.spec.ports);
            if (band.meets(at.y, at.y))
              text_left(draw, ui_fonts().small, scaled(10), {at.x + scaled(4), at.y}, colour::muted, label);
          }
          if (painted && recording_drawn_items())
            record_item("rule " + s->name + " \u2014 " + t->name + " " + label, false);
        }
    }
  }

  // The live flows. The tests find a link by its ends' names and its way.
  const bool naming = recording_drawn_items();
  // The views point at the names inside the frame's devices, which must stay in place during the
  // drawing. The table is filled only while items are recorded and is otherwise empty.
  std::unordered_map<proto::EndpointId, std::string_view, IdHash> names;
  if (naming)
    for (const auto* list : {&f.devices, &f.machines})
      for (const auto* d : *list) names.emplace(d->id, d->name);
  auto name_of = [&](const FlowEnd& end) -> std::string {
    if (!end) return "Control Plane";
    auto it = names.find(*end);
    return it == names.end() ? std::string("peer") : std::string(it->second);
  };
  std::size_t m2m = 0;
  for (const auto& flow : f.flows) {
    // A flow without its first end cannot be placed. The code below dereferences flow.a without a
    // further test and relies on this line.
    if (!flow.a) continue;
    // No second end means a link to the control plane. These are hidden altogether when only
    // active links are wanted, even while they carry data.
    const bool automatic = !flow.b;
    if (automatic && sw.active_only) continue;
    bool highlighted = !selection;
    // The control plane lights its own links. A relay lights the relayed flows that name it, and
    // the entry with an empty address lights all relayed flows, including those whose relay is
    // unknown. A node lights the flows it is an end of.
    if (control_selected)
      highlighted = automatic;
    else if (selected_relay)
      highlighted = flow.relayed && (selected_relay->empty() || flow.relay == *selected_relay);
    else if (selected_id)
      highlighted = *flow.a == *selected_id || (flow.b && *flow.b == *selected_id);
    const bool live = map_entry_is_live(flow, f.now);
    const Rgba base = automatic || flow.relayed ? colour::accent : colour::success;
    Rgba c = faint_link;
    float width = 1.0f;
    if (highlighted && live) {
      c = base;
      width = 2.4f;
    } else if (highlighted) {
      c = base.at(automatic ? 0.42f : 0.58f);
      width = automatic ? 1.4f : 1.7f;
    }
    // Dots and pulse exclude each other through live: moving data shows dots, and a highlighted
    // idle link at most one pulse.
    const bool dots = highlighted && sw.animate && live;
    const bool pulse = highlighted && sw.animate && !live && f.pulse_idle;
    auto label = [&](ImVec2 at, float size, bool centred) {
      if (!highlighted || !band.meets(at.y, at.y)) return;
      const std::string text = link_stats_text(flow, live);
      if (text.empty()) return;
      const Rgba ink = live ? colour::text : colour::muted;
      if (centred)
        text_centred(draw, ui_fonts().small, scaled(size), at, ink, text);
      else
        text_left(draw, ui_fonts().small, scaled(size), {at.x + scaled(4), at.y}, ink, text);
    };
    // Draws one stretch of the link: its curve when highlighted, a straight
    // segment otherwise.
    bool painted = false;
    // painted is joined with |= because a relayed link has two stretches and counts as drawn if
    // either was. The operator does not short-circuit, so the second stretch is painted even after
    // the first succeeded.
    auto stretch = [&](const Curve& curve, double rf, std::uint64_t cf, double rb, std::uint64_t cb) {
      if (!highlighted) {
        painted |= paint_segment(band, draw, u32(c), curve.p0, curve.p3, width);
        return;
      }
      painted |= paint_map_link(band, draw, u32(c), curve, width);
      if (dots) paint.moving(curve, rf, cf, rb, cb);
      if (pulse) paint.pulse(curve, base);
    };

    const auto la = left_cards.find(*flow.a), ra = right_cards.find(*flow.a);
    if (automatic) {
      Curve curve;
      if (la != left_cards.end())
        curve = s_curve({la->second.max.x, la->second.cy()}, {control.min.x, control.cy()});
      else if (ra != right_cards.end())
        curve = s_curve({ra->second.min.x, ra->second.cy()}, {control.max.x, control.cy()});
      else
        continue;
      stretch(curve, flow.rate_forward, flow.count_forward, flow.rate_back, flow.count_back);
      // Idle links to the control plane get no label until something is selected.
      if (live || selection) {
        const ImVec2 mid = curve.mid();
        label({mid.x, mid.y - scaled(8)}, 10, true);
      }
    } else {
      const auto lb = left_cards.find(*flow.b), rb = right_cards.find(*flow.b);
      if (ra != right_cards.end() && rb != right_cards.end()) {
        // Depths go 38, 60, 82. The loop bulges three quarters of its depth past the cards, 61.5
        // at most before scaling, which fits in the margin of 96 kept at the right in the
        // network-wide view.
        const float d = scaled(38 + static_cast<float>(m2m++ % 3) * 22);
        const Curve curve = side_loop({ra->second.max.x, ra->second.cy()}, {rb->second.max.x, rb->second.cy()}, d);
        stretch(curve, flow.rate_forward, flow.count_forward, flow.rate_back, flow.count_back);
        label(curve.mid(), 10.5f, false);
      } else if ((la != left_cards.end() && rb != right_cards.end()) ||
                 (lb != left_cards.end() && ra != right_cards.end())) {
        // The curve is built from left to right whichever end opened the flow, so the directions
        // are swapped when a is the machine. If that machine's forward rate is 500, rbk becomes
        // 500 and its dots run from right to left.
        const bool a_left = la != left_cards.end();
        const Card& lc = a_left ? la->second : lb->second;
        const Card& rc = a_left ? rb->second : ra->second;
        const double rf = a_left ? flow.rate_forward : flow.rate_back;
        const double rbk = a_left ? flow.rate_back : flow.rate_forward;
        const std::uint64_t cf = a_left ? flow.count_forward : flow.count_back;
        const std::uint64_t cb = a_left ? flow.count_back : flow.count_forward;
        if (!flow.relayed) {
          const Curve curve = s_curve({lc.max.x, lc.cy()}, {rc.min.x, rc.cy()});
          stretch(curve, rf, cf, rbk, cb);
          const ImVec2 mid = curve.mid();
          label({mid.x, mid.y - scaled(8)}, 10.5f, true);
        } else {
          // Both stretches get the same rates and clock, so their dots move in step on either side
          // of the relay. The label sits over the middle of the second stretch, between relay and
          // machine.
          const Card& relay = relay_card(flow.relay);
          stretch(s_curve({lc.max.x, lc.cy()}, {relay.min.x, relay.cy()}), rf, cf, rbk, cb);
          stretch(s_curve({relay.max.x, relay.cy()}, {rc.min.x, rc.cy()}), rf, cf, rbk, cb);
          label({(relay.max.x + rc.min.x) / 2, (relay.cy() + rc.cy()) / 2 - scaled(8)}, 10.5f, true);
        }
      } else {
        continue;  // two people's devices, or an end not on the map
      }
    }
    // A link outside the band was not painted and is therefore not recorded. Links to the control
    // plane are recorded without a way.
    if (naming && painted) {
      std::string way = "direct";
      if (automatic)
        way.clear();
      else if (flow.relayed)
        way = flow.relay ? "relayed via " + url_without_scheme(*flow.relay) : std::string("relayed");
      record_item("link " + name_of(flow.a) + " \u2014 " + name_of(flow.b) + (way.empty() ? "" : " " + way), false);
    }
  }

  // Cards over the links.
  std::optional<MapNodeKey> clicked;
  NodeContext ctx{band, selection, clicked, draw};
  // Post-quantum are the signatures (the connection's proof, the rules, the
  // log), not the key exchange: TLS agrees on X25519, as the details say.
  draw_map_node(ctx, control, "Control Plane", "PQ-signed \u00b7 Rules & Audit",
                f.control_known ? colour::success : colour::warning, MapNodeKey{MapNodeKey::ControlPlane{}});
  for (std::size_t i = 0; i < f.relays.size(); ++i) {
    const auto& r = f.relays[i];
    std::string subtitle;
    Rgba dot = colour::accent;
    // Tested first, as relays in general have no homed count to show. After it own goes before
    // fallback, in the same order as the badge in the details.
    if (r.address.empty()) {
      subtitle = "TLS 1.3 \u00b7 E2EE Fallback";
    } else if (r.own) {
      subtitle = fmt::format("Own relay \u00b7 {} homed", r.homed);
      dot = colour::success;
    } else if (r.fallback) {
      subtitle = fmt::format("Fallback relay \u00b7 {} homed", r.homed);
      dot = colour::warning;
    } else {
      subtitle = fmt::format("Regional relay \u00b7 {} homed", r.homed);
    }
    // The address is the key, the same value by which the links above and the details find the
    // relay. An empty one is a valid key too.
    draw_map_node(ctx, slot(middle, i + 1), r.label, subtitle, dot, MapNodeKey{r.address});
  }
  for (std::size_t i = 0; i < f.devices.size(); ++i) {
    const auto* d = f.devices[i];
    // The person comes first; without one the role decides between "admin" and "device".
    const std::string subtitle = d->user ? *d->user : d->role == proto::Role::Admin ? "admin" : "device";
    draw_map_node(ctx, slot(left, i), d->name, subtitle, device_dot(*d), MapNodeKey{d->id});
  }
  for (std::size_t i = 0; i < f.machines.size(); ++i) {
    const auto* m = f.machines[i];
    // Only the cards in view ask for an address.
    const Card card = slot(right, i);
    // draw_map_node makes the same test, but its arguments are worked out before it runs, so the
    // address would be looked up by then.
    if (!band.meets(card.min.y, card.max.y)) continue;
    draw_map_node(ctx, card, m->name, machine_subtitle(f.state->link, f.service, *m), device_dot(*m), MapNodeKey{m->id});
  }
  // A click on the selected card clears the selection, a click on another moves it, and without a
  // click it stays.
  if (clicked) selection = selection == clicked ? std::nullopt : clicked;

  draw->PopClipRect();
  // Each card moved the cursor to its own place, so it is set back below the map for what follows.
  ImGui::SetCursorScreenPos({origin.x, origin.y + height});
  vspace(6);
  ImGui::PushFont(ui_fonts().small);
  muted_label(
      "Click any device, machine, or relay to isolate how it is linked. Bright fast packets = active data moving; "
      "muted line to relay = home relay.");
  ImGui::PopFont();
}

}  // namespace quorvel::desktop
