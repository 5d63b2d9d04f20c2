/*
 * Applies edits to a draft of the rules and checks what they leave in its document. Most tests
 * take one draft from draft_of and run several edits on it in turn, so later checks depend on what
 * earlier ones left behind. The test of repeated removal instead makes whole versions with
 * Network::next and passes each through accept_version, which moves the held rules forward.
 * Refused edits are matched by their exact text.
 */
#include "mesh/rules/device_edits.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/run_as.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::key_of;
using testing::Network;
using testing::t0;

// One minute after t0, so that a time written by an edit can be told from t0.
constexpr std::uint64_t t1 = t0 + 60'000;

proto::Waiting waiting(const crypto::SecretKey& key, std::string name, Place place,
                       std::optional<std::string> email = std::nullopt) {
  proto::Waiting w;
  w.id = key.public_key();
  w.name = std::move(name);
  w.place = place;
  w.email = std::move(email);
  return w;
}

// Sets just the key and the inviting device. The tests that use it only ask whether the invitation
// survives an edit.
Invite invite_by(const Bytes32& by) {
  Invite i;
  i.key = key_of(9).public_key();
  i.by = by;
  return i;
}

Draft draft_of(const Network& net, std::uint64_t time_ms = t1) {
  auto d = begin_draft(net.rules, net.admin.public_key(), time_ms);
  EXPECT_TRUE(d) << d.error().text();
  return std::move(*d);
}

// The version checked onto the held rules as a receiver checks it.
::testing::AssertionResult accept_version(Network& net, const NextVersion& v) {
  auto checked = check_rules_chain(net.rules, testing::as_trust_state(v), 0);
  if (!checked) return ::testing::AssertionFailure() << checked.error().text();
  // Replaced only after the check succeeded, so a refused version leaves the held rules as they
  // were.
  net.rules = std::move(*checked);
  return ::testing::AssertionSuccess();
}

// The reference points into the draft's own device list, so do not hold it across an edit that
// adds or removes devices. A missing name fails the test and falls back to the first device.
const Member& member_named(const Draft& d, std::string_view name) {
  auto at = find_device(d.document.devices, name);
  EXPECT_TRUE(at) << name;
  return d.document.devices.at(at.value_or(0));
}

TEST(DeviceEdits, AdmittedDeviceOfANewPersonBringsThePersonAndLosesItsRemoval) {
  Network net;
  Draft d = draft_of(net);
  const auto phone = key_of(7);
  // Put in by hand so that the admission has an old removal of this key to clear.
  d.document.removed.push_back(Removed{phone.public_key(), 1, t0});
  auto added = draft_admit_device(d, waiting(phone, "phone", Place::App, " Bob@Example.com"));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->name, "phone");
  EXPECT_EQ(added->user, "bob@example.com");
  // Bob is a member, so his device is one too whatever its own role says.
  EXPECT_EQ(added->role, Role::Member);
  const Member& m = member_named(d, "phone");
  // The stored role is Admin although the edit reported Member: the record keeps the device's own
  // role, and the report also takes the person's role into account.
  EXPECT_EQ(m.role, Role::Admin);
  EXPECT_EQ(m.renewed_ms, t1);
  EXPECT_TRUE(m.host);
  EXPECT_TRUE(d.document.removed.empty());

  // The same device again, renewed; as something else, refused.
  auto again = draft_admit_device(d, waiting(phone, "other", Place::Service, "bob@example.com"));
  ASSERT_TRUE(again) << again.error().text();
  // The key is already listed, so the requested name is ignored. Service is accepted for a device
  // that came as App, while Machine below is not.
  EXPECT_EQ(again->name, "phone");
  EXPECT_EQ(draft_admit_device(d, waiting(phone, "phone", Place::Machine, "bob@example.com")).error().text(),
            "phone is here as something else; remove it first");
  // Only the address is missing here. That is enough for a refusal, because the phone belongs to
  // bob and would now belong to nobody.
  EXPECT_EQ(draft_admit_device(d, waiting(phone, "phone", Place::App)).error().text(),
            "phone is here as something else; remove it first");

  // A machine belongs to nobody even when it came with an address.
  auto machine = draft_admit_device(d, waiting(key_of(8), "nas", Place::Machine, "bob@example.com"));
  ASSERT_TRUE(machine);
  // The fixture already has a nas, so the new machine gets a numbered name instead of a refusal.
  EXPECT_EQ(machine->name, "nas-2");
  EXPECT_FALSE(machine->user);
  EXPECT_EQ(member_named(d, "nas-2").role, Role::Member);
}

