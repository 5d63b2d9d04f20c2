// The Machines page's cards for what machines offer: a network behind a
// machine that waits for an admin, with the buttons that approve or refuse
// it. The offers are page data: loaded when the page shows, when the link
// connects or its network data moves, and at least every 20 seconds.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <functional>

#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/names/subnets.hpp"

namespace quorvel::desktop {

// A card as tall as what `body` draws in it: fill and border go under the
// content once its size is known.
void list_card(float width, const std::function<void()>& body) {
  constexpr float margin = 16;
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + margin, start.y + margin});
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, {start.x + width, bottom}, u32(colour::card), 10);
  draw->AddRect(start, {start.x + width, bottom}, u32(colour::border), 10);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({width, 0});
}

namespace {

std::string machine_name(const AppState& state, const proto::EndpointId& id) {
  for (const auto& d : state.link.members)
    if (d.id == id) return d.name;
  return short_id(crypto::format_endpoint_id(id));
}


Task<Result<WaitingOffers>> load_waiting_offers(mesh::names::Link link) {
  auto listing = mesh::names::list_subnets(link, page_data_every);
  auto view = co_await std::move(listing);
  if (!view) co_return fail(std::move(view).error());
  WaitingOffers out;
  out.signed_rules = view->signed_rules;
  for (auto& offer : view->offers) {
    const bool approved = std::any_of(view->approved.begin(), view->approved.end(), [&](const auto& a) {
      return a.machine == offer.machine && a.subnet == offer.subnet;
    });
    if (!approved && !offer.refused) out.offers.push_back(std::move(offer));
  }
  co_return out;
}

// Approves or refuses the offer; `done` is the toast of a success.
Task<Result<std::string>> decide_offer(mesh::names::Link link, proto::Offer offer, bool approve, std::string done) {
  if (approve) {
    auto approving = mesh::names::approve_subnet(link, offer.machine, offer.subnet, page_data_every);
    auto approved = co_await std::move(approving);
    if (!approved) co_return fail(std::move(approved).error());
  } else {
    auto refusing = mesh::names::refuse_subnet(link, offer.machine, offer.subnet, page_data_every);
    auto refused = co_await std::move(refusing);
    if (!refused) co_return fail(std::move(refused).error());
  }
  co_return done;
}

}  // namespace

void machine_offer_cards(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  if (!state.is_admin()) return;

  if (auto outcome = take_job_result(page.offer_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome))
      success_toast(state, done->value);
    else
      error_toast(state, as_sentence(std::get<Failed>(*outcome).text));
    page.offers.wanted = true;
  }
  refresh_page_data(page.offers, state, ui,
                    [&state](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                      return load_waiting_offers(names_link(state, std::move(endpoint), control));
                    });
  if (!page.offers.value) return;

  const float width = ImGui::GetContentRegionAvail().x;
  for (const auto& offer : page.offers.value->offers) {
    const std::string machine = machine_name(state, offer.machine);
    const std::string subnet = offer.subnet.to_string();
    ImGui::PushID(fmt::format("offer-{}-{}", crypto::format_endpoint_id(offer.machine), subnet).c_str());
    list_card(width, [&] {
      heading_label(fmt::format("{} offers {}", machine, subnet));
      muted_label(
          "People can then reach computers in that network through this machine, as far as a rule under Access "
          "allows it. Approve it if you know this network.");
      if (!page.offers.value->signed_rules)
        coloured_label("This needs rules that admins sign. Turn that on under Network, Who decides.", colour::warning);
      vspace(4);
      if (page.offer_job) {
        spinner();
        return;
      }
      // Without the control plane's id there is nobody to ask; approving
      // also needs the rules that admins sign.
      if (!state.link.control) {
        muted_label("Waiting for the control plane\u2026");
        return;
      }
      const auto link = names_link(state, state.endpoint, *state.link.control);
      const bool can_approve = page.offers.value->signed_rules;
      ImGui::BeginDisabled(!can_approve);
      if (accent_button(Icon::check, "Approve") && can_approve)
        page.offer_job = spawn_ui_job<std::string>(
            state.executor, ui.repainter(),
            decide_offer(link, offer, true, fmt::format("{} now reaches {}", machine, subnet)));
      ImGui::EndDisabled();
      if (!can_approve && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        plain_label("Approving needs rules that admins sign");
        ImGui::EndTooltip();
      }
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Refuse"))
        page.offer_job = spawn_ui_job<std::string>(
            state.executor, ui.repainter(),
            decide_offer(link, offer, false, fmt::format("Refused {} behind {}", subnet, machine)));
    });
    ImGui::PopID();
    vspace(14);
  }
}

}  // namespace quorvel::desktop
