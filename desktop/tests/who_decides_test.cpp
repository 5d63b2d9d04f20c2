// The Who decides tab against the test world: an admin turns the signed
// rules on from the app, proving the new recovery code written down, a
// wrong code on the way back is refused, two machines take the signed
// version up, a new computer of the admin brings the network back with the
// code once the admin's devices are lost, and the codes themselves.

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <set>

#include "desktop/netset/trust_prompt.hpp"
#include "desktop/pages/leave_cost.hpp"
#include "desktop/state/page_client.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/signatures.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/guide.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::appears_soon;
using testing::toast_shown;

std::vector<std::string> groups_of(const std::string& code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size(); i += 5) out.push_back(code.substr(i, 4));
  return out;
}

TEST(WhoDecides, AnAdminTurnsSignedRulesOnAfterTypingBackTheNewCode) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::who_decides});
  ASSERT_TRUE(appears_soon(t, "Turn on signed rules"));
  EXPECT_TRUE(t.ui.shows("The network\u2019s server decides who may do what."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Turn on signed rules"));
  ASSERT_TRUE(appears_soon(t, "This cannot be turned off again."));
  EXPECT_TRUE(t.ui.shows("desk \u00B7 carol@example.com")) << "the admin's device that will sign";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Go on"));
  ASSERT_TRUE(appears_soon(t, "Write down your recovery code"));
  auto& prompt = *t.app->settings_pages.trust;
  auto& form = std::get<trust_prompt::WriteDown>(prompt).form;
  EXPECT_TRUE(
      t.ui.shows("It brings your network back when all admins\u2019 devices are lost. Signed rules start once "
                 "you wrote it down."));
  const auto groups = groups_of(form.code);
  const std::string first = groups[form.first_group], second = groups[form.second_group];

  // The groups in the wrong order are refused, and nothing is signed.
  t.ui.type_text(second + " " + first);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "I wrote it down"));
  ASSERT_TRUE(appears_soon(t, "That is not what the code has there."));
  EXPECT_EQ(s.world.newest_stored(), 0u) << "a version was proposed";

  // The field has the focus again; the wrong entry is rubbed out key by key.
  for (int i = 0; i < 40 && !form.typed.empty(); ++i) {
    t.ui.key(ImGuiKey_Backspace, true);
    t.frame();
    t.ui.key(ImGuiKey_Backspace, false);
    t.frame();
  }
  ASSERT_EQ(form.typed.view(), "");
  t.ui.type_text(first + "-" + second);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "I wrote it down"));
  ASSERT_TRUE(t.frames_until([&] { return toast_shown(t, "The rules of your network are signed now"); }, 60s))
      << (t.app->settings_pages.trust && std::holds_alternative<trust_prompt::WriteDown>(*t.app->settings_pages.trust)
              ? std::get<trust_prompt::WriteDown>(*t.app->settings_pages.trust).form.error.value_or("running")
              : "closed");
  EXPECT_FALSE(t.app->settings_pages.trust);
  EXPECT_GE(s.world.newest_stored(), 1u);
  ASSERT_TRUE(appears_soon(t, "The admins\u2019 devices decide who may do what, and the machines check it."));
  EXPECT_TRUE(t.ui.shows("Signed by desk."));
  EXPECT_TRUE(t.ui.shows("There is a recovery code."));
  // The fingerprint is copied with a toast that says so.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy the fingerprint"));
  t.frame();
  const auto kept = s.world.kept(s.desk);
  ASSERT_TRUE(kept);
  EXPECT_EQ(t.ui.clipboard, mesh::rules::signers_fingerprint(kept->newest().header));
  EXPECT_TRUE(t.ui.shows(t.ui.clipboard));
  EXPECT_TRUE(toast_shown(t, "Fingerprint copied"));
  // The tab's title has its help, which opens the guide on signed rules.
  ASSERT_TRUE(t.ui.click_on(*t.app, "What is \u201CWho decides\u201D?"));
  ASSERT_TRUE(appears_soon(t, "It cannot be turned off again."));
  EXPECT_EQ(guide_open_topic(), guide_topic_from_name("Who decides"));
  EXPECT_TRUE(t.ui.shows("Then sign in on another device, by email or with an invite, choose \u201c"
                         "All admins\u2019 devices are lost\u201d there, and type the code."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  EXPECT_FALSE(guide_open_topic());
  // The machine announces its post-quantum key, and the admin's app takes
  // it into the rules by itself, in one version after the first.
  ASSERT_TRUE(s.frames_until_keys_bound()) << "the machine's announced key was not recorded";
  const auto versions = s.world.newest_stored();
  EXPECT_EQ(versions, 2u);
  // The machine takes the newest signed version up and stays in the
  // network (until then the tab counts it among those not checking yet).
  EXPECT_TRUE(appears_soon(t, "1 of 1 machines check signatures.", 60s));

  // A wrong code on the way back is refused in the dialog, and nothing changes.
  t.app->settings_pages.trust = trust_prompt::Recover{};
  ASSERT_TRUE(appears_soon(t, "Come back with the recovery code"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "eight groups of four letters and digits"));
  t.ui.type_text("AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Go on"));
  auto& recover = std::get<trust_prompt::Recover>(*t.app->settings_pages.trust);
  ASSERT_TRUE(t.frames_until([&] { return recover.error.has_value(); }, 30s));
  t.frame();
  EXPECT_EQ(*recover.error, "This is not the recovery code of this network.");
  EXPECT_TRUE(t.ui.shows(*recover.error));
  EXPECT_TRUE(std::holds_alternative<trust_prompt::Recover>(*t.app->settings_pages.trust)) << "no new code to write";
  EXPECT_EQ(s.world.newest_stored(), versions);

  // The link asks for a recovery code while a prompt is open: the request
  // waits for it to close, and then the prompt to write one down opens by
  // itself. The "close recovery code" event drops it.
  t.app->link->want_recovery_code();
  t.frame();
  EXPECT_TRUE(std::holds_alternative<trust_prompt::Recover>(*t.app->settings_pages.trust));
  t.app->state.events.push_back(app_event::CloseRecoveryCode{});
  t.frame();
  ASSERT_TRUE(appears_soon(t, "Write down your recovery code"));
  const auto* asked = std::get_if<trust_prompt::WriteDown>(&*t.app->settings_pages.trust);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<code_purpose::First>(asked->form.purpose));
  t.app->state.events.push_back(app_event::CloseRecoveryCode{});
  t.frame();
  t.frame();
  EXPECT_FALSE(t.app->settings_pages.trust);
  EXPECT_FALSE(t.ui.shows("Write down your recovery code"));
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