TEST(DeviceEdits, RemovingADeviceTakesEverythingThatNamesIt) {
  Network net;
  Draft d = draft_of(net);
  const Bytes32 nas = net.nas.public_key();
  // The approval takes its number from the document's own counter, so it cannot clash with the
  // numbers of other rules.
  d.document.exits.approved.push_back(ExitApproval{take_number(d.document), nas});
  d.document.fronts.push_back(Chosen{nas, Front{std::nullopt, "8080", std::nullopt}});
  d.document.invites.push_back(invite_by(nas));
  // The fixture has to bring at least one access rule, or finding the list empty after the removal
  // would prove nothing.
  ASSERT_FALSE(d.document.access.empty());
  RunAsPolicy run_as;
  // One use applies everywhere and one is tied to the nas. Only the second may go with the device.
  run_as.uses.push_back(RunAsUse{proto::run_as_scope::All{}, {}, std::nullopt});
  run_as.uses.push_back(RunAsUse{proto::run_as_scope::Machine{nas}, {"sqlcmd"}, std::nullopt});
  d.document.run_as = encode_run_as_part(run_as);

  // The name is found in spite of the spaces and capitals.
  auto removed = draft_remove_device(d, " NAS ");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->name, "nas");
  EXPECT_EQ(find_member(d.document, nas), nullptr);
  EXPECT_TRUE(d.document.access.empty());
  EXPECT_TRUE(d.document.exits.approved.empty());
  EXPECT_TRUE(d.document.fronts.empty());
  EXPECT_TRUE(d.document.invites.empty());
  // Drops the use tied to the nas from the local copy, which leaves the policy expected in the
  // document. The document holds the policy encoded, so the two are compared as bytes.
  run_as.uses.pop_back();
  EXPECT_EQ(d.document.run_as, encode_run_as_part(run_as));
  ASSERT_EQ(d.document.removed.size(), 1u);
  // The removal is stamped with the number and time of the draft, not with those of the rules it
  // started from.
  EXPECT_EQ(d.document.removed[0], (Removed{nas, d.number, t1}));

  // The draft was begun with the admin's key, so the edit knows which device is making the change.
  EXPECT_EQ(draft_remove_device(d, "LAPTOP").error().text(), "an admin device cannot remove itself");
  EXPECT_EQ(draft_remove_device(d, "nas").error().text(), "device nas not found");
}

// Rules name a device by its name; "#N" in a person's selector is the
// person numbered N, whatever number a device holds.
TEST(DeviceEdits, RemovingADeviceKeepsTheRulesThatOnlyLookLikeItsName) {
  Network net;
  Draft d = draft_of(net);
  Member* nas = find_member(d.document, net.nas.public_key());
  ASSERT_NE(nas, nullptr);
  // The nas needs a host for the look-alike selector to have a number. With host 3 the selectors
  // below are #3 and #33, the second catching a comparison by prefix.
  if (!nas->host) nas->host = 3;
  const std::string number = "#" + std::to_string(*nas->host);
  namespace s = proto::selector;
  const struct {
    Selector from, to;
    bool kept;
  } cases[] = {
      {s::Device{"nas"}, s::Tag{"web"}, false}, {s::Tag{"web"}, s::Device{"nas"}, false},
      {s::User{number}, s::Tag{"web"}, true},   {s::Tag{"web"}, s::User{number}, true},
      {s::User{number + "3"}, s::Any{}, true},  {s::Tag{"nas"}, s::Any{}, true},
      {s::Device{"nas-2"}, s::Any{}, true},
  };
  // The fixture's own rules would otherwise mix with the numbered ones below.
  d.document.access.clear();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < std::size(cases); ++i) {
    // The id carries the row, so the surviving ids name the surviving rows: 102 to 106, with 100
    // and 101 gone. Comparing the lists also checks that the order is kept.
    d.document.access.push_back(proto::Rule{100 + i, {cases[i].from, cases[i].to, {}}});
    if (cases[i].kept) expected.push_back(100 + i);
  }
  ASSERT_TRUE(draft_remove_device(d, "nas"));
  std::vector<std::uint64_t> kept;
  for (const auto& r : d.document.access) kept.push_back(r.id);
  EXPECT_EQ(kept, expected);
}

