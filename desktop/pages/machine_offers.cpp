// What machines offer the network, for its admins: on the Machines page a
// card for each network behind a machine that waits for an answer, and in a
// machine's details its networks and its exit with the decisions that their
// state allows. The offers are page data: loaded when the page shows, when
// the link connects or its network data moves, and at least every 20 seconds.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <functional>

#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/remote_access.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/copyable_text.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/names/exits.hpp"
#include "mesh/names/subnets.hpp"
#include "mesh/rules/selectors.hpp"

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
  auto listing_exits = mesh::names::list_exits(link, page_data_every);
  auto exits = co_await std::move(listing_exits);
  if (!exits) co_return fail(std::move(exits).error());
  WaitingOffers out;
  out.signed_rules = view->signed_rules;
  for (const auto& offer : view->offers) {
    const bool approved = std::any_of(view->approved.begin(), view->approved.end(), [&](const auto& a) {
      return a.machine == offer.machine && a.subnet == offer.subnet;
    });
    if (!approved && !offer.refused) out.offers.push_back(offer);
  }
  out.every_offer = std::move(view->offers);
  out.approved = std::move(view->approved);
  out.subnet_rules = std::move(view->rules);
  out.exit_offers = std::move(exits->offers);
  out.approved_exits = std::move(exits->approved);
  out.exit_rules = std::move(exits->rules);
  co_return out;
}

enum class Decision { approve, refuse, take_back, try_first };

// Carries out an admin's decision about a network behind a machine (a
// route by its number for the last two); `done` is the toast of a success.
Task<Result<std::string>> decide_network(mesh::names::Link link, Decision decision, proto::Offer offer,
                                         std::uint64_t number, std::string done) {
  namespace nm = mesh::names;
  Result<void> outcome;
  switch (decision) {
    case Decision::approve: {
      auto asking = nm::approve_subnet(link, offer.machine, offer.subnet, page_data_every);
      auto r = co_await std::move(asking);
      if (!r) outcome = fail(std::move(r).error());
      break;
    }
    case Decision::refuse: {
      auto asking = nm::refuse_subnet(link, offer.machine, offer.subnet, page_data_every);
      outcome = co_await std::move(asking);
      break;
    }
    case Decision::take_back: {
      auto asking = nm::unapprove_subnet(link, number, page_data_every);
      auto r = co_await std::move(asking);
      if (!r) outcome = fail(std::move(r).error());
      break;
    }
    case Decision::try_first: {
      auto asking = nm::prefer_subnet_approval(link, number, page_data_every);
      auto r = co_await std::move(asking);
      if (!r) outcome = fail(std::move(r).error());
      break;
    }
  }
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return done;
}

// The same for a machine's offer to be an exit.
Task<Result<std::string>> decide_exit(mesh::names::Link link, Decision decision, proto::EndpointId machine,
                                      std::uint64_t number, std::string done) {
  namespace nm = mesh::names;
  Result<void> outcome;
  switch (decision) {
    case Decision::approve: {
      auto asking = nm::approve_exit(link, machine, page_data_every);
      auto r = co_await std::move(asking);
      if (!r) outcome = fail(std::move(r).error());
      break;
    }
    case Decision::refuse: {
      auto asking = nm::refuse_exit(link, machine, page_data_every);
      outcome = co_await std::move(asking);
      break;
    }
    case Decision::take_back: {
      auto asking = nm::unapprove_exit(link, number, page_data_every);
      auto r = co_await std::move(asking);
      if (!r) outcome = fail(std::move(r).error());
      break;
    }
    case Decision::try_first: {
      auto asking = nm::prefer_exit(link, number, page_data_every);
      auto r = co_await std::move(asking);
      if (!r) outcome = fail(std::move(r).error());
      break;
    }
  }
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return done;
}

enum class OfferState { offered, refused, approved };

// One line of a machine's networks: an approved route, or an offer that no
// approved route matches.
struct OfferEntry {
  OfferState state = OfferState::offered;
  // An approved route whose machine still offers its network.
  bool still_offered = false;
  // The route's number in the rules.
  std::uint64_t number = 0;
  proto::EndpointId machine{};
  // Approved routes for the same network before this one; 0: tried first.
  std::size_t position = 0;
  proto::Subnet network;
};

// IPv4 before IPv6, then by address, then by length.
bool network_less(const proto::Subnet& a, const proto::Subnet& b) {
  if (a.address.is_v4() != b.address.is_v4()) return a.address.is_v4();
  const auto x = a.address.octets(), y = b.address.octets();
  if (!std::equal(x.begin(), x.end(), y.begin(), y.end()))
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  return a.length < b.length;
}

