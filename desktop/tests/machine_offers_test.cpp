// What machines offer, as an admin reads it: the approved routes and the
// offers merged into one list in words, the rules that reach a network,
// the exits merged the same way, and the app's one view of the exits with
// its cards and the outcomes of its change.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/pages/machines_parts.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/page_only.hpp"

namespace quorvel::desktop {
namespace {

proto::Subnet net(const char* text) { return proto::Subnet::parse(text).value(); }
proto::EndpointId id(std::uint8_t n) {
  proto::EndpointId out;
  out.fill(n);
  return out;
}

TEST(MachineOffers, ApprovedRoutesAndOffersInWords) {
  const std::vector<mesh::rules::Approval> approved = {
      {7, id(2), net("10.1.2.0/24")}, {8, id(1), net("10.1.2.0/24")}, {9, id(1), net("fd00::/64")},
      {10, id(3), net("192.168.5.0/24")}, {11, id(1), net("10.0.0.0/8")}};
  const std::vector<proto::Offer> offers = {{id(2), net("10.1.2.0/24"), 100, false},
                                            {id(1), net("10.1.2.0/24"), 101, false},
                                            {id(1), net("fd00::/64"), 102, false},
                                            {id(1), net("10.0.0.0/8"), 103, false},
                                            {id(1), net("192.168.7.7"), 104, false},
                                            {id(2), net("172.16.0.0/16"), 105, true}};
  const std::vector<mesh::rules::SubnetRule> rules = {{20, {proto::selector::Any{}, net("10.1.2.5"), {}}}};
  struct Want {
    std::string network;
    std::uint8_t machine;
    std::size_t position;
    std::string_view line;
  };
  // IPv4 first, then by address and length; the second machine of a
  // network is the one tried when the first is away.
  const Want want[] = {
      {"10.0.0.0/8", 1, 0, "Approved."},
      {"10.1.2.0/24", 2, 0, "Approved."},
      {"10.1.2.0/24", 1, 1, "Approved, for when other machines with this network are away."},
      {"192.168.5.0/24", 3, 0, "Approved, but the machine does not offer it any more."},
      {"fd00::/64", 1, 0, "Approved. Nobody can use it until a rule allows something there."},
      {"192.168.7.7", 1, 0, "Offered, and waits for an admin."},
      {"172.16.0.0/16", 2, 0, "Refused by an admin."},
  };
  const auto merged = merge_offers(approved, offers);
  ASSERT_EQ(merged.size(), std::size(want));
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const auto& e = merged[i];
    SCOPED_TRACE(want[i].network);
    EXPECT_EQ(e.network.to_string(), want[i].network);
    EXPECT_EQ(e.machine, id(want[i].machine));
    EXPECT_EQ(e.position, want[i].position);
    EXPECT_EQ(offer_state_line(e, rule_reaches_network(rules, e.network), true).text, want[i].line);
  }
  EXPECT_EQ(merged[1].number, 7u) << "an approved route carries its number";
  EXPECT_EQ(merged[5].number, 104u) << "an offer its time";
  EXPECT_EQ(offer_state_line(merged[5], false, false).text, "Offered. Approving it needs rules that admins sign.");
}

TEST(MachineOffers, WhichRulesReachANetwork) {
  const auto rule = [](const char* to) {
    return std::vector<mesh::rules::SubnetRule>{{1, {proto::selector::Any{}, net(to), {}}}};
  };
  const auto approved = net("10.1.2.0/24");
  EXPECT_TRUE(rule_reaches_network(rule("10.0.0.0/8"), approved));
  EXPECT_TRUE(rule_reaches_network(rule("10.1.2.5"), approved));
  EXPECT_TRUE(rule_reaches_network(rule("10.1.2.0/24"), approved));
  EXPECT_FALSE(rule_reaches_network(rule("10.2.0.0/16"), approved));
  EXPECT_FALSE(rule_reaches_network(rule("fd00::/48"), approved)) << "another family";
  EXPECT_FALSE(rule_reaches_network({}, approved));
}

TEST(MachineOffers, ExitsMergedAsNetworksAre) {
  const std::vector<mesh::rules::ExitApproval> approved = {{4, id(1)}, {5, id(2)}};
  const std::vector<proto::ExitOffer> offers = {{id(3), 30, false}, {id(1), 31, false}, {id(4), 32, true}};
  const auto merged = merge_exits(approved, offers);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].state, OfferState::approved);
  EXPECT_TRUE(merged[0].still_offered);
  EXPECT_EQ(merged[0].number, 4u);
  EXPECT_EQ(merged[1].state, OfferState::approved);
  EXPECT_FALSE(merged[1].still_offered) << "approved, but it offers no more";
  EXPECT_EQ(merged[1].position, 1u);
  EXPECT_EQ(merged[2].machine, id(3));
  EXPECT_EQ(merged[2].state, OfferState::offered);
  EXPECT_EQ(merged[3].state, OfferState::refused);
}

