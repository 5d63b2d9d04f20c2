// "Who can do what" under the Machines page's list: the same section as the
// Access page's, over the rules this page loads as page data like the
// offers. It is the admins', as the Access page is: a person who is a member
// again loses it at once, with the rules it was made of (a failed load would
// otherwise leave the admin's copy shown).

#include <fmt/format.h>
#include <imgui.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/people/access_jobs.hpp"
#include "desktop/people/access_table.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {

namespace {

void keep_rules_fresh(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  if (!state.link.in_network() || !state.link.network_id || !state.is_admin()) {
    page.access_rules = {};
    page.port_rules = {};
    page.effective = {};
    return;
  }
  const proto::Bytes32 network = *state.link.network_id;
  const auto client = [&state](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
    return page_rules_client(state, std::move(endpoint), control);
  };
  if (refresh_page_data(page.access_rules, state, ui, [&](auto endpoint, auto control) {
        return load_access_rules_job(client(std::move(endpoint), control), network);
      }))
    ++page.rules_changes;
  if (refresh_page_data(page.port_rules, state, ui, [&](auto endpoint, auto control) {
        return load_port_rules_job(client(std::move(endpoint), control), network);
      }))
    ++page.rules_changes;
}

}  // namespace

void who_can_do_what(DesktopApp& app, UiContext& ui) {
  keep_rules_fresh(app, ui);
  auto& page = app.machines;
  if (!page.access_rules.value) return;
  static const std::vector<proto::PortRule> no_port_rules;
  const auto& state = app.state;
  vspace(18);
  // The networks behind machines and the exits are the page's offers,
  // which it loads for its cards.
  const auto routed = routed_rules(page.offers.value ? &*page.offers.value : nullptr,
                                   app.exit_offers.view.value ? &*app.exit_offers.view.value : nullptr, state.link.map);
  effective_access_table(page.effective, {page.rules_changes, state.link.changes}, *page.access_rules.value,
                         page.port_rules.value ? *page.port_rules.value : no_port_rules, routed, state.link.members,
                         state.link.me ? &*state.link.me : nullptr);
}

}  // namespace quorvel::desktop