std::vector<OfferEntry> merge_offers(const std::vector<mesh::rules::Approval>& approved,
                                     const std::vector<proto::Offer>& offers) {
  std::vector<OfferEntry> out;
  for (std::size_t i = 0; i < approved.size(); ++i) {
    const auto& a = approved[i];
    OfferEntry e{OfferState::approved, false, a.id, a.machine, 0, a.subnet};
    e.still_offered = std::any_of(offers.begin(), offers.end(), [&](const proto::Offer& o) {
      return o.machine == a.machine && o.subnet == a.subnet;
    });
    e.position =
        static_cast<std::size_t>(std::count_if(approved.begin(), approved.begin() + static_cast<std::ptrdiff_t>(i),
                                               [&](const mesh::rules::Approval& b) { return b.subnet == a.subnet; }));
    out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OfferEntry& a, const OfferEntry& b) { return network_less(a.network, b.network); });
  for (const auto& o : offers) {
    const bool matched = std::any_of(approved.begin(), approved.end(), [&](const mesh::rules::Approval& a) {
      return a.machine == o.machine && a.subnet == o.subnet;
    });
    if (!matched)
      out.push_back({o.refused ? OfferState::refused : OfferState::offered, false, o.since_ms, o.machine, 0, o.subnet});
  }
  return out;
}

// Whether a rule for a network behind machines targets a network that
// overlaps this one.
bool rule_reaches_network(const std::vector<mesh::rules::SubnetRule>& rules, const proto::Subnet& network) {
  return std::any_of(rules.begin(), rules.end(), [&](const mesh::rules::SubnetRule& r) {
    const proto::Subnet& target = r.spec.to;
    if (target.address.is_v4() != network.address.is_v4()) return false;
    return target.length <= network.length ? target.contains(network.address) : network.contains(target.address);
  });
}

struct StateLine {
  std::string_view text;
  Rgba colour;
};

StateLine offer_state_line(const OfferEntry& e, bool reached, bool signed_rules) {
  switch (e.state) {
    case OfferState::refused:
      return {"Refused by an admin.", colour::muted};
    case OfferState::approved:
      if (!e.still_offered) return {"Approved, but the machine does not offer it any more.", colour::warning};
      if (!reached) return {"Approved. Nobody can use it until a rule allows something there.", colour::warning};
      if (e.position == 0) return {"Approved.", colour::success};
      return {"Approved, for when other machines with this network are away.", colour::success};
    case OfferState::offered:
      if (signed_rules) return {"Offered, and waits for an admin.", colour::warning};
      return {"Offered. Approving it needs rules that admins sign.", colour::muted};
  }
  return {"", colour::muted};
}

constexpr std::string_view needs_signed_rules = "Approving needs rules that admins sign";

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
            decide_network(link, Decision::approve, offer, 0, fmt::format("{} now reaches {}", machine, subnet)));
      ImGui::EndDisabled();
      if (!can_approve && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        plain_label(needs_signed_rules);
        ImGui::EndTooltip();
      }
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Refuse"))
        page.offer_job = spawn_ui_job<std::string>(
            state.executor, ui.repainter(),
            decide_network(link, Decision::refuse, offer, 0, fmt::format("Refused {} behind {}", subnet, machine)));
    });
    ImGui::PopID();
    vspace(14);
  }
}

namespace {

// One decision button: off while a decision runs, without the control
// plane's id, or for `refused` (its reason shown on hover).
bool decision_button(DesktopApp& app, std::string_view label, bool accent,
                     std::optional<std::string_view> refused = std::nullopt) {
  const auto& state = app.state;
  std::optional<std::string_view> reason = refused;
  if (!reason && app.machines.offer_job) reason = "Another decision is being made";
  if (!reason && !state.link.control) reason = "Waiting for the control plane";
  return guarded(reason,
                 [&] { return accent ? accent_button(std::nullopt, label) : plain_button(std::nullopt, label); });
}

}  // namespace