// One network behind a machine, as its details list it: the network to
// copy (a single address without a length) and the decisions its state
// allows. Approving and refusing need the right to decide; an approved
// network is tried first only when others come before it.
struct OfferedRowCase {
  const char* what;
  OfferState state;
  bool may_decide;
  std::size_t position;
  const char* network;
  std::vector<std::string> buttons;
};
const OfferedRowCase* offered_row_case = nullptr;

TEST(MachineOffers, AnOfferedNetworksRowHasTheDecisionsItsStateAllows) {
  testing::TestApp t;
  testing::PageOnly page{*t.app, [](DesktopApp& app, UiContext& ui) {
                           const auto& c = *offered_row_case;
                           OfferEntry entry;
                           entry.state = c.state;
                           entry.position = c.position;
                           entry.network = net(c.network);
                           proto::Device machine;
                           machine.name = "nas";
                           machine.kind = proto::DeviceKind::Agent;
                           offered_network_row(colour::success, entry, c.may_decide, app, ui, machine);
                         }};
  const std::vector<std::string> all = {"Approve", "Refuse", "Try it first", "Take back"};
  const OfferedRowCase cases[] = {
      {"an offer, for who may decide", OfferState::offered, true, 0, "192.168.1.7", {"Approve", "Refuse"}},
      {"an offer, for who may not", OfferState::offered, false, 0, "192.168.1.7", {}},
      {"a refused network", OfferState::refused, true, 0, "fd00::/64", {"Approve"}},
      {"a refused network, for who may not", OfferState::refused, false, 0, "fd00::/64", {}},
      {"the first choice", OfferState::approved, true, 0, "10.1.2.0/24", {"Take back"}},
      {"the second choice", OfferState::approved, false, 1, "10.1.2.0/24", {"Try it first", "Take back"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offered_row_case = &c;
    t.ui.frame(page);
    t.ui.frame(page);
    const auto& drawn = drawn_items();
    const std::string copy = fmt::format("{}. Copy the network", c.network);
    EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [&](const DrawnItem& d) { return d.label == copy; }))
        << "the network as it is written, to copy";
    for (const auto& label : all)
      EXPECT_EQ(t.ui.shows(label), std::find(c.buttons.begin(), c.buttons.end(), label) != c.buttons.end()) << label;
  }
  offered_row_case = nullptr;
}