TEST(DeviceEdits, ADeviceRemovedTwiceHasOneRemovalOfTheLaterVersion) {
  Network net;
  // Versions 2, 3 and 4 remove, admit and remove the nas again. Each has to be accepted before the
  // next is made, because the next edit relies on its result.
  auto v2 = net.next([&](Draft& d) { ASSERT_TRUE(draft_remove_device(d, "nas")); }, t1);
  ASSERT_TRUE(accept_version(net, v2));
  auto v3 = net.next([&](Draft& d) { ASSERT_TRUE(draft_admit_device(d, waiting(net.nas, "nas", Place::Machine))); },
                     t1 + 1000);
  ASSERT_TRUE(accept_version(net, v3));
  // Admitting the device again clears its removal, so the second removal starts from an empty
  // list.
  EXPECT_TRUE(net.rules.document.removed.empty());
  auto v4 = net.next([&](Draft& d) { ASSERT_TRUE(draft_remove_device(d, "nas")); }, t1 + 2000);
  ASSERT_TRUE(accept_version(net, v4));
  ASSERT_EQ(net.rules.document.removed.size(), 1u);
  EXPECT_EQ(net.rules.document.removed[0], (Removed{net.nas.public_key(), 4, t1 + 2000}));
}

TEST(DeviceEdits, TagsAreCheckedSortedAndCounted) {
  Network net;
  Draft d = draft_of(net);
  struct Case {
    std::vector<std::string> add, remove;
    std::string expected;  // the tags, or the failure
  };
  // The rows share one draft, so each starts from the tags the last one left. Removing an absent
  // tag is no failure. A bad tag refuses the whole edit, even in the list to remove: ok never
  // shows up in the final web,zz.
  const std::vector<Case> cases = {
      {{"web", "db", "web"}, {}, "db,web"},
      {{}, {"absent"}, "db,web"},
      {{"ok"}, {"-bad"}, "invalid tag -bad: use 1-32 lower-case letters, digits or dashes"},
      {{"Web"}, {}, "invalid tag Web: use 1-32 lower-case letters, digits or dashes"},
      {{"zz"}, {"db"}, "web,zz"},
  };
  for (const Case& c : cases) {
    auto r = draft_set_tags(d, "nas", c.add, c.remove);
    std::string got = r ? "" : r.error().text();
    if (r)
      for (const auto& t : r->tags) got += (got.empty() ? "" : ",") + t;
    EXPECT_EQ(got, c.expected);
  }
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_TRUE(draft_set_tags(d, "nas", many, {}));  // web, zz and 30 more
  EXPECT_EQ(member_named(d, "nas").tags.size(), 32u);
  // The device is full at 32, so a single new tag is refused.
  EXPECT_EQ(draft_set_tags(d, "nas", std::vector<std::string>{"t99"}, {}).error().text(),
            "a device can have at most 32 tags");
}

TEST(DeviceEdits, RecoveryLeavesOneAdminDeviceAndEndsEveryInvitation) {
  Network net;
  Draft d = draft_of(net);
  const auto fresh = key_of(11);
  EXPECT_EQ(admit_device_as_admin(d, waiting(fresh, "new", Place::App)).error().text(),
            "sign in on this device as somebody who is an admin of the network first");
  // Carol is in the network but no admin, so being known is not enough to recover it.
  ASSERT_TRUE(add_person_draft(d, "carol@example.com", "Carol", Role::Member));
  EXPECT_EQ(admit_device_as_admin(d, waiting(fresh, "new", Place::App, "carol@example.com")).error().text(),
            "sign in on this device as somebody who is an admin of the network first");
  d.document.invites.push_back(invite_by(net.nas.public_key()));

  ASSERT_TRUE(admit_device_as_admin(d, waiting(fresh, "new", Place::Service, "ALICE@example.com")));
  EXPECT_EQ(find_member(d.document, net.admin.public_key()), nullptr);  // alice's old laptop
  EXPECT_NE(find_member(d.document, net.nas.public_key()), nullptr);
  const Member& m = member_named(d, "new");
  // The device asked as Service and is stored as App.
  EXPECT_EQ(m.place, Place::App);
  EXPECT_EQ(m.role, Role::Admin);
  EXPECT_EQ(d.document.recovered, (Recovery{"new", t1}));
  EXPECT_TRUE(d.document.invites.empty());
  for (const Person& p : d.document.people) {
    // The document knows people by number only, so alice is looked up by address in the directory
    // and matched by her number.
    const bool alice = p.number == find_person(d.directory.people, "alice@example.com").value();
    EXPECT_EQ(p.role, alice ? Role::Admin : Role::Member);
  }
  EXPECT_EQ(admin_devices(d.document), std::vector<Bytes32>{fresh.public_key()});
}

}  // namespace
}  // namespace quorvel::mesh::rules