// The code that the dialog shows is typed back group by group, as a person
// copies it from paper; the dialog then records it.
std::string write_down_and_type_back(testing::TestApp& t) {
  if (!appears_soon(t, "Write down your recovery code")) return {};
  const auto& form = std::get<trust_prompt::WriteDown>(*t.app->settings_pages.trust).form;
  const std::string code = form.code;
  const auto groups = groups_of(code);
  t.ui.type_text(groups[form.first_group] + " " + groups[form.second_group]);
  t.frame();
  if (!t.ui.click_on(*t.app, "I wrote it down")) return {};
  return code;
}

// An admin turns signed rules on from the Who decides tab; the recovery
// code written down, or empty when a step did not show.
std::string turn_on_signed_rules(testing::TestApp& t) {
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::who_decides});
  if (!appears_soon(t, "Turn on signed rules") || !t.ui.click_on(*t.app, "Turn on signed rules")) return {};
  if (!appears_soon(t, "Go on") || !t.ui.click_on(*t.app, "Go on")) return {};
  return write_down_and_type_back(t);
}

// The rules the admin's device holds bind a post-quantum key of each device.
bool binds_keys_of(testing::ServedApp& s, std::span<const proto::EndpointId> devices) {
  auto kept = s.world.kept(s.desk);
  if (!kept || !kept->document.pq) return false;
  const auto& keys = kept->document.pq->keys;
  return std::all_of(devices.begin(), devices.end(), [&](const proto::EndpointId& device) {
    return std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return key.first == device; });
  });
}