bool machine_offer_sections(DesktopApp& app, UiContext& ui, const proto::Device& machine) {
  auto& state = app.state;
  auto& page = app.machines;
  if (!state.is_admin() || !page.offers.value || !state.endpoint) return false;
  bool to_access = false;
  const WaitingOffers& data = *page.offers.value;
  const bool signed_rules = data.signed_rules;
  const auto start = [&](Decision decision, const proto::Subnet& network, std::uint64_t number, std::string done) {
    if (!state.link.control) return;
    page.offer_job =
        spawn_ui_job<std::string>(state.executor, ui.repainter(),
                                  decide_network(names_link(state, state.endpoint, *state.link.control), decision,
                                                 proto::Offer{machine.id, network, 0, false}, number, std::move(done)));
  };

  vspace(8);
  heading_with_help("Networks behind it", "Networks behind machines");
  std::size_t shown = 0;
  for (const auto& e : merge_offers(data.approved, data.every_offer)) {
    if (e.machine != machine.id) continue;
    ++shown;
    const std::string network = e.network.to_string();
    const StateLine line = offer_state_line(e, rule_reaches_network(data.subnet_rules, e.network), signed_rules);
    ImGui::PushID(fmt::format("network-{}-{}", network, e.number).c_str());
    status_dot(line.colour);
    ImGui::SameLine();
    ImGui::PushFont(ui_fonts().mono);
    copyable_text(network, network, "the network");
    ImGui::PopFont();
    switch (e.state) {
      case OfferState::offered:
      case OfferState::refused:
        if (!signed_rules) break;
        ImGui::SameLine();
        if (decision_button(app, "Approve", true))
          start(Decision::approve, e.network, 0, fmt::format("{} now reaches {}", machine.name, network));
        if (e.state == OfferState::offered) {
          ImGui::SameLine();
          if (decision_button(app, "Refuse", false))
            start(Decision::refuse, e.network, 0, fmt::format("Refused {} behind {}", network, machine.name));
        }
        break;
      case OfferState::approved:
        if (e.position > 0) {
          ImGui::SameLine();
          if (decision_button(app, "Try it first", false))
            start(Decision::try_first, e.network, e.number,
                  fmt::format("{} is tried through {} first", network, machine.name));
        }
        ImGui::SameLine();
        if (decision_button(app, "Take back", false))
          start(Decision::take_back, e.network, e.number,
                fmt::format("{} behind {} cannot be used any more", network, machine.name));
        break;
    }
    muted_label(line.text);
    // A new rule for the network, to be finished on the Access page.
    if (e.state == OfferState::approved && !rule_reaches_network(data.subnet_rules, e.network) &&
        text_button("Add a rule")) {
      RuleForm form;
      form.where = 3;
      form.behind = network;
      form.ports = "";
      app.access.form = std::move(form);
      state.events.push_back(app_event::OpenPage{Page::access});
      to_access = true;
    }
    ImGui::PopID();
    vspace(4);
  }
  if (shown == 0) muted_label("Reach printers, cameras and servers in the network of this machine through it.");

  // The exit: its offer and its approval, merged as the networks are.
  const auto offer = std::find_if(data.exit_offers.begin(), data.exit_offers.end(),
                                  [&](const proto::ExitOffer& o) { return o.machine == machine.id; });
  const auto approved = std::find_if(data.approved_exits.begin(), data.approved_exits.end(),
                                     [&](const mesh::rules::ExitApproval& a) { return a.machine == machine.id; });
  const bool offers_exit = offer != data.exit_offers.end();
  const bool is_exit = approved != data.approved_exits.end();
  if (!offers_exit && !is_exit) return to_access;
  StateLine line;
  if (is_exit) {
    const bool named = std::any_of(data.exit_rules.begin(), data.exit_rules.end(), [&](const mesh::rules::ExitRule& r) {
      return mesh::rules::selector_matches(r.spec.via, machine);
    });
    if (!offers_exit)
      line = {"Approved, but it does not offer to be an exit any more.", colour::warning};
    else if (named)
      line = {"Approved. Devices that a rule names can leave through it.", colour::success};
    else
      line = {"Approved. Nobody can use it before a rule allows it.", colour::warning};
  } else if (offer->refused) {
    line = {"It offers to be an exit, and an admin said no.", colour::muted};
  } else if (signed_rules) {
    line = {"It offers to be an exit, and waits for an answer.", colour::warning};
  } else {
    line = {"It offers to be an exit. Approving it needs signed rules.", colour::warning};
  }
  const auto start_exit = [&](Decision decision, std::uint64_t number, std::string done) {
    if (!state.link.control) return;
    page.offer_job = spawn_ui_job<std::string>(state.executor, ui.repainter(),
                                               decide_exit(names_link(state, state.endpoint, *state.link.control),
                                                           decision, machine.id, number, std::move(done)));
  };
  vspace(8);
  heading_with_help("Exits", "Exits");
  ImGui::PushID("exit");
  status_dot(line.colour);
  ImGui::SameLine();
  muted_label(line.text);
  if (is_exit) {
    if (approved != data.approved_exits.begin()) {
      if (decision_button(app, "Try it first", false))
        start_exit(Decision::try_first, approved->id, fmt::format("{} is tried first as an exit", machine.name));
      ImGui::SameLine();
    }
    if (decision_button(app, "Take back", false))
      start_exit(Decision::take_back, approved->id, fmt::format("{} is no exit any more", machine.name));
  } else {
    const auto no_signed = signed_rules ? std::nullopt : std::optional<std::string_view>(needs_signed_rules);
    if (decision_button(app, "Approve", true, no_signed))
      start_exit(Decision::approve, 0, fmt::format("{} is now an exit", machine.name));
    if (!offer->refused) {
      ImGui::SameLine();
      if (decision_button(app, "Refuse", false))
        start_exit(Decision::refuse, 0, fmt::format("{} is not to be an exit", machine.name));
    }
  }
  ImGui::PopID();
  return to_access;
}

}  // namespace quorvel::desktop
