// The Network page's Relays tab: the network's own relay or the server's
// relay this computer uses, the switch that keeps devices on the network's
// own relays alone, and falling back to the server's relays where it has
// others to fall back to. No relays are built in: what a network falls back
// to is its server's, and nothing else is offered.

#include <imgui.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/netset/settings_pages.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/control/network_relays.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view pq_no_relay_text =
    "Add a relay of your own (quorvel-relay) first: only then can devices use nothing else";

void own_relays_only_row(DesktopApp& app, UiContext& ui, const NetworkPageData& data, bool own) {
  auto& state = app.settings_pages.network;
  const bool on = data.own_relays_only;
  if (switch_row("Use only this network's own relays (post-quantum)",
                     "Devices never use the server's relays, also not when yours do not answer. They find each "
                     "other through your network's server only.",
                     on, state.busy())) {
    if (!own && !on) {
      state.page_error = std::string(pq_no_relay_text);
    } else {
      state.page_error.reset();
      start_settings_change(app, ui, [on](mesh::RulesClient client, proto::Bytes32 network) {
        return set_own_relays_only(std::move(client), network, !on);
      });
    }
  }
  if (state.page_error) notice_box(colour::error, as_sentence(*state.page_error));
  if (!own && on)
    coloured_label(
        "This network has no relay of its own, so devices connect only directly, which fails behind many firewalls. "
        "Add a relay of your own, or turn this off.",
        colour::warning);
}

// Whether this computer reaches the network through `relay` now.
bool in_use_here(const AppState& state, const std::string& relay) {
  if (!state.endpoint) return false;
  auto setting = p2p::relay::collect_relays({relay});
  return setting && mesh::uses_one_of_relays(*state.endpoint, *setting);
}

void relays_section(DesktopApp& app, UiContext& ui, const NetworkPageData& data, const proto::NetworkRelays& relays,
                    bool own) {
  auto& state = app.settings_pages.network;
  for (const auto& relay : relays.relays) {
    const bool used = in_use_here(app.state, relay);
    const auto row = titled_section(p2p::relay::split_relay_access_key(relay).address, "Relay of this network",
                                    used ? "In use" : "Not reached from here yet",
                                    used ? colour::success : colour::warning, true, "Remove");
    if (row.removed) state.open(settings_dialog::ClearRelays{});
  }
  // Without relays of its own the network's devices use the server's: the
  // one this computer uses is listed as the map shows it.
  if (!own && app.state.endpoint) {
    if (const std::string home = app.state.endpoint->own_addresses().relay; !home.empty())
      titled_section(home, "Relay of your network's server", "In use", colour::success, false);
  }
  if (data.rules_signed) own_relays_only_row(app, ui, data, own);
  // Falling back is offered only when the server has relays besides the
  // network's own to fall back to.
  if (own && !fallback_relays(data, relays).empty()) {
    const bool shown = relays.fallback && !data.own_relays_only;
    if (switch_row("Fall back to the server's relays",
                       data.own_relays_only ? "Not while devices use only this network's own relays."
                                            : "When they do not answer, until they do again.",
                       shown, state.busy() || data.own_relays_only))
      start_settings_change(app, ui, [shown](mesh::RulesClient client, proto::Bytes32) {
        return relay_fallback(std::move(client), shown);
      });
  }
  if (!relays.too_old.empty())
    coloured_label("Too old to follow, update them: " + join_names(relays.too_old), colour::warning);
}

void relays_body(DesktopApp& app, UiContext& ui, const NetworkPageData& data, float width) {
  auto& state = app.settings_pages.network;
  const auto* relays = std::get_if<proto::NetworkRelays>(&data.relays);
  if (!relays) {
    section_card("Relays", "Your network's server did not say: " + as_sentence(std::get<std::string>(data.relays)),
                 std::nullopt, width);
    return;
  }
  const bool own = !relays->relays.empty();
  // Only with the switch on below does nothing go past the network's own.
  const bool falls_back = relays->fallback && !data.own_relays_only && !fallback_relays(data, *relays).empty();
  const std::string_view own_text =
      falls_back ? "Devices that cannot reach each other directly go through this network's own relays, also to the "
                   "server; while none of them answers, through the server's relays. Relays only ever see encrypted "
                   "packets."
                 : "Devices that cannot reach each other directly go through this network's own relays, also to the "
                   "server. They only ever see encrypted packets.";
  if (section_card("Relays",
                   own ? own_text
                       : "Devices use the server's relays when they cannot reach each other directly. A relay of "
                         "your own (quorvel-relay) takes all of the network's traffic instead.",
                   own ? "Change" : "Use own relay", width, [&] { relays_section(app, ui, data, *relays, own); }))
    state.open(settings_dialog::OwnRelay{});
}

}  // namespace

void relays_tab(DesktopApp& app, UiContext& ui) {
  network_settings_jobs(app, ui, [&](const NetworkPageData& data, float width) { relays_body(app, ui, data, width); });
}

}  // namespace quorvel::desktop