TEST(WhoDecides, TwoMachinesTakeUpTheFirstSignedVersionAndStayInTheNetwork) {
  testing::ServedApp s({.role = proto::Role::Admin});
  auto pi = s.runtime.block_on(daemon::testing::serve_machine(s.world, s.runtime.block_on(s.world.join_machine("pi"))));
  ASSERT_TRUE(s.runtime.block_on(daemon::testing::until_online(s.world, pi))) << pi.err();
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.machines.size() == 2; }));
  ASSERT_FALSE(turn_on_signed_rules(t).empty());
  ASSERT_TRUE(t.frames_until([&] { return toast_shown(t, "The rules of your network are signed now"); }, 60s));

  // The first version is the admin's device's, signed with both its keys.
  auto first = s.world.kept(s.desk);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers.front().header.number, 1u);
  EXPECT_EQ(first->headers.front().by, s.desk.id());
  EXPECT_FALSE(first->headers.front().sig.empty());
  ASSERT_FALSE(first->seals.empty()) << "no post-quantum signature";

  // Both machines announce their keys, which the app takes into the rules,
  // and check the newest version; the network still sees them both.
  const proto::EndpointId devices[] = {s.desk.id(), s.machine->id(), pi.id()};
  ASSERT_TRUE(t.frames_until([&] { return binds_keys_of(s, devices); }, 60s));
  // Until both have checked the new version they are catching up, not out of date.
  bool said_update = false;
  ASSERT_TRUE(t.frames_until(
      [&] {
        said_update |= t.ui.shows("They need an update of Quorvel");
        return t.ui.shows("2 of 2 machines check signatures.");
      },
      60s));
  EXPECT_FALSE(said_update);
  EXPECT_TRUE(t.ui.shows("Signatures are post-quantum as well."));
  EXPECT_TRUE(t.ui.shows("3 of 3 devices prove a post-quantum key on every connection."));
  ASSERT_TRUE(s.runtime.block_on(daemon::testing::until_online(s.world, *s.machine)));
  ASSERT_TRUE(s.runtime.block_on(daemon::testing::until_online(s.world, pi)));
  EXPECT_TRUE(t.frames_until([&] {
    return t.app->state.machines.size() == 2 && std::all_of(t.app->state.machines.begin(), t.app->state.machines.end(),
                                                            [](const proto::Device& d) { return d.online; });
  }));
  EXPECT_EQ(s.runtime.block_on(pi.stop()), 0);
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

// A machine that joined with its ticket is let in by its claim alone; the
// admin's app takes it into the next signed version by itself, though
// every post-quantum key is bound already.
TEST(WhoDecides, TheAdminsAppTakesAMachineThatJoinedByItsTicketIntoTheNextVersion) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_FALSE(turn_on_signed_rules(t).empty());
  ASSERT_TRUE(t.frames_until([&] { return toast_shown(t, "The rules of your network are signed now"); }, 60s));
  // nas announced its key and the app took it in: nothing else to record.
  const proto::EndpointId bound[] = {s.desk.id(), s.machine->id()};
  ASSERT_TRUE(t.frames_until([&] { return binds_keys_of(s, bound); }, 60s));

  auto client = rules_client_of(t.app->state);
  ASSERT_TRUE(client && t.app->state.link.network_id);
  const proto::control_request::CreateJoinKey options{proto::DeviceKind::Agent, proto::Role::Member, true, 3600, {}};
  auto made = s.runtime.block_on(mesh::create_join_key(*client, *t.app->state.link.network_id, options));
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(made->ticket.trust);
  const proto::TicketTrust trust = *made->ticket.trust;
  auto backup = s.world.enrol_machine("backup");
  const mesh::rules::OwnClaim claim{
      proto::Place::Machine,
      mesh::rules::sign_claim(trust.network, trust.secret, trust.pass, backup.id(), proto::Place::Machine)};
  auto keeper = s.world.keeper(backup);
  ASSERT_TRUE(mesh::rules::keeper_join(*keeper, "office", trust, claim));
  auto shown = s.runtime.block_on(mesh::sync_signed_rules(backup.client, *keeper));
  ASSERT_TRUE(shown) << shown.error().text();

  EXPECT_TRUE(t.frames_until(
      [&] {
        auto kept = s.world.kept(s.desk);
        return kept && mesh::rules::find_member(kept->document, backup.id()) && kept->claims.empty();
      },
      60s))
      << "the claim was not taken into a version";
  client.reset();
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

