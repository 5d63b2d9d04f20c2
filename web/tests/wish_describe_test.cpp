// Checking and describing website wishes on a draft of the signed rules:
// each kind of change, the whole wish with what it does to access, and the
// comparison of a fresh description with the one that was shown.

#include <gtest/gtest.h>

#include "mesh/rules/draft.hpp"
#include "web/wish_answer.hpp"
#include "web/wish_view.hpp"
#include "web/wished_rules.hpp"

namespace quorvel::web {
namespace {

namespace rules = mesh::rules;
namespace wc = proto::wish_change;
using proto::Role;

// Ids 1 to 4 belong to the devices of the sample network. The tests use 9 for a device that is not
// in it and 20 to 24 for waiting ones.
proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

// A constant time in milliseconds, so that the end of an invite can be compared exactly instead of
// against a running clock.
constexpr std::uint64_t now_ms = 1'700'000'000'000;
const proto::EndpointId alice_laptop = id_of(1), carol_laptop = id_of(2), nas = id_of(3), box = id_of(4);

// Builds one device entry. Machines pass no owner; devices of people pass the number of their
// person.
rules::Member member(const proto::EndpointId& id, std::string name, proto::Place place, Role role,
                     std::optional<std::uint32_t> owner, std::vector<std::string> tags = {}) {
  rules::Member m;
  m.id = id;
  m.name = std::move(name);
  m.place = place;
  m.role = role;
  m.owner = owner;
  m.tags = std::move(tags);
  // Renewed at the same moment as the draft's own time, so no sample device has an age.
  m.renewed_ms = now_ms;
  return m;
}

// Alice (admin, this device's person), Bob (admin, no device), Carol (member)
// with her laptop, the machines nas (tag lab) and box. Rule 1 gives admins
// everything everywhere; port rule 2 lets everybody reach port 22 on nas.
rules::Draft office() {
  rules::Draft d;
  d.time_ms = now_ms;
  // Makes alice-laptop the device that writes the draft, which is why a wish to remove it is
  // refused as removing itself.
  d.by = alice_laptop;
  d.number = 2;
  auto& doc = d.document;
  doc.name = "office";
  doc.people = {{1, Role::Admin}, {2, Role::Admin}, {3, Role::Member}};
  // The numbers 1 to 3 tie three lists together: the roles in doc.people, the addresses and names
  // here, and the owners of the devices below. Change one and the others must follow.
  d.directory.people = {{1, "alice@example.com", "Alice", 0}, {2, "bob@example.com", "Bob", 0},
                        {3, "carol@example.com", "Carol", 0}};
  // The order matters to the tests, because access lines are expected in it: nas comes before box.
  doc.devices = {member(alice_laptop, "alice-laptop", proto::Place::App, Role::Admin, 1),
                 member(carol_laptop, "carol-laptop", proto::Place::App, Role::Member, 3),
                 member(nas, "nas", proto::Place::Machine, Role::Member, std::nullopt, {"lab"}),
                 member(box, "box", proto::Place::Machine, Role::Member, std::nullopt)};
  doc.access = {{1, {proto::selector::Role{Role::Admin}, proto::selector::Any{}, {proto::Permissions::all}}}};
  // Rule 2 is about ports and rule 1 about permissions. Even an admin's laptop therefore loses
  // port 22 on nas when rule 2 goes, as a case further down expects.
  doc.ports = {{2, {proto::selector::Any{}, proto::selector::Device{"nas"}, {{{22, 22}}}}}};
  // The number the next new rule gets, seen in the cases that expect "Rule 10 works now."
  doc.next = 10;
  return d;
}

// A device waiting to be let in. The email is the address it signed in with, and nullopt stands
// for a device without one.
proto::Waiting waiting_app(std::uint8_t n, std::string name, std::optional<std::string> email) {
  proto::Waiting w;
  w.id = id_of(n);
  w.name = std::move(name);
  w.place = proto::Place::App;
  // Of these values the tests look for "linux", which appears in the titles of waiting devices.
  w.info = {"host", "linux", "x86_64", "1.0"};
  w.email = std::move(email);
  return w;
}

// Expected texts take the code from the same function as the real ones, so these tests do not
// depend on how a code is worked out.
std::string code(std::uint8_t n) { return device_code(id_of(n)); }

// check_wish gets only the changes, without a draft or a context, so it judges their number, mix
// and form and not whether a rule or device exists.
TEST(WishChecks, WishesThatCannotBeDescribed) {
  const wc::Update update{{nas}};
  // One more than the 20 changes a wish may have. All of them name the same rule, so repeats are
  // counted like other changes.
  const std::vector<wc::RemoveRule> twenty_one(21, wc::RemoveRule{1});
  struct Case {
    std::vector<proto::WishChange> changes;
    // nullopt means that the wish passes this check.
    std::optional<std::string> refusal;
  };
  // Copies the 21 removals into the variant type that check_wish takes.
  std::vector<proto::WishChange> many(twenty_one.begin(), twenty_one.end());
  // The 41 tags are refused for their number alone; that they are all the same does not matter.
  wc::Tags too_many_tags{nas, std::vector<std::string>(41, "t"), {}};
  const std::vector<Case> cases{
      {{}, "A wish has 1 to 20 changes, and this one has 0."},
      {many, "A wish has 1 to 20 changes, and this one has 21."},
      {{wc::UpdateChannel{proto::UpdateChannel::Stable}, wc::Tags{nas, {"web"}, {}}},
       "The update channel is asked for on its own, not together with other changes. Ask for it on its own on the "
       "website."},
      {{update, wc::Tags{nas, {"web"}, {}}},
       "Updates are asked for on their own, not together with other changes. Ask for them on their own on the "
       "website."},
      {{update, update}, std::nullopt},
      {{wc::SetRole{"a b@example.com", Role::Admin}}, "\"a b@example.com\" is not a name or a number."},
      {{wc::AddRule{"*", "nas", "shell", std::string(254, 'a')}},
       "\"" + std::string(254, 'a') + "\" is not a name or a number."},
      {{too_many_tags}, "Too many names at once."},
      {{wc::Update{std::vector<proto::EndpointId>(254, nas)}}, "Too many machines at once."},
      {{wc::Names{proto::NamesKind::Server, true, "https://dns.example/q@1.1.1.1", ""}}, std::nullopt},
  };
  // Two updates in one wish pass, while an update beside a tag change is refused. The message
  // after the comparison prints the expected refusal, or "none", to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(check_wish(c.changes), c.refusal) << (c.refusal ? *c.refusal : "none");
}

// Parsing of the typed fields of a wish, with no network at hand: "nas" is accepted as a name here
// without looking for such a machine.
TEST(WishChecks, WishedRulesAndNames) {
  struct Case {
    // Just one of allow and ports may be filled. Both or neither gives "choose either", while
    // "none" counts as filled and is refused later because the rule would allow nothing.
    std::string from, to, allow, ports, result;
  };
  // Turns the three outcomes into one string: the error text, or the rule's text after "access" or
  // "ports". The prefix also proves which kind of rule was made.
  auto text = [](const Result<WishedRule>& r) -> std::string {
    if (!r) return r.error().text();
    if (auto* a = std::get_if<proto::RuleSpec>(&*r)) return "access " + access_rule_text(*a);
    return "ports " + port_rule_text(std::get<proto::PortRuleSpec>(*r));
  };
  const std::vector<Case> cases{
      {"*", "nas", "none", "", "a rule must allow something"},
      {"*", "role:admin", "none", "", "a rule must allow something"},
      {"*", "role:member", "shell", "", "roles apply to client devices; select machines by name, tag or *"},
      {"*", "role:member", "", "22", "roles and people apply to client devices; select machines by name, tag or *"},
      {"*", "nas", "shell", "22", "choose either what is allowed or ports"},
      {"*", "nas", "", "", "choose either what is allowed or ports"},
      {"  tag:ops ", " nas\t", " exec,read ", "", "access tag:ops may use exec, read on nas"},
      {"*", "*", "all", "",
       "access every device may use exec, shell, read, write, screen, device, usb on every machine"},
      {"role:member", "tag:lab", "", " 443, 80-90 ", "ports members may reach ports 80-90,443 on tag:lab"},
      {"*", "nas", "fly", "", "unknown permission fly (use exec, shell, read, write, screen, device, usb or all)"},
      {"*", "nas", "read,, write", "", "access every device may use read, write on nas"},
      {"*", "nas", "", "none", "a rule for ports must name at least one port"},
  };
  // Spaces and tabs round the fields are dropped, and ports come out sorted: " 443, 80-90 " reads
  // back as "80-90,443".
  for (const auto& c : cases) EXPECT_EQ(text(rule_from_wish(c.from, c.to, c.allow, c.ports)), c.result) << c.result;

  struct NameCase {
    // For a record, domain is the name and value is where it leads. For a server, domain limits
    // which names it answers, and an empty one sets no limit.
    proto::NamesKind what;
    bool add;
    std::string value, domain, result;
  };
  // Gives the error text on failure, so one expected string serves both outcomes.
  auto name_text = [](const Result<mesh::names::DnsChange>& r) { return r ? dns_change_text(*r) : r.error().text(); };
  const std::vector<NameCase> names{
      {proto::NamesKind::Record, true, "", "", "something is missing"},
      {proto::NamesKind::Record, true, "10.0.0.9", "", "the name is missing"},
      {proto::NamesKind::Record, false, "nas", "files", "Remove the name files, which leads to nas"},
      {proto::NamesKind::Record, true, "no such!", "files",
       "no such! is neither an IP address nor the name of a machine"},
      {proto::NamesKind::Server, true, "10.0.0.53", "", "Add the name server 10.0.0.53"},
      {proto::NamesKind::Server, false, "tls://dns.example@1.1.1.1", "lab",
       "Remove the name server tls://dns.example@1.1.1.1 for names in lab"},
      {proto::NamesKind::Search, true, "lab.example", "", "Add the search domain lab.example"},
      {proto::NamesKind::List, false, "https://lists.example/ads", "",
       "Remove the block list https://lists.example/ads"},
      {proto::NamesKind::Allowed, true, "ads.example", "", "ads.example is never blocked"},
      {proto::NamesKind::Allowed, false, "ads.example", "", "ads.example can be blocked again"},
  };
  // Nothing is looked up at this stage, so removing the record "files" succeeds here without such
  // a record. The cases in EachKindOfChange run against a draft and do report missing ones.
  for (const auto& c : names) EXPECT_EQ(name_text(name_change_from_wish(c.what, c.add, c.value, c.domain)), c.result);
}

// Permission lists as people type them: a whole "all" or "none" in any case
// and spacing, lists with blanks and empty pieces, and the first word that
// is no permission named in the error as it was typed, trimmed.
TEST(WishChecks, PermissionLists) {
  struct Case {
    std::string text;
    // Holds the expected bits on success or the expected error text on failure. The string cases
    // are spelled std::string so that the variant picks its alternative plainly.
    std::variant<std::uint8_t, std::string> result;
  };
  const std::vector<Case> cases{
      {"  all ", std::uint8_t{0x7F}},
      {"ALL", std::uint8_t{0x7F}},
      {"*", std::uint8_t{0x7F}},
      {"None", std::uint8_t{0}},
      {" \t ", std::uint8_t{0}},
      {"", std::uint8_t{0}},
      {"read, write", std::uint8_t{0b1100}},
      {"read,,write", std::uint8_t{0b1100}},
      {",exec, exec ,usb,", std::uint8_t{0b1000001}},
      {"Screen,DEVICE,shell", std::uint8_t{0b110010}},
      {"exec, admin", std::string("unknown permission admin (use exec, shell, read, write, screen, device, usb or all)")},
      {"read, all", std::string("unknown permission all (use exec, shell, read, write, screen, device, usb or all)")},
      {"*,read", std::string("unknown permission * (use exec, shell, read, write, screen, device, usb or all)")},
      {"read write", std::string("unknown permission read write (use exec, shell, read, write, screen, device, usb or all)")},
  };
  // Bits follow the order in the error text, from exec as bit 0 to usb as bit 6. So "read, write"
  // is 4 + 8 = 0b1100, exec with usb is 1 + 64 = 0b1000001, and all seven give 0x7F.
  for (const auto& c : cases) {
    const auto parsed = parse_permission_set(c.text);
    if (const auto* bits = std::get_if<std::uint8_t>(&c.result)) {
      // Stops the test on failure, because the next line reads the parsed value.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
      EXPECT_EQ(parsed->bits, *bits) << c.text;
    } else {
      // "all" and "*" count only as the whole text: inside a list they are unknown words like
      // "admin", so "read, all" fails.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text(), std::get<std::string>(c.result)) << c.text;
    }
  }
}

// One change at a time against the sample network. Besides the wording, the cases fix which
// changes stand out: role changes, removing an admin, and invites or keys that make an admin.
TEST(WishChanges, EachKindOfChange) {
  struct Case {
    proto::WishChange change;
    std::string title;  // or the error
    // Empty for each case that fails. Updates and the update channel succeed with an empty one
    // too, so an empty value alone does not mean an error.
    std::string done;
    // Left out in most cases, which then expect false. It is compared only when the change
    // succeeds.
    bool stands_out = false;
  };
  const std::vector<Case> cases{
      {wc::AddRule{"role:member", "tag:lab", "shell", ""}, "New rule: members may use shell on tag:lab",
       "Rule 10 works now."},
      {wc::AddRule{"*", "nas", "", "80,443"}, "New rule: every device may reach ports 80,443 on nas",
       "Rule 10 works now."},
      {wc::AddRule{"nas", "box", "", "22"},
       "nas is a machine, and rules for ports are for client devices: add a rule between machines instead (on the "
       "Access page: from nas to the machine, with the port)",
       ""},
      {wc::RemoveRule{2}, "Remove rule 2: every device may reach ports 22 on nas", "Rule 2 was removed."},
      {wc::RemoveRule{1},
       "Remove rule 1: admins may use exec, shell, read, write, screen, device, usb on every machine",
       "Rule 1 was removed."},
      {wc::RemoveRule{99}, "there is no rule 99", ""},
      {wc::Tags{nas, {"web"}, {"lab"}}, "The machine nas gets the tag web and loses the tag lab", "nas has web now."},
      {wc::Tags{box, {"a", "b"}, {}}, "The machine box gets the tags a, b", "box has a, b now."},
      {wc::Tags{nas, {}, {"lab"}}, "The machine nas loses the tag lab", "nas has no tags now."},
      {wc::Tags{nas, {}, {}}, "there are no tags to change", ""},
      {wc::Tags{id_of(9), {"x"}, {}},
       "the device with the code " + code(9) + " is not in this network, as far as this device knows", ""},
      {wc::SetRole{" Carol@Example.com ", Role::Admin},
       "Carol (carol@example.com) becomes an admin, with all their devices",
       "carol@example.com is an admin now.", true},
      {wc::SetRole{"bob@example.com", Role::Member}, "Bob (bob@example.com) is no admin any more, but a member",
       "bob@example.com is a member now.", true},
      {wc::SetRole{"bob@example.com", Role::Admin}, "Bob (bob@example.com) is an admin already. Nothing changes",
       "bob@example.com is an admin now."},
      {wc::SetRole{"zed@example.com", Role::Member},
       "zed@example.com is not in this network, as far as this device knows",
       ""},
      {wc::RemovePerson{"carol@example.com"}, "Remove Carol (carol@example.com), with carol-laptop",
       "carol@example.com was removed."},
      {wc::RemovePerson{"bob@example.com"}, "Remove the admin Bob (bob@example.com)", "bob@example.com was removed.",
       true},
      {wc::RemoveDevice{alice_laptop}, "this device cannot remove itself", ""},
      {wc::RemoveDevice{box}, "Remove the machine box. It can no longer connect to anything", "box was removed."},
      {wc::RemoveDevice{carol_laptop},
       "Remove Carol (carol@example.com)'s device carol-laptop. It can no longer connect to anything",
       "carol-laptop was removed."},
      {wc::Names{proto::NamesKind::Server, true, " 10.0.0.53 ", ""}, "Add the name server 10.0.0.53",
       "The settings for names were saved."},
      {wc::Names{proto::NamesKind::Record, true, "nas", "files.office.quorvel"},
       "The name files.office.quorvel leads to nas", "The settings for names were saved."},
      {wc::Names{proto::NamesKind::Record, true, "nas", "files"},
       "files must be a whole name with a dot, like wiki.home.quorvel", ""},
      {wc::Names{proto::NamesKind::Record, true, "printer", "files.office.quorvel"},
       "there is no machine called printer", ""},
      {wc::Names{proto::NamesKind::Search, false, "lab.example", ""}, "there is no lab.example", ""},
      {wc::Names{proto::NamesKind::Allowed, false, "ads.example", ""}, "there is no ads.example", ""},
      {wc::Names{proto::NamesKind::Record, false, "10.0.0.9", "printer"}, "there is no such record", ""},
      {wc::EncryptNames{true}, "encryption needs the network's servers to answer all names: otherwise every computer "
                               "asks its own", ""},
      {wc::EncryptNames{false}, "Computers ask for names without encryption", "The settings for names were saved."},
      {wc::Settings{true, 30},
       "New devices need a yes from an admin. Devices that were not seen for 30 days are removed",
       "The settings were saved."},
      {wc::Settings{false, std::nullopt}, "New devices need no yes from an admin", "The settings were saved."},
      {wc::Settings{std::nullopt, 0}, "Devices are never removed for not being seen", "The settings were saved."},
      {wc::Settings{}, "there is nothing to change", ""},
      {wc::Settings{std::nullopt, UINT64_MAX / 86'400 + 1}, "that is too long", ""},
      {wc::Invite{"dave@example.com", Role::Member, 7200},
       "Invite dave@example.com as a member. The invite works once, for 2 hours, and is shown here in the app",
       "dave@example.com was invited. The invite is shown in the app."},
      {wc::Invite{"erin@example.com", Role::Admin, 86'400},
       "Invite erin@example.com as an admin. The invite works once, for 1 day, and is shown here in the app",
       "erin@example.com was invited. The invite is shown in the app.", true},
      {wc::Invite{"carol@example.com", Role::Member, 60}, "carol@example.com is already in this network", ""},
      {wc::CreateKey{true, Role::Admin, true, 0},
       "A join key for a machine. It works more than once, without end, and is shown here in the app",
       "A join key was made. It is shown in the app."},
      {wc::CreateKey{false, Role::Admin, false, 90},
       "A join key for a device that becomes an admin's. It works once, for 90 seconds, and is shown here in the app",
       "A join key was made. It is shown in the app.", true},
      {wc::CreateKey{false, Role::Admin, true, 90}, "keys that make admins cannot be reusable", ""},
      {wc::RevokeKey{"abc"}, "join key abc not found", ""},
      {wc::Approve{id_of(9)}, "the device with the code " + code(9) + " does not wait to be let in", ""},
      {wc::Update{{}}, "there is no computer to update", ""},
      {wc::Update{{nas, box}},
       "Update the machine nas, the machine box to the newest Quorvel. This app asks them itself",
       ""},
      {wc::UpdateChannel{proto::UpdateChannel::Dev},
       "Devices of the network install builds from the dev channel: every build of main", ""},
  };
  const rules::Draft base = office();
  // The context is made once from the untouched base and shared by the cases; the second argument
  // is the list of waiting devices, empty here.
  const WishContext context = make_wish_context(base, {});
  // A known key handed in from outside, so that the result does not depend on chance.
  proto::Bytes32 key{};
  key.fill(7);
  for (const auto& c : cases) {
    // Describing a change also applies it to the draft. A fresh copy for each case keeps them
    // apart; with a shared one the second new rule would no longer be rule 10.
    rules::Draft draft = base;
    auto view = describe_change(context, draft, c.change, key);
    if (!view) {
      // An unexpected error fails here, because its text is not the expected title. The continue
      // below then skips the checks that need a view.
      EXPECT_EQ(view.error().text(), c.title);
      EXPECT_TRUE(c.done.empty()) << c.title;
      continue;
    }
    EXPECT_EQ(view->title, c.title);
    EXPECT_EQ(view->done, c.done) << c.title;
    EXPECT_EQ(view->stands_out, c.stands_out) << c.title;
  }
}

// What comes with a change beyond its title: the key to show, the notes under it, and the identity
// of a waiting device.
TEST(WishChanges, KeysNotesAndWaitingDevices) {
  const rules::Draft base = office();
  proto::Bytes32 key{};
  key.fill(7);
  {
    // The invite and the machine key below share this draft, so the second is added behind the
    // first.
    rules::Draft draft = base;
    auto invite =
        describe_change(make_wish_context(base, {}), draft, wc::Invite{"dave@example.com", Role::Member, 7200}, key);
    ASSERT_TRUE(invite);
    ASSERT_TRUE(invite->key);
    // The invite lasts 7200 seconds, and times are in milliseconds: 7200 * 1000 = 7'200'000.
    EXPECT_EQ(invite->key->until_ms, now_ms + 7'200'000);
    EXPECT_EQ(invite->key->hint, "dave@example.com can join with this invite. Send it to them.");
    EXPECT_EQ(invite->key->prefix, "");
    EXPECT_EQ(invite->key->key, key);
    // Proves that describing the invite wrote it into the draft. It has to come before the next
    // call, which adds another entry.
    ASSERT_EQ(draft.document.invites.size(), 1u);

    // Asks for a machine's key with the admin role and a lifetime of 0. The checks below expect
    // the role to become member and the key to have no end.
    auto machine = describe_change(make_wish_context(base, {}), draft, wc::CreateKey{true, Role::Admin, false, 0}, key);
    ASSERT_TRUE(machine && machine->key);
    EXPECT_EQ(machine->key->prefix, "quorveld join ");
    EXPECT_EQ(machine->key->until_ms, std::nullopt);
    // back() is the entry that the machine key just added.
    EXPECT_EQ(draft.document.invites.back().role, Role::Member) << "a machine's key never makes an admin";
  }

  // One device for each way it can go: an admin's, a member's, one whose address holds a quote
  // mark, and one whose name has two spaces and so would change when cleaned.
  const std::vector<proto::Waiting> waiting{waiting_app(20, "bob-phone", std::string("bob@example.com")),
                                            waiting_app(21, "carol-phone", std::string("carol@example.com")),
                                            waiting_app(22, "odd", std::string("odd\"@example.com")),
                                            waiting_app(23, "two  spaces", std::nullopt)};
  proto::Waiting machine = waiting_app(24, "printer", std::nullopt);
  machine.place = proto::Place::Machine;
  // Marks a device that was in the network before, which is expected to add a line at the end of
  // its notes.
  machine.again = true;
  auto with_machine = waiting;
  with_machine.push_back(machine);
  // The context must hold the waiting devices, since an approval names only an id. In
  // EachKindOfChange the list is empty and id 9 is refused as not waiting.
  const WishContext context = make_wish_context(base, with_machine);
  struct Case {
    std::uint8_t device;
    std::string title;
    bool stands_out = false;
  };
  // Bob is an admin, so letting in his phone makes another admin's device and stands out. Carol is
  // a member, so hers does not.
  const std::vector<Case> cases{
      {20,
       "Let in bob-phone, a device of bob@example.com on linux, which becomes an admin's device. Compare the code with "
       "the one on the device",
       true},
      {21, "Let in carol-phone, a device of carol@example.com on linux. Compare the code with the one on the device"},
      {22, "the device with the code " + code(22) +
               " signed in with an address that is not a plain one; let it in in this app"},
      {23, "the device with the code " + code(23) +
               " has a name that this app cannot show as it is; let it in in this app"},
      {24, "Let in printer, a machine on linux. Compare the code with the one on the device"},
  };
  for (const auto& c : cases) {
    rules::Draft draft = base;
    auto view = describe_change(context, draft, wc::Approve{id_of(c.device)}, key);
    if (!view) {
      // Devices 22 and 23 end here. They still have a code in the error, so that the admin can
      // find them in the app.
      EXPECT_EQ(view.error().text(), c.title);
      continue;
    }
    EXPECT_EQ(view->title, c.title);
    EXPECT_EQ(view->stands_out, c.stands_out) << c.title;
    EXPECT_EQ(view->code, code(c.device));
    // Stops the test when there is no waiting device, because the lines below read it.
    ASSERT_TRUE(view->waiting);
    EXPECT_EQ(view->waiting->id, id_of(c.device));
    // The name and code have to be the first line, as an admin compares that code with the one on
    // the device.
    EXPECT_EQ(view->lines.front(), view->waiting->name + " is the name that the device gave itself. Its code is " +
                                       code(c.device) + ".");
  }
  // Describes the printer once more to look at the end of its notes, which the loop does not
  // check.
  rules::Draft draft = base;
  auto again = describe_change(context, draft, wc::Approve{id_of(24)}, key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lines.back(), "printer was in the network before, and its access ended.");
  EXPECT_EQ(again->done, "printer is in the network now.");
}

TEST(WholeWish, AFailedChangeLeavesNoTraceAndIsTheError) {
  const rules::Draft base = office();
  // The second and fourth changes fail, and the first and third can be done.
  const std::vector<proto::WishChange> changes{wc::Tags{nas, {"web"}, {}}, wc::RemoveRule{99}, wc::RemoveRule{2},
                                               wc::Tags{nas, {}, {}}};
  const auto view = describe_wish_for_asking(make_wish_context(base, {}), changes);
  // One item for each change, failed ones included. A wish of several changes that all succeed has
  // one more item for their joint effect on access.
  ASSERT_EQ(view.items.size(), 4u) << "no item for access when a change failed";
  // The error "there is no rule 99" is shown as a sentence, with a capital letter and a full stop.
  EXPECT_EQ(view.items[1].title, "There is no rule 99.");
  // Changes after a failed one are still described, and rule 2 is found as before.
  EXPECT_EQ(view.items[2].title, "Remove rule 2: every device may reach ports 22 on nas");
  EXPECT_EQ(view.items[3].title, "There are no tags to change.");
  // Two changes failed, and the wish reports the error of the first.
  EXPECT_EQ(view.error, "There is no rule 99.");
}

// Carol's laptop is the only device that gains from the new rule, since Alice's already may do
// everything and Bob has none. So there is one line for each machine.
TEST(WholeWish, AccessLinesAreCountedAfterEight) {
  struct Case {
    int extra_machines;
    std::size_t lines;
    std::optional<std::string> last;
  };
  // With nas and box, 6 extra machines make 8 lines, which all fit. With 7 there are 9, so eight
  // are shown and "And 1 more." becomes the ninth entry.
  for (const Case& c : {Case{6, 8, std::nullopt}, Case{7, 9, std::string("And 1 more.")}}) {
    rules::Draft base = office();
    // Ids start at 100, clear of the sample devices, and stay within the one byte that id_of
    // takes.
    for (int i = 0; i < c.extra_machines; ++i)
      base.document.devices.push_back(member(id_of(static_cast<std::uint8_t>(100 + i)), "m" + std::to_string(i),
                                             proto::Place::Machine, Role::Member, {}));
    const std::vector<proto::WishChange> changes{wc::AddRule{"*", "*", "read", ""}};
    const auto view = describe_wish_for_asking(make_wish_context(base, {}), changes);
    // A wish with one change has no item of its own for access; the lines are put under that
    // change.
    ASSERT_EQ(view.items.size(), 1u);
    const auto& lines = view.items[0].lines;
    ASSERT_EQ(lines.size(), c.lines);
    // Shows that the lines keep the order of the device list, in which nas is the first machine.
    EXPECT_EQ(lines[0], "carol-laptop of carol@example.com gets read on nas.");
    if (c.last) {
      EXPECT_EQ(lines.back(), *c.last);
    }
  }
}

TEST(WholeWish, NotesOnAccessAndWhatStandsOut) {
  struct Case {
    std::vector<proto::WishChange> changes;
    // When this is empty, a wish with one change must have no lines, while for a longer wish the
    // lines are not compared.
    std::vector<std::string> last_item_lines;
    bool stands_out;
    std::optional<std::string> error;
    // Empty means that the title is not compared.
    std::string last_title = "";
  };
  // Expected only when a wish has several changes and something in it stands out. A single change
  // that stands out passes without an error.
  const std::string alone =
      "A change that stands out has to be asked for on its own. Ask for it on its own on the website.";
  // In the case with two tagged machines, box gets the tag first. The rule for tag:lab then covers
  // both nas and box, which is every machine, so the wish stands out although the same rule alone
  // does not.
  const std::vector<Case> cases{
      // Admins have everything already.
      {{wc::AddRule{"role:admin", "*", "read", ""}}, {"Nobody gets or loses access with it."}, false, std::nullopt},
      // A new rule for exec on every machine stands out even when it repeats one.
      {{wc::AddRule{"role:admin", "*", "exec", ""}},
       {"A shell or commands are then allowed on every machine.", "Nobody gets or loses access with it."}, true,
       std::nullopt},
      {{wc::Settings{true, std::nullopt}}, {}, false, std::nullopt},
      {{wc::AddRule{"role:member", "*", "shell", ""}},
       {"A shell or commands are then allowed on every machine.",
        "carol-laptop of carol@example.com gets shell on nas.",
        "carol-laptop of carol@example.com gets shell on box."},
       true, std::nullopt},
      // Only nas carries the tag: not every machine.
      {{wc::AddRule{"role:member", "tag:lab", "exec", ""}}, {"carol-laptop of carol@example.com gets exec on nas."},
       false, std::nullopt},
      {{wc::Tags{box, {"lab"}, {}}, wc::AddRule{"role:member", "tag:lab", "exec", ""}},
       {"A shell or commands are then allowed on every machine.", "carol-laptop of carol@example.com gets exec on nas.",
        "carol-laptop of carol@example.com gets exec on box."},
       true, alone, "All of these changes together"},
      {{wc::RemoveRule{2}, wc::Settings{true, std::nullopt}},
       {"alice-laptop of alice@example.com may reach no ports instead of ports 22 on nas.",
        "carol-laptop of carol@example.com may reach no ports instead of ports 22 on nas."},
       false, std::nullopt,
       "All of these changes together"},
      {{wc::SetRole{"carol@example.com", Role::Admin}},
       {"carol-laptop of carol@example.com gets exec, shell, read, write, screen, device, usb on nas.",
        "carol-laptop of carol@example.com gets exec, shell, read, write, screen, device, usb on box."},
       true, std::nullopt},
      {{wc::SetRole{"carol@example.com", Role::Admin}, wc::Settings{true, std::nullopt}}, {}, true, alone},
  };
  for (const auto& c : cases) {
    // The network is built anew for each case, so changes of one wish cannot reach the next.
    const auto view = describe_wish_for_asking(make_wish_context(office(), {}), c.changes);
    ASSERT_FALSE(view.items.empty());
    const auto& last = view.items.back();
    if (!c.last_title.empty()) {
      EXPECT_EQ(last.title, c.last_title);
    }
    // Skips only the last case, which has two changes and lists no lines; its point is the error.
    if (!c.last_item_lines.empty() || c.changes.size() == 1) {
      EXPECT_EQ(last.lines, c.last_item_lines) << last.title;
    }
    EXPECT_EQ(view.stands_out, c.stands_out) << last.title;
    EXPECT_EQ(view.error, c.error) << last.title;
  }
}

// Covers whether a fresh description still matches the one that was shown, and the cutting of long
// texts by bytes.
TEST(WishAnswers, SameViewAndCutTexts) {
  WishView shown;
  shown.items = {{"Update the machine nas", {"a", "b", "nas has 1.0."}, std::nullopt, false}};
  // Lacks the third line, as the fresh description of an update does: the version line was added
  // to the shown one later.
  WishView fresh = shown;
  fresh.items[0].lines = {"a", "b"};
  const std::vector<proto::WishChange> update{wc::Update{{nas}}};
  const std::vector<proto::WishChange> tags{wc::Tags{nas, {"x"}, {}}};
  EXPECT_TRUE(same_view(fresh, shown, update)) << "the console's version lines follow the computed ones";
  // The same two views differ for a tag change, because extra lines at the end are accepted only
  // for updates.
  EXPECT_FALSE(same_view(fresh, shown, tags));
  EXPECT_FALSE(same_view(shown, fresh, update)) << "the shown item lacks a computed line";
  WishView other = fresh;
  other.items[0].lines = {"a", "c"};
  // The allowance covers lines after the computed ones; a computed line that differs still counts
  // as a change.
  EXPECT_FALSE(same_view(other, shown, update));
  other = shown;
  // From here the lines are equal and one other field differs at a time, first the code and then
  // the error. Either is enough to make the views differ.
  other.items[0].code = "ABCD";
  EXPECT_FALSE(same_view(other, shown, update));
  other = shown;
  other.error = "x";
  EXPECT_FALSE(same_view(other, shown, update));

  // Each added character takes two bytes, so the loop ends at exactly 500 bytes.
  std::string long_text;
  while (long_text.size() < 500) long_text += "\u00E9";
  const std::string cut = cut_wish_text(long_text);
  // The limit is 400 bytes, unlike plain_text, which counts characters.
  EXPECT_LE(cut.size(), 400u);
  EXPECT_TRUE(cut.ends_with("..."));
  // The dots leave 397 bytes, and a cut there would split a two-byte character. The cut moves back
  // to 396, which gives 399 bytes in all.
  EXPECT_EQ(cut.size(), 396u + 3u) << "the last whole character ends at byte 396";
  EXPECT_EQ(cut_wish_text(std::string(400, 'a')), std::string(400, 'a'));
  // One byte too many: 397 letters and the dots fill the 400 bytes exactly, while the text of 400
  // above stays whole.
  EXPECT_EQ(cut_wish_text(std::string(401, 'a')), std::string(397, 'a') + "...");
}

}  // namespace
}  // namespace quorvel::web