// The exits' view as the Machines page keeps and draws it, over made-up
// offers: a card for each offer that waits and whose machine the network
// lists, nothing for the rest; nothing kept once this device is no admin.
TEST(MachineOffers, TheExitViewDrawsACardForEachOfferThatWaits) {
  testing::TestApp t;
  testing::PageOnly page{*t.app, [](DesktopApp& app, UiContext& ui) {
                           refresh_exit_offers(app.exit_offers, app.state, ui);
                           show_exit_offer_cards(app.exit_offers, app.state, ui);
                         }};
  auto& state = t.app->state;
  auto machine = [](const char* name, std::uint8_t n) {
    proto::Device d;
    d.name = name;
    d.kind = proto::DeviceKind::Agent;
    d.id = id(n);
    return d;
  };
  // No control plane: the view keeps what it is given.
  state.link.state.status = LinkStatus::connected;
  state.link.me = machine("desk", 9);
  state.link.me->kind = proto::DeviceKind::Client;
  state.link.me->role = proto::Role::Admin;
  state.machines = {machine("waits", 1), machine("refused", 2), machine("exit", 3), machine("gone", 4)};
  mesh::names::ExitView view;
  view.signed_rules = true;
  // "exit" is approved and still offers, "gone" approved and offers no
  // more; machine 5 offers but is none of the network's machines.
  view.approved = {{7, id(3)}, {8, id(4)}};
  view.offers = {{id(1), 10, false}, {id(2), 11, true}, {id(3), 12, false}, {id(5), 13, false}};
  t.app->exit_offers.view.value = view;
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("waits offers to be an exit"));
  EXPECT_TRUE(t.ui.shows("Approve"));
  EXPECT_FALSE(t.ui.shows("This needs rules that admins sign.")) << "the rules are signed";
  for (const char* other : {"refused", "exit", "gone"})
    EXPECT_FALSE(t.ui.shows(fmt::format("{} offers to be an exit", other))) << other;
  EXPECT_EQ(merge_exits(view.approved, view.offers).size(), 5u) << "the approved exit that offers is listed once";

  // Unsigned rules: the card says what approving needs.
  t.app->exit_offers.view.value->signed_rules = false;
  t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("This needs rules that admins sign. Turn that on under Network, Who decides."));

  // A member's device keeps no offers at all.
  state.link.me->role = proto::Role::Member;
  t.ui.frame(page);
  EXPECT_FALSE(t.app->exit_offers.view.value);
  EXPECT_FALSE(t.ui.shows("waits offers to be an exit"));
}

// The outcome of the view's one change: a success drops the form and is a
// green toast; a failure is a sentence in the open form, else a red toast.
TEST(MachineOffers, TheExitViewTakesItsChangesOutcome) {
  testing::TestApp t;
  testing::PageOnly page{*t.app,
                         [](DesktopApp& app, UiContext& ui) { refresh_exit_offers(app.exit_offers, app.state, ui); }};
  auto& exits = t.app->exit_offers;
  auto& toasts = t.app->state.toasts;
  auto start = [&](std::optional<std::string> failure) {
    exits.change = spawn_ui_job<std::string>(t.app->state.executor, nullptr,
                                             [](std::optional<std::string> f) -> Task<Result<std::string>> {
                                               if (f) co_return fail(*f);
                                               co_return std::string("gw is an exit now");
                                             }(std::move(failure)));
    toasts.clear();
    return t.frames_until([&] {
      t.ui.frame(page);
      return !exits.change;
    });
  };
  struct Case {
    const char* what;
    bool form_open;
    std::optional<std::string> failure;
    std::optional<std::string> form_error;  // none: the form is gone
    std::optional<std::pair<std::string, Rgba>> toast;
  };
  const Case cases[] = {
      {"a failure with the form open", true, "no such exit", "No such exit.", std::nullopt},
      {"a failure without the form", false, "others keep changing the rules; try again in a moment", std::nullopt,
       std::pair<std::string, Rgba>{"Others keep changing the rules; try again in a moment.", colour::error}},
      {"a success", true, std::nullopt, std::nullopt,
       std::pair<std::string, Rgba>{"gw is an exit now", colour::success}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exits.form.reset();
    if (c.form_open) exits.form = ExitRuleForm{"role:member", "gw", std::nullopt};
    ASSERT_TRUE(start(c.failure));
    ASSERT_EQ(exits.form.has_value(), c.form_error.has_value());
    if (exits.form) {
      EXPECT_EQ(exits.form->error, c.form_error);
    }
    ASSERT_EQ(toasts.size(), c.toast ? 1u : 0u);
    if (c.toast) {
      EXPECT_EQ(toasts[0].text, c.toast->first);
      EXPECT_EQ(toasts[0].colour, c.toast->second);
    }
  }
}

}  // namespace
}  // namespace quorvel::desktop