// Signed rules made from the control plane's records, which did not know
// when the admin's device joined, leave its own entry without a time: the
// admin's app writes the time of a new version of its own into it, without
// being asked, and the control plane takes that version.
TEST(WhoDecides, TheAdminsAppGivesItsOwnEntryWithoutATimeTheTimeOfANewVersion) {
  testing::ServedApp s({.role = proto::Role::Admin});
  const auto since = mesh::rules::unix_now_ms();
  auto draft = mesh::rules::first_signed_rules(s.world.overview(s.desk.id()), s.desk.id(), since);
  ASSERT_TRUE(draft) << draft.error().text();
  for (auto& device : draft->document.devices)
    if (device.id == s.desk.id()) device.renewed_ms = 0;
  auto version = mesh::rules::make_next_version(std::move(*draft), nullptr, s.desk.endpoint->secret_key());
  ASSERT_TRUE(version && *version);
  auto proposed = s.runtime.block_on(mesh::ask_trust(s.desk.client, quorvel::testing::propose_request(**version)));
  ASSERT_TRUE(proposed && std::holds_alternative<proto::trust_answer::Done>(*proposed));
  ASSERT_EQ(s.world.newest_stored(), 1u);

  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  std::uint64_t written = 0;
  ASSERT_TRUE(t.frames_until(
      [&] {
        auto kept = s.world.kept(s.desk);
        const auto* own = kept ? mesh::rules::find_member(kept->document, s.desk.id()) : nullptr;
        written = own ? own->renewed_ms : 0;
        return written != 0;
      },
      60s))
      << "the own entry kept no time";
  EXPECT_GE(written, since);
  EXPECT_LE(written, mesh::rules::unix_now_ms());
  EXPECT_GT(s.world.newest_stored(), 1u) << "the control plane holds no later version";
  auto kept = s.world.kept(s.desk);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->headers.back().by, s.desk.id()) << "the version is the admin device's own";
  EXPECT_EQ(s.stop(), 0);
}

TEST(WhoDecides, WithAllAdminsDevicesLostANewDeviceBringsTheNetworkBackWithTheCode) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  std::string code;
  {
    auto& t = *s.app;
    code = turn_on_signed_rules(t);
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(t.frames_until([&] { return toast_shown(t, "The rules of your network are signed now"); }, 60s));
    ASSERT_TRUE(s.frames_until_keys_bound()) << "the devices' post-quantum keys were not recorded";
    ASSERT_TRUE(appears_soon(t, "1 of 1 machines check signatures.", 60s));
  }
  const auto before = s.world.newest_stored();
  // Leaving would have said the way back that follows.
  EXPECT_EQ(leave_cost_text(s.app->app->state),
            "This is the only device that signs the network\u2019s rules. Once it leaves, nobody can invite people, "
            "approve devices or change who may do what, until somebody signs in on another device, by email or with "
            "an invite, and types the network\u2019s recovery code there under \u201cAll admins\u2019 devices are "
            "lost\u201d.");
  // The admin's only device is gone with everything it kept.
  s.app.reset();
  auto membership = mesh::load_membership(s.desk.state);
  ASSERT_TRUE(membership && *membership);
  std::filesystem::remove_all(s.desk.state);

  // The admin signs in on a new computer (as the e-mail road enrols it and
  // writes its membership), which waits for a yes that nobody can give.
  auto laptop = s.world.enrol_app("carol@example.com", "laptop");
  auto joined = **membership;
  joined.name = laptop.name;
  ASSERT_TRUE(mesh::save_membership(joined, laptop.state));
  ASSERT_TRUE(
      crypto::write_new_file(laptop.state / crypto::device_key_file_name, laptop.endpoint->secret_key().seed()));
  s.runtime.block_on(laptop.endpoint->close());
  s.app = std::make_unique<testing::TestApp>(testing::AppOptions{.endpoint = testing::ServedApp::every_address()},
                                             laptop.state);
  auto& t = *s.app;
  ASSERT_TRUE(appears_soon(t, "All admins\u2019 devices are lost", 60s)) << t.app->state.link.state.text;
  ASSERT_TRUE(t.ui.click_on(*t.app, "All admins\u2019 devices are lost"));
  ASSERT_TRUE(appears_soon(t, "Come back with the recovery code"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "eight groups of four letters and digits"));
  t.ui.type_text(code);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Go on"));
  ASSERT_TRUE(t.frames_until(
      [&] {
        return t.app->settings_pages.trust &&
               std::holds_alternative<trust_prompt::WriteDown>(*t.app->settings_pages.trust);
      },
      60s))
      << (t.app->settings_pages.trust && std::holds_alternative<trust_prompt::Recover>(*t.app->settings_pages.trust)
              ? std::get<trust_prompt::Recover>(*t.app->settings_pages.trust).error.value_or("running")
              : "closed");
  EXPECT_TRUE(appears_soon(t, "The code you typed only works once. This one is for the next time."));
  EXPECT_EQ(s.world.newest_stored(), before) << "checking the code changed nothing";
  const std::string next = write_down_and_type_back(t);
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, code);
  ASSERT_TRUE(
      t.frames_until([&] { return toast_shown(t, "This computer is the admin\u2019s device of your network now"); }, 60s))
      << (t.app->settings_pages.trust && std::holds_alternative<trust_prompt::WriteDown>(*t.app->settings_pages.trust)
              ? std::get<trust_prompt::WriteDown>(*t.app->settings_pages.trust).form.error.value_or("running")
              : "closed");
  // The new admin's app may add its own announced key in a version after it.
  EXPECT_GE(s.world.newest_stored(), before + 1);
  auto kept = s.world.kept(laptop);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->newest().header.signers, std::vector<proto::Bytes32>{laptop.id()});
  // Until its own post-quantum key is in the rules the new admin's app
  // signs one more version; the tab is looked at once that one is kept.
  ASSERT_TRUE(t.frames_until(
      [&] {
        auto now = s.world.kept(laptop);
        if (!now || now->newest().header.signers != std::vector<proto::Bytes32>{laptop.id()} || !now->document.pq)
          return false;
        const auto& keys = now->document.pq->keys;
        return std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == laptop.id(); });
      },
      60s));
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.is_admin(); }, 60s)) << "the app never knew it is the admin's";

  // The new computer is the network's admin device: its pages open, it signs,
  // and the machine checks the version that the code signed.
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::who_decides});
  ASSERT_TRUE(appears_soon(t, "Signed by laptop.", 60s)) << "tab " << int(t.app->network_tab);
  EXPECT_TRUE(t.ui.shows("There is a recovery code."));
  EXPECT_TRUE(appears_soon(t, "1 of 1 machines check signatures.", 60s));
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

TEST(WhoDecides, RecoveryCodesAndTheGroupsTypedBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = new_recovery_code();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 39u);
    for (std::size_t j = 0; j < code->size(); ++j) {
      if (j % 5 == 4)
        EXPECT_EQ((*code)[j], '-');
      else
        EXPECT_NE(recovery_alphabet.find((*code)[j]), std::string_view::npos) << *code;
    }
    seen.insert(*code);
    std::optional<TrustPrompt> slot;
    ASSERT_TRUE(start_recovery_code(slot, code_purpose::First{}));
    const auto& form = std::get<trust_prompt::WriteDown>(*slot).form;
    EXPECT_LT(form.first_group, form.second_group);
    EXPECT_LE(form.second_group, 7u);
  }
  EXPECT_EQ(seen.size(), 200u);

  const std::string code = "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH";
  struct Case {
    std::string typed;
    bool match;
  };
  const Case cases[] = {
      {"cccc ffff", true},  {"CCCC-FFFF", true}, {" cc cc\tff-ff ", true},
      {"FFFF CCCC", false}, {"CCCC", false},     {"CCCCFFFFX", false},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery_groups_match(2, 5, code, c.typed), c.match) << c.typed;
}

}  // namespace
}  // namespace quorvel::desktop
