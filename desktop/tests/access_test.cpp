// The Access page against the test world: an admin adds a rule for one
// port of the machine nas from the page, the machine lets the person's
// forward through within the watch's time and opens nothing else; the rule
// removed on the page, the machine refuses the port again. Beside it the
// form's checks, the rule sentences and the effective-access grid.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>

#include "crypto/endpoint_id.hpp"
#include "crypto/ed25519.hpp"
#include "control/store/networks.hpp"
#include "control/store/rules.hpp"
#include "daemon/run/tests/echo_server.hpp"
#include "desktop/people/access_table.hpp"
#include "desktop/people/effective_access.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/people/rule_form.hpp"
#include "desktop/people/rule_reach.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/names/exits.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"
#include "mesh/names/subnets.hpp"
#include "desktop/terminal/terminals_state.hpp"

namespace quorvel::desktop {
namespace {

using testing::converse;

TEST(Access, TheFormGivesARuleOrItsFirstReason) {
  const std::vector<proto::Rule> rules{
      {1, {proto::selector::Any{}, proto::selector::Any{}, proto::Permissions{proto::Permissions::all}}}};
  const std::vector<proto::PortRule> port_rules{
      {2,
       {proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
        proto::Ports{{{80, 80}, {443, 443}}}}}};
  // Each case fills a new form.
  using Fill = std::function<void(RuleForm&)>;
  auto person_on_nas = [](std::optional<std::string> ports, std::uint8_t allow = 0) -> Fill {
    return [=](RuleForm& f) {
      f.person = "carol@example.com";
      f.machine = "nas";
      f.ports = ports;
      f.allow = allow;
    };
  };
  auto everyone = [](std::uint8_t allow) -> Fill {
    return [=](RuleForm& f) {
      f.who = 0;
      f.where = 0;
      f.allow = allow;
    };
  };
  auto tagged = [](std::string tag) -> Fill {
    return [=](RuleForm& f) {
      f.who = 5;
      f.who_tag = tag;
      f.machine = "nas";
      f.allow = proto::Permissions::shell;
    };
  };
  // Behind a machine: an address, a network or a name, and its ports.
  auto behind = [](std::string where, std::optional<std::string> ports) -> Fill {
    return [=](RuleForm& f) {
      f.person = "carol@example.com";
      f.where = 3;
      f.behind = where;
      f.ports = ports;
    };
  };
  const std::vector<mesh::rules::SubnetRule> subnet_rules{
      {5,
       {proto::selector::User{"carol@example.com"}, *proto::Subnet::parse("10.1.2.0/24"), proto::Ports{{{22, 22}}}}}};
  std::string many;
  for (int p = 1; p <= 129; p += 2) many += std::to_string(p) + ",";
  struct Case {
    std::string what;
    Fill fill;
    std::string refusal;  // empty: a rule
  };
  const std::vector<Case> cases = {
      {"a new form", [](RuleForm&) {}, "Choose a person"},
      {"no permission", everyone(0), "Choose what the rule allows"},
      {"everything for everyone again", everyone(0x7F), "This rule already exists"},
      {"a shell", person_on_nas(std::nullopt, proto::Permissions::shell), ""},
      {"ports in the other order", person_on_nas("443, 80"), "This rule already exists"},
      {"ports without a blank", person_on_nas("443,80"), "This rule already exists"},
      {"a reversed range", person_on_nas("8100-8000"), "Ports are numbers and ranges, such as 443, 8000-8100"},
      {"not a port", person_on_nas("http"), "Ports are numbers and ranges, such as 443, 8000-8100"},
      {"no ports", person_on_nas("none"), "Enter the ports"},
      {"an empty ports field", person_on_nas(""), "Enter the ports"},
      {"65 ranges", person_on_nas(many), "Those are too many ports for one rule"},
      {"overlapping ranges", person_on_nas("5432, 5000-5500"), ""},
      {"a tag typed loosely", tagged(" Laptops "), ""},
      {"a bad tag", tagged("-x"), "Tags have only letters, digits and dashes"},
      {"no machine",
       [](RuleForm& f) {
         f.who = 0;
         f.allow = 1;
       },
       "Choose a machine"},
      {"a network behind", behind("10.0.0.0/8", "5432"), ""},
      {"an address behind", behind(" 10.1.2.3 ", "5432"), ""},
      {"a name behind", behind("[DB.Lan]", "5432"), ""},
      {"nothing behind", behind("", std::nullopt), "Enter an address, or a network such as 192.168.1.0/24"},
      {"nothing behind with ports", behind(" ", "22"), "Enter an address, or a network such as 192.168.1.0/24"},
      {"no ports behind", behind("10.1.2.3", std::nullopt), "Only ports can be opened there"},
      {"loopback behind", behind("127.0.0.1", "22"),
       "That is no address or network that can be reached through a machine"},
      {"a network with stray bits", behind("10.1.2.3/8", "22"),
       "That is no address or network that can be reached through a machine"},
      {"two words behind", behind("db server", "22"), "That is no address, network or name"},
      {"a reversed range behind", behind("10.1.2.0/24", "30-20"),
       "Ports are numbers and ranges, such as 443, 8000-8100"},
      {"no ports of a name", behind("db.lan", "none"), "Enter the ports"},
      {"too many ports behind", behind("10.1.2.0/24", many), "Those are too many ports for one rule"},
      {"too many ports of a name", behind("db.lan", many), "Those are too many ports for one rule"},
      {"the same network rule", behind("10.1.2.0/24", "22"), "This rule already exists"},
  };
  auto form_of = [](const Fill& fill) {
    RuleForm f;
    fill(f);
    return f;
  };
  for (const auto& c : cases) {
    auto checked = check_rule_form(form_of(c.fill), rules, port_rules, subnet_rules);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().text(), c.refusal) << c.what;
    }
  }
  auto merged = check_rule_form(form_of(person_on_nas("5432, 5000-5500")), rules, port_rules);
  ASSERT_TRUE(merged);
  EXPECT_EQ(std::get<new_rule::Ports>(*merged).spec.ports.ranges, (std::vector<proto::PortRange>{{5000, 5500}}));
  auto tag = check_rule_form(form_of(tagged(" Laptops ")), rules, port_rules);
  ASSERT_TRUE(tag);
  EXPECT_EQ(std::get<new_rule::Access>(*tag).spec.from, proto::Selector(proto::selector::Tag{"laptops"}));
  auto address = check_rule_form(form_of(behind(" 10.1.2.3 ", "5432")), rules, port_rules, subnet_rules);
  ASSERT_TRUE(address);
  EXPECT_EQ(std::get<new_rule::Network>(*address).spec.to.to_string(), "10.1.2.3");
  auto name = check_rule_form(form_of(behind("[DB.Lan]", "5432")), rules, port_rules, subnet_rules);
  ASSERT_TRUE(name);
  EXPECT_EQ(std::get<new_rule::Host>(*name).host, "db.lan");
  // A rule behind a machine copied from its row comes back as the same rule.
  auto copied = check_rule_form(rule_form_from(subnet_rules[0].spec), rules, port_rules);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(std::get<new_rule::Network>(*copied).spec, subnet_rules[0].spec);
}

proto::Device device(std::string name, proto::DeviceKind kind, std::optional<std::string> user = {},
                     std::vector<std::string> tags = {}) {
  proto::Device d;
  // A key of its own: the views leave out a machine whose id names no endpoint.
  d.id = crypto::SecretKey::generate().public_key();
  d.name = std::move(name);
  d.kind = kind;
  d.user = std::move(user);
  d.tags = std::move(tags);
  return d;
}

// The sentences and the grid read the same rules: who, what, where.
TEST(Access, SentencesAndTheGridSayWhatTheRulesAllow) {
  using proto::selector::Device;
  using proto::selector::User;
  const std::vector<proto::User> people{{"carol@example.com", "Carol"}, {"dave@example.com", ""}};
  const std::vector<proto::Device> devices{device("desk", proto::DeviceKind::Client, "carol@example.com"),
                                           device("nas", proto::DeviceKind::Agent, {}, {"storage"}),
                                           device("db", proto::DeviceKind::Agent),
                                           device("kiosk", proto::DeviceKind::Client)};
  const std::vector<proto::Rule> rules{
      {1, {User{"carol@example.com"}, Device{"nas"}, proto::Permissions{proto::Permissions::shell}}},
      {2, {proto::selector::Tag{"nowhere"}, proto::selector::Any{}, proto::Permissions{proto::Permissions::read}}}};
  const std::vector<proto::PortRule> port_rules{
      {3, {User{"dave@example.com"}, proto::selector::Tag{"storage"}, proto::Ports{{{5432, 5432}}}}},
      {4, {User{"carol@example.com"}, Device{"nas"}, proto::Ports{{{22, 22}, {8000, 8100}}}}}};

  // The page says a rule in the same words as the activity list does.
  const std::pair<std::string, std::string> sentences[] = {
      {access_rule_sentence(rules[0].spec, people).text(), "Carol can open shells on nas"},
      {access_rule_sentence({Device{"desk"}, proto::selector::Role{proto::Role::Admin},
                             proto::Permissions{proto::Permissions::usb}},
                            people)
           .text(),
       "Device desk can use USB devices on no machines"},
      {port_rule_sentence(port_rules[0].spec, people).text(),
       "dave@example.com can open the port 5432 of machines tagged storage"},
      {port_rule_sentence(port_rules[1].spec, people).text(), "Carol can open the ports 22 and 8000-8100 of nas"},
      {port_rule_sentence({proto::selector::Any{}, User{"carol@example.com"}, proto::Ports{{{1, 65535}}}}, people)
           .text(),
       "Everyone can open all ports of no machines"},
  };
  for (const auto& [got, want] : sentences) EXPECT_EQ(got, want);
  EXPECT_EQ(permission_words(proto::Permissions{proto::Permissions::read | proto::Permissions::write}),
            "read files and write files");
  EXPECT_EQ(rule_match_text(rules[0].spec.from, rules[0].spec.to, people, devices).text, "Now: Carol on nas");
  // Dave has no device: he still counts, as his devices would.
  EXPECT_EQ(rule_match_text(port_rules[0].spec.from, port_rules[0].spec.to, people, devices).text,
            "Now: dave@example.com on nas");
  EXPECT_EQ(rule_match_text(rules[1].spec.from, rules[1].spec.to, people, devices).text, "Matches nobody now");
  EXPECT_EQ(rule_match_text(rules[1].spec.from, Device{"gone"}, people, devices).text,
            "Matches nobody and no machine now");
  EXPECT_EQ(names_with_more({"a", "b", "c", "d", "e", "f", "g"}, 4), "a, b, c, d and 3 more");
  // A device that joined with the network's admin ticket is nobody's but an
  // admin's: the admins' rule matches it.
  auto admin_device = device("admin-desk", proto::DeviceKind::Client);
  admin_device.role = proto::Role::Admin;
  const std::vector<proto::Device> with_admin{admin_device, devices[1]};
  EXPECT_EQ(rule_match_text(proto::selector::Role{proto::Role::Admin}, proto::selector::Any{}, people, with_admin).text,
            "Now: admin-desk on nas");

  // Rules for networks behind machines: through the machines whose approved
  // networks hold the rule's address.
  auto numbered = devices;
  for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i].id[0] = static_cast<std::uint8_t>(i + 1);
  const std::vector<mesh::rules::Approval> approved{{1, numbered[1].id, *proto::Subnet::parse("10.1.0.0/16")}};
  const mesh::rules::SubnetRuleSpec behind{User{"carol@example.com"}, *proto::Subnet::parse("10.1.2.3"),
                                           proto::Ports{{{5432, 5432}}}};
  EXPECT_EQ(network_rule_sentence(behind, people).text(), "Carol can use the port 5432 of 10.1.2.3");
  const std::vector<std::tuple<mesh::rules::SubnetRuleSpec, std::string, bool>> network_cases{
      {behind, "Now: Carol through nas", true},
      {{User{"carol@example.com"}, *proto::Subnet::parse("10.2.0.0/16"), behind.ports},
       "No approved network has this address now",
       false},
      {{proto::selector::Tag{"nowhere"}, behind.to, behind.ports}, "Matches nobody now", false},
  };
  for (const auto& [spec, text, now] : network_cases) {
    const auto match = network_rule_match_text(spec, people, numbered, approved);
    EXPECT_EQ(match.text, text);
    EXPECT_EQ(match.now, now) << text;
  }

  std::vector<proto::Device> stand_ins;
  const auto entries = person_entries(people, devices, stand_ins);
  const std::vector<const proto::Device*> machines{&devices[1], &devices[2]};
  const auto table = effective_table(entries, machines, rules, port_rules, {}, nullptr);
  ASSERT_EQ(table.rows.size(), 3u) << "Carol, Dave (without a device) and the kiosk";
  EXPECT_EQ(table.rows[0].label, "Carol");
  EXPECT_EQ(table.cell(0, 0), (EffectiveAccess{proto::Permissions::shell, {{22, 22}, {8000, 8100}}}));
  EXPECT_FALSE(table.cell(0, 1).has_access()) << "nothing on db";
  EXPECT_EQ(table.rows[1].label, "No device yet");
  EXPECT_EQ(table.cell(1, 0), (EffectiveAccess{0, {{5432, 5432}}})) << "Dave counts as his devices would";
  EXPECT_EQ(table.rows[2].label, "Belongs to nobody");
  EXPECT_FALSE(table.cell(2, 0).has_access());
}

// Effective access is a device's on a machine: only an active person's
// device has any, and only on a machine; a person's devices with the same
// access everywhere are one row.
TEST(Access, EffectiveAccessIsEachActiveDevicesOwn) {
  using namespace proto::selector;
  const std::vector<proto::User> people{
      {"carol@example.com", "Carol"}, {"dave@example.com", "dave@example.com"}, {"erin@example.com", "Erin"}};
  auto with = [](proto::Device d, proto::DeviceStatus status, std::uint8_t id) {
    d.status = status;
    d.id[0] = id;
    return d;
  };
  const auto active = proto::DeviceStatus::Active;
  const std::vector<proto::Device> devices{
      with(device("carol-laptop", proto::DeviceKind::Client, "carol@example.com", {"laptop"}), active, 1),
      with(device("carol-phone", proto::DeviceKind::Client, "carol@example.com"), active, 2),
      with(device("carol-old", proto::DeviceKind::Client, "carol@example.com", {"laptop"}),
           proto::DeviceStatus::Expired, 3),
      with(device("dave-pc", proto::DeviceKind::Client, "dave@example.com", {"laptop"}), proto::DeviceStatus::Pending,
           4),
      with(device("kiosk", proto::DeviceKind::Client), active, 5),
      with(device("nas", proto::DeviceKind::Agent, {}, {"storage"}), active, 6),
      with(device("db", proto::DeviceKind::Agent), active, 7),
  };
  const std::vector<proto::Rule> rules{
      {1, {User{"carol@example.com"}, Device{"nas"}, proto::Permissions{proto::Permissions::shell}}},
      {2, {Tag{"laptop"}, Any{}, proto::Permissions{proto::Permissions::read}}},
      {3, {Any{}, Tag{"storage"}, proto::Permissions{0x80}}},
      {8, {Any{}, Role{proto::Role::Member}, proto::Permissions{proto::Permissions::all}}},
  };
  const std::vector<proto::PortRule> port_rules{
      {4, {User{"carol@example.com"}, Device{"nas"}, proto::Ports{{{80, 80}}}}},
      {5, {User{"carol@example.com"}, Device{"nas"}, proto::Ports{{{81, 90}}}}},
      {6, {Device{"kiosk"}, Device{"db"}, proto::Ports{{{22, 22}}}}},
  };
  std::vector<proto::Device> stand_ins;
  const auto entries = person_entries(sorted_people(people), devices, stand_ins);
  const std::vector<const proto::Device*> machines{&devices[5], &devices[6]};
  const auto table = effective_table(entries, machines, rules, port_rules, {}, &devices[1]);
  const EffectiveAccess none;
  struct Row {
    std::string label;
    EffectiveAccess on_nas, on_db;
    bool mine = false;
  };
  const std::vector<Row> want{
      {"With carol-laptop",
       {proto::Permissions::shell | proto::Permissions::read, {{80, 90}}},
       {proto::Permissions::read, {}}},
      {"With carol-phone", {proto::Permissions::shell, {{80, 90}}}, none, true},
      {"With carol-old", none, none},  // expired
      {"", none, none},                // pending; the name is the address
      {"No device yet", none, none},
      {"Belongs to nobody", none, {0, {{22, 22}}}},
  };
  ASSERT_EQ(table.rows.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(table.rows[r].label, want[r].label) << r;
    EXPECT_EQ(table.cell(r, 0), want[r].on_nas) << want[r].label << " on nas";
    EXPECT_EQ(table.cell(r, 1), want[r].on_db) << want[r].label << " on db";
    EXPECT_EQ(table.rows[r].holds_this_device, want[r].mine) << want[r].label;
  }
  // The same, one machine at a time, and in one sentence.
  EXPECT_EQ(effective_access(rules, port_rules, {}, devices[0], devices[5]), want[0].on_nas);
  EXPECT_FALSE(effective_access(rules, port_rules, {}, devices[5], devices[6]).has_access()) << "a machine as the source";
  EXPECT_FALSE(effective_access(rules, port_rules, {}, devices[0], devices[1]).has_access()) << "a person's device as target";
  EXPECT_EQ(ports_between(port_rules, devices[6], devices[4]), (std::vector<proto::PortRange>{{22, 22}}));
  EXPECT_TRUE(ports_between(port_rules, devices[3], devices[5]).empty());
  EXPECT_TRUE(any_device_has_access(devices, rules, port_rules, {}, devices[6]));
  EXPECT_FALSE(any_device_has_access(std::span(devices).subspan(2, 2), rules, port_rules, {}, devices[5]));

  // Two laptops the rules treat the same are one row with the person's name.
  const std::vector<proto::Device> twins{
      with(device("a", proto::DeviceKind::Client, "carol@example.com", {"laptop"}), active, 1),
      with(device("b", proto::DeviceKind::Client, "carol@example.com", {"laptop"}), active, 2)};
  const auto twin_entries = person_entries(std::span(people).first(1), twins, stand_ins);
  const auto twin_table = effective_table(twin_entries, machines, rules, port_rules, {}, nullptr);
  ASSERT_EQ(twin_table.rows.size(), 1u);
  EXPECT_EQ(twin_table.rows[0].label, "Carol");
  EXPECT_EQ(twin_table.rows[0].devices.size(), 2u);
  EXPECT_EQ(machines_each_person_uses(table),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{
                {"carol@example.com", {"nas", "db"}}, {"dave@example.com", {}}, {"erin@example.com", {}}}));

  // The search: people by address, name or label, machines by name or tag.
  struct Search {
    std::string text;
    std::size_t rows, machines;
  };
  for (const auto& c : std::vector<Search>{{"", 6, 2},
                                           {"  STORAGE ", 6, 1},
                                           {"Carol", 3, 2},
                                           {"nobody", 1, 2},
                                           {"no device", 1, 2},
                                           {"d", 4, 1},  // with carol-old, dave, no device, nobody; db
                                           {"zzz", 0, 0}}) {
    const auto kept = search_table(table, c.text);
    EXPECT_EQ(kept.rows.size(), c.rows) << "'" << c.text << "'";
    EXPECT_EQ(kept.machines.size(), c.machines) << "'" << c.text << "'";
  }
  EXPECT_EQ(rows_shown(60, 0), 25u);
  EXPECT_EQ(rows_shown(60, 1), 50u);
  EXPECT_EQ(rows_shown(60, 2), 60u);
  EXPECT_EQ(rows_shown(3, 0), 3u);

  // The rules behind a pair, whether or not the device may use them.
  EXPECT_EQ(rules_behind(devices[2], devices[5], rules, port_rules, {}, people),
            (std::vector<std::string>{
                "Rule 1: Carol can open shells on nas", "Rule 2: Devices tagged laptop can read files on all machines",
                "Rule 3: Everyone can do nothing on machines tagged storage",
                "Rule 4: Carol can open the port 80 of nas", "Rule 5: Carol can open the ports 81-90 of nas"}));
  EXPECT_EQ(rules_behind(devices[4], devices[5], rules, port_rules, {}, people),
            (std::vector<std::string>{"Rule 3: Everyone can do nothing on machines tagged storage"}));
  EXPECT_EQ(rules_behind(devices[1], devices[6], rules, port_rules, {}, people),
            (std::vector<std::string>{"No rule is for both of them."}));
  const std::vector<proto::PortRule> same_id{{1, {User{"carol@example.com"}, Device{"nas"}, proto::Ports{{{22, 22}}}}}};
  EXPECT_EQ(rules_behind(devices[1], devices[5], std::span(rules).first(1), same_id, {}, people),
            (std::vector<std::string>{"Rule 1: Carol can open the port 22 of nas"}));
}

TEST(Access, AccessInOneSentenceAndGroupsOfEqualAccess) {
  constexpr auto all = proto::Permissions::all;
  using P = proto::Permissions;
  struct Case {
    EffectiveAccess access;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "No access"},
           {{0, {{22, 22}}}, "Open the port 22"},
           {{0, {{8000, 8100}}}, "Open the ports 8000-8100"},
           {{0, {{1, 65535}}}, "Open all ports"},
           {{P::read | P::write, {}}, "Read files and write files"},
           {{all, {{22, 22}, {443, 443}}},
            "Run commands and use shells, files, the screen, serial and USB devices, and open the ports 22 and 443"},
           {{P::exec | P::read, {{22, 22}}}, "Run commands, read files and open the port 22"},
           {{P::usb, {}}, "Use USB devices"},
           {{all, {}}, "Run commands and use shells, files, the screen, serial and USB devices"},
       })
    EXPECT_EQ(describe_machine_access(c.access), c.text);
  // Two port rules that touch are one range.
  const std::vector<proto::PortRule> touching{
      {1, {proto::selector::Any{}, proto::selector::Any{}, proto::Ports{{{22, 25}}}}},
      {2, {proto::selector::Any{}, proto::selector::Any{}, proto::Ports{{{24, 30}}}}}};
  const auto laptop = device("laptop", proto::DeviceKind::Client), nas = device("nas", proto::DeviceKind::Agent);
  EXPECT_EQ(effective_access({}, touching, {}, laptop, nas).ports, (std::vector<proto::PortRange>{{22, 30}}));

  // More permissions first, then ports before none, no access last.
  const std::vector<EffectiveAccess> members{
      {}, {0, {{80, 80}}}, {P::read, {}}, {P::read | P::write, {}}, {P::read, {}}, {P::write, {{22, 22}}}};
  const auto groups = group_by_access(members);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{3}));
  EXPECT_EQ(groups[1].members, (std::vector<std::size_t>{5})) << "one bit with ports";
  EXPECT_EQ(groups[2].members, (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(groups[3].members, (std::vector<std::size_t>{1}));
  EXPECT_EQ(groups[4].members, (std::vector<std::size_t>{0}));

  // The people of one machine: a person with access on one device and none
  // on the other is listed once; two devices of equal access once; of
  // different access twice, each marked. Devices of nobody stand alone.
  const auto d = device("x", proto::DeviceKind::Client);
  const std::vector<PersonDevice> entries{{"Carol", &d, "carol"},      {"Carol", &d, "carol"},  {"Dave", &d, "dave"},
                                          {"Dave", &d, "dave"},        {"Erin", &d, "erin"},    {"Erin", &d, "erin"},
                                          {"kiosk", &d, std::nullopt}, {"tv", &d, std::nullopt}};
  const std::vector<EffectiveAccess> access{
      {P::read, {}}, {}, {P::read, {}}, {P::read, {}}, {P::read, {}}, {P::shell, {}}, {}, {}};
  const auto listed = list_people_of_machine(entries, access);
  std::vector<std::pair<std::size_t, bool>> got;
  for (const auto& l : listed) got.emplace_back(l.entry, l.marked);
  EXPECT_EQ(got, (std::vector<std::pair<std::size_t, bool>>{
                     {0, true}, {2, false}, {4, true}, {5, true}, {6, false}, {7, false}}));
  EXPECT_FALSE(keep_person_row(entries, access, 0, 2, 1));
  EXPECT_TRUE(keep_person_row(entries, access, 6, 8, 6));
}

// The items of the last frame labelled exactly `text`.
std::vector<DrawnItem> items_labelled(const std::string& text) {
  std::vector<DrawnItem> out;
  for (const auto& item : drawn_items())
    if (item.label == text) out.push_back(item);
  return out;
}

// An admin's Access page of a made-up network, drawn without a screen.
struct MadeUpNetwork {
  explicit MadeUpNetwork(testing::AppOptions options = {}) : t(std::move(options)) {
    using namespace proto::selector;
    auto& link = t.app->state.link;
    auto expired = device("carol-old", proto::DeviceKind::Client, "carol@example.com");
    expired.status = proto::DeviceStatus::Expired;
    link.members = {device("carol-laptop", proto::DeviceKind::Client, "carol@example.com", {"laptop"}),
                    device("carol-phone", proto::DeviceKind::Client, "carol@example.com"), expired,
                    device("nas", proto::DeviceKind::Agent, {}, {"storage"}), device("db", proto::DeviceKind::Agent)};
    link.me = link.members[1];
    link.me->role = proto::Role::Admin;
    AccessRules loaded;
    loaded.people = {{"carol@example.com", "Carol", proto::Role::Admin, 3, 0}, {"dave@example.com", "Dave"}};
    loaded.rules = {{1, {User{"carol@example.com"}, Device{"nas"}, proto::Permissions{proto::Permissions::shell}}},
                    {2, {Tag{"laptop"}, Any{}, proto::Permissions{proto::Permissions::read}}}};
    t.app->access.rules.value = std::move(loaded);
    t.app->access.port_rules.value =
        std::vector<proto::PortRule>{{3, {User{"carol@example.com"}, Device{"nas"}, proto::Ports{{{80, 90}}}}}};
  }
  void frames(int n = 4) {
    for (int i = 0; i < n; ++i) t.ui.frame(page);
  }
  void click(const DrawnItem& item) {
    t.ui.click(page, (item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
    frames(2);
  }
  testing::TestApp t;
  testing::PageOnly page{*t.app, access_page};
};

// "Who can do what": a row for each group of a person's devices of equal
// access, the machines grouped by what the row may do there, the rules
// behind a pair when the pointer is on a machine; by machine, the people.
TEST(Access, WhoCanDoWhatGroupsDevicesAndNamesTheRulesBehindAPair) {
  MadeUpNetwork n;
  n.frames();
  EXPECT_TRUE(n.t.ui.shows("Who can do what"));
  EXPECT_TRUE(n.t.ui.shows("What the rules add up to. Point at a name to see which rules it is."));
  {
    // The arrangement stands under the explanation, the search beside it.
    const auto title = items_labelled("Who can do what");
    const auto explanation = items_labelled("What the rules add up to. Point at a name to see which rules it is.");
    const auto by = items_labelled("By person");
    const auto search = items_labelled("Find a person or machine");
    ASSERT_EQ(title.size(), 1u);
    ASSERT_EQ(explanation.size(), 1u);
    ASSERT_FALSE(by.empty());
    ASSERT_EQ(search.size(), 1u);
    EXPECT_LE(title[0].max.y, explanation[0].min.y + 1);
    EXPECT_GE(by.front().min.y, explanation[0].max.y) << "the combo sits under the explanation";
    EXPECT_NEAR(by.front().min.x, explanation[0].min.x, 1) << "at the section's left edge";
    EXPECT_GT(search[0].min.x, by.front().max.x);
    EXPECT_LT(std::abs(search[0].min.y - by.front().min.y), 8.f) << "the search is on the combo's row";
  }
  EXPECT_TRUE(n.t.ui.shows("With carol-laptop"));
  EXPECT_TRUE(n.t.ui.shows("You \u00B7 With carol-phone")) << "the row of this device";
  EXPECT_TRUE(n.t.ui.shows("With carol-old"));
  EXPECT_TRUE(n.t.ui.shows("No device yet")) << "Dave";
  EXPECT_TRUE(n.t.ui.shows("Open shells, read files and open the ports 80-90"));
  EXPECT_TRUE(n.t.ui.shows("Read files"));
  EXPECT_TRUE(n.t.ui.shows("all 2 machines")) << "the expired device may do nothing anywhere";
  // The pointer on the laptop's nas: what it may do there, and why.
  const auto chips = items_labelled("nas \u00B7 80-90");
  ASSERT_EQ(chips.size(), 2u) << "the laptop's and the phone's";
  n.t.ui.move_mouse((chips[0].min.x + chips[0].max.x) / 2, (chips[0].min.y + chips[0].max.y) / 2);
  n.frames(2);
  EXPECT_TRUE(n.t.ui.shows("Carol on nas"));
  EXPECT_TRUE(n.t.ui.shows("Rule 1: Carol can open shells on nas"));
  EXPECT_TRUE(n.t.ui.shows("Rule 2: Devices tagged laptop can read files on all machines"));
  EXPECT_TRUE(n.t.ui.shows("Rule 3: Carol can open the ports 80-90 of nas"));
  n.t.ui.move_mouse(5, 5);

  // By machine: nas lists Carol twice, once for each device of other access.
  const auto by = items_labelled("By person");
  ASSERT_FALSE(by.empty());
  n.click(by.front());
  const auto choice = items_labelled("By machine");
  ASSERT_FALSE(choice.empty());
  n.click(choice.back());
  EXPECT_TRUE(n.t.app->access.grid.by_machine);
  EXPECT_TRUE(n.t.ui.shows("Carol \u00B7 carol-laptop"));
  EXPECT_TRUE(n.t.ui.shows("Carol \u00B7 carol-phone"));
  EXPECT_TRUE(n.t.ui.shows("storage")) << "the machine's tags";

  // A search for a tag keeps that machine only.
  n.t.app->access.grid.search = "STORAGE";
  n.frames();
  EXPECT_FALSE(items_labelled("nas").empty());
  EXPECT_TRUE(items_labelled("db").empty());
  n.t.app->access.grid.search = "nothing like it";
  n.frames();
  EXPECT_TRUE(n.t.ui.shows("Nothing matches."));
}

TEST(Access, TheTableShowsTwentyFiveRowsAtATime) {
  MadeUpNetwork n;
  auto& people = n.t.app->access.rules.value->people;
  for (int i = 0; i < 57; ++i) people.push_back({fmt::format("p{:02}@example.com", i), fmt::format("Person {:02}", i)});
  ++n.t.app->access.changes;
  n.frames();
  // Carol's three rows, Dave's and the new people's: 61.
  for (const auto& [button, next] : std::vector<std::pair<std::string, std::string>>{
           {"Show more (36 left)", "Show more (11 left)"}, {"Show more (11 left)", ""}}) {
    // The button is at the end of the page: scrolled to.
    for (int i = 0; i < 3; ++i) n.t.ui.wheel(n.page, 640, 600, -1000);
    n.frames();
    const auto more = items_labelled(button);
    ASSERT_EQ(more.size(), 1u) << button;
    n.click(more.front());
    n.frames();
    if (!next.empty()) EXPECT_TRUE(n.t.ui.shows(next));
  }
  EXPECT_FALSE(n.t.ui.shows("Show more"));
  // Another search starts at the first page again.
  n.t.app->access.grid.search = "person";
  n.frames();
  EXPECT_TRUE(n.t.ui.shows("Show more (32 left)"));
  // A network without machines says where they come from.
  std::erase_if(n.t.app->state.link.members, [](const auto& d) { return d.kind == proto::DeviceKind::Agent; });
  ++n.t.app->state.link.changes;
  n.frames();
  EXPECT_TRUE(n.t.ui.shows("Machines you add to the network appear here."));
}

// Under "Can" of a new rule each permission's title and explanation stay
// inside its card, the explanation on one row and cut with an ellipsis
// when longer, at the window's default size and at its smallest.
TEST(Access, ThePermissionTilesOfANewRuleAreWholeAtEverySize) {
  const std::vector<std::pair<std::string, std::string>> tiles{
      {"Run commands", "One command at a time, without a terminal"},
      {"Open shells", "Terminals, which can do anything"},
      {"Read files", "List folders and download files"},
      {"Write files", "Upload and replace files"},
      {"Use the screen", "See the desktop, with mouse and keyboard"},
      {"Use serial devices", "Serial ports, such as a diagnostic scanner"},
      {"Use USB devices", "Shared USB devices, as if plugged in here"}};
  for (const auto& [w, h] : std::vector<std::pair<float, float>>{{1280, 800}, {900, 560}}) {
    MadeUpNetwork n(testing::AppOptions{.ui_width = w, .ui_height = h});
    n.frames();
    const auto add = items_labelled("Add rule");
    ASSERT_FALSE(add.empty());
    n.click(add.front());
    n.frames(6);
    for (const auto& [title, text] : tiles) {
      auto card = items_labelled(title);
      std::erase_if(card, [](const DrawnItem& item) { return !item.clickable; });
      ASSERT_EQ(card.size(), 1u) << title << " at " << w;
      const float room = card[0].max.x - card[0].min.x - 50;
      const auto shown = truncated_text(text, ui_fonts().small, ui_fonts().small->FontSize, room);
      const auto painted = items_labelled(title + " (painted)"), explained = items_labelled(shown);
      ASSERT_TRUE(painted.size() == 1 && explained.size() == 1) << title << " at " << w;
      EXPECT_FLOAT_EQ(card[0].max.y - card[0].min.y, 50) << title;
      for (const auto& part : {painted[0], explained[0]}) {
        EXPECT_GE(part.min.x, card[0].min.x) << title << " at " << w;
        EXPECT_LE(part.max.x, card[0].max.x) << title << " at " << w << ": cut";
        EXPECT_LE(part.max.y, card[0].max.y) << title << " at " << w << ": below its card";
      }
      EXPECT_LE(card[0].max.x, w) << title << " at " << w << ": past the window";
    }
  }
}

void settle(testing::TestApp& t) {
  for (int i = 0; i < 4; ++i) t.frame();
}

// Until the forwarded port answers (true) or stops answering (false), at
// most `limit`; the time it took.
std::optional<std::chrono::milliseconds> until_answers(testing::TestApp& t, std::uint16_t local, bool answers,
                                                       std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (converse(local, "ping").ends_with(":ping") == answers)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    t.frames_until([] { return false; }, std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// On a network with signed rules the admin's app makes, signs and
// proposes each new version itself; without them the control plane keeps
// the rules.
void add_and_remove_a_port_rule(bool signed_rules) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin, .policy = store::InitialPolicy::DenyAll});
  daemon::testing::EchoServer web(s.executor());
  if (signed_rules) s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->access;
  const std::string port = std::to_string(web.port());
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("No access rules"); })) << page.rules.error.value_or("");

  ASSERT_TRUE(t.ui.click_on(*t.app, "Add rule"));
  settle(t);
  ASSERT_TRUE(page.form);
  EXPECT_TRUE(t.ui.shows("Choose a person"));
  page.form->person = "carol@example.com";
  page.form->machine = "nas";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open ports"));
  settle(t);
  ASSERT_TRUE(page.form->ports);
  EXPECT_TRUE(t.ui.shows("Enter the ports"));
  *page.form->ports = port;
  settle(t);
  const std::string sentence = fmt::format("carol@example.com can open the port {} of nas", port);
  EXPECT_TRUE(t.ui.shows(sentence));
  EXPECT_TRUE(t.ui.shows("Now: carol@example.com on nas"));
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.form || page.form->error; }));
  ASSERT_FALSE(page.form) << *page.form->error;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(sentence); }));
  EXPECT_TRUE(t.ui.shows(fmt::format("Open the port {}", port))) << "who can do what";

  // The person's device gets that port of nas and nothing else.
  const auto nas = s.machine->id();
  ASSERT_TRUE(t.frames_until([&] {
    const auto& allowed = t.app->state.link.allowed_ports;
    return allowed && allowed->contains(nas) && !allowed->at(nas).empty();
  }));
  EXPECT_EQ(t.app->state.link.allowed_ports->at(nas), (std::vector<proto::PortRange>{{web.port(), web.port()}}));
  EXPECT_EQ(t.app->state.link.allowed_ports->size(), 1u);

  // Through a forward of the app, the machine's own server answers.
  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  t.app->ports.form = OpenPortForm{crypto::format_endpoint_id(nas), "", port, ""};
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open"));
  ASSERT_EQ(t.app->ports.forwards.size(), 1u);
  auto& entry = t.app->ports.forwards[0];
  ASSERT_TRUE(t.frames_until([&] { return entry.handle || entry.error; }));
  ASSERT_FALSE(entry.error) << *entry.error;
  const std::uint16_t local = entry.handle->local().port();
  ASSERT_TRUE(until_answers(t, local, true, std::chrono::seconds(30))) << s.machine->err();
  const auto opened = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
  ::testing::Test::RecordProperty("click_to_enforced_open_ms", static_cast<int>(opened.count()));

  // The rule removed on the page: the machine refuses the port again.
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove this rule"));
  settle(t);
  ASSERT_TRUE(page.port_removal);
  const auto removing = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.port_removal || page.port_removal->error; }));
  ASSERT_FALSE(page.port_removal) << *page.port_removal->error;
  const auto closed = until_answers(t, local, false, std::chrono::seconds(30));
  ASSERT_TRUE(closed) << "the port still answers after the rule went";
  t.frames_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(converse(local, "again").ends_with(":again")) << "the port came back";
  const auto closed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removing);
  ::testing::Test::RecordProperty("click_to_enforced_close_ms", static_cast<int>(closed_ms.count()));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("No access rules"); }));
  EXPECT_FALSE(t.ui.shows(fmt::format("Open the port {}", port))) << "who can do what still has the removed rule";

  // How long access lasts is set on the Network page's Joining tab: days
  // typed loosely are taken; a word or too long a time is refused.
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::joining});
  auto& joining = t.app->settings_pages.network;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Save"); }));
  settle(t);
  for (const auto& [typed, shown] : std::vector<std::pair<std::string, std::string>>{
           {"7 days", "Enter a number of days."}, {"99999999999999", "That is too long: at most 36500 days."}}) {
    joining.days_draft = typed;
    settle(t);
    ASSERT_TRUE(t.ui.click_on(*t.app, "Save"));
    t.frame();
    EXPECT_TRUE(t.ui.shows(shown)) << typed;
  }
  joining.days_draft = " +7 ";
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save"));
  ASSERT_TRUE(t.frames_until([&] { return !joining.busy(); }));
  EXPECT_FALSE(joining.days_error) << *joining.days_error;
  // The week is the network's: in its row, or in a new version of its rules.
  if (!signed_rules) {
    auto locked = s.world.server().lock_store();
    auto settings = store::store_settings_row(locked, s.world.network);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->max_device_age_secs, 604'800u);
  }
  std::printf("%s: click to enforced: opened %lld ms, closed %lld ms\n", signed_rules ? "signed" : "plain",
              static_cast<long long>(opened.count()), static_cast<long long>(closed_ms.count()));
  if (signed_rules) {
    EXPECT_GT(s.world.newest_stored(), 1u) << "no version of the rules was proposed";
  }
  EXPECT_EQ(s.stop(), 0) << s.machine->err();
}

TEST(Access, ARuleAddedOnThePageOpensOnePortOfTheMachineAndItsRemovalClosesIt) { add_and_remove_a_port_rule(false); }
TEST(Access, WithSignedRulesTheChangesAreSignedVersionsAndReachTheMachine) { add_and_remove_a_port_rule(true); }

// What a row says a rule matches now follows the network: a machine that
// joins while the page is shown is named under the rule for everyone.
TEST(Access, WhatARuleMatchesFollowsAMachineThatJoinsWhileThePageIsShown) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Now: carol@example.com on nas"); }))
      << t.app->access.rules.error.value_or("");
  auto db = s.runtime.block_on(s.world.join_machine("db"));
  EXPECT_TRUE(t.frames_until([&] {
    return t.ui.shows("Now: carol@example.com on nas and db") || t.ui.shows("Now: carol@example.com on db and nas");
  })) << "the row still says what the rule matched before db joined";
  EXPECT_EQ(s.stop(), 0) << s.machine->err();
}

// What a rule adds and what its removal takes away, said per device: a
// person without a device counts for rules of people and roles.
TEST(Access, TheReachDifferenceSaysWhatARuleAddsOrTakesAway) {
  using proto::Permissions;
  using proto::selector::Device;
  using proto::selector::Role;
  using proto::selector::User;
  const std::vector<proto::User> people{{"carol@example.com", "Carol", proto::Role::Admin},
                                        {"dave@example.com", "", proto::Role::Member}};
  auto desk = device("desk", proto::DeviceKind::Client, "carol@example.com");
  desk.role = proto::Role::Admin;
  auto pending = device("new-laptop", proto::DeviceKind::Client, "carol@example.com");
  pending.role = proto::Role::Admin;
  pending.status = proto::DeviceStatus::Pending;
  // Devices of no person: one that joined with a key made for no one, and
  // one that joined with the network's admin ticket. gamma is a machine the
  // signed rules removed, which the control plane lists as waiting.
  auto charlie = device("charlie-2", proto::DeviceKind::Client);
  auto vm = device("vm", proto::DeviceKind::Client);
  vm.role = proto::Role::Admin;
  auto gamma = device("gamma", proto::DeviceKind::Agent);
  gamma.status = proto::DeviceStatus::Pending;
  const std::vector<proto::Device> devices{desk,    pending, charlie, vm, device("nas", proto::DeviceKind::Agent),
                                           device("db", proto::DeviceKind::Agent), gamma};
  const proto::Rule carol_shell{1, {User{"carol@example.com"}, Device{"nas"}, Permissions{Permissions::shell}}};
  const proto::Rule members_read{2,
                                 {Role{proto::Role::Member}, proto::selector::Any{}, Permissions{Permissions::read}}};
  const proto::Rule admins_shell_read{
      3, {Role{proto::Role::Admin}, Device{"nas"}, Permissions{Permissions::shell | Permissions::read}}};
  const proto::Rule charlie_shell{4, {Device{"charlie-2"}, Device{"nas"}, Permissions{Permissions::shell}}};
  const proto::Rule everyone_all{5, {proto::selector::Any{}, proto::selector::Any{}, Permissions{Permissions::all}}};
  const proto::Rule admins_but_devices{
      6, {Role{proto::Role::Admin}, proto::selector::Any{},
          Permissions{Permissions::all & ~(Permissions::device | Permissions::usb)}}};
  const auto who = rule_subjects(people, devices);
  std::vector<std::string> names;
  for (const auto& d : who) names.push_back(d.name.empty() ? d.user.value_or("") : d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"desk", "new-laptop", "dave@example.com", "charlie-2", "vm"}))
      << "each person's devices, Dave's stand-in, then the devices of no person";

  const auto words = [&](std::vector<proto::Rule> a, std::vector<proto::Rule> b) {
    std::vector<std::string> out;
    for (const auto& r : reach_difference(a, b, who, devices)) out.push_back(r.device + ": " + reach_words(r));
    return out;
  };
  struct Case {
    std::vector<proto::Rule> a, b;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {{carol_shell}, {}, {"desk: open shells on nas"}},
      {{members_read}, {}, {"dave@example.com: read files on nas and db", "charlie-2: read files on nas and db"}},
      {{carol_shell, admins_shell_read}, {carol_shell}, {"desk: read files on nas", "vm: open shells and read files on nas"}},
      {{carol_shell}, {admins_shell_read}, {}},
      {{carol_shell, members_read}, {members_read}, {"desk: open shells on nas"}},
      // A rule for a device of no person: added, and taken away again.
      {{charlie_shell}, {}, {"charlie-2: open shells on nas"}},
      {{charlie_shell}, {members_read}, {"charlie-2: open shells on nas"}},
      // The rule for everyone goes, one for admins stays.
      {{everyone_all},
       {admins_but_devices},
       {"desk: use serial devices and use USB devices on nas and db",
        "dave@example.com: run commands and use shells, files, the screen, serial and USB devices on nas and db",
        "charlie-2: run commands and use shells, files, the screen, serial and USB devices on nas and db",
        "vm: use serial devices and use USB devices on nas and db"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.a, c.b), c.lines) << c.lines.size();
  EXPECT_EQ(machines_reached(std::vector<proto::Rule>{carol_shell}, devices[0], devices), 1u);
  EXPECT_EQ(machines_reached(std::vector<proto::Rule>{carol_shell}, pending, devices), 0u);
  EXPECT_EQ(machines_reached(std::vector<proto::Rule>{everyone_all}, charlie, devices), 2u) << "gamma is gone";

  // A rule copied from its row comes back as the same rule.
  for (const auto& rule : {carol_shell, members_read, admins_shell_read}) {
    const auto copied = check_rule_form(rule_form_from(rule.spec), {}, {});
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(std::get<new_rule::Access>(*copied).spec, rule.spec);
  }
  const proto::PortRuleSpec ports{User{"dave@example.com"}, proto::selector::Tag{"db"},
                                  proto::Ports{{{22, 22}, {8000, 8100}}}};
  const auto copied = check_rule_form(rule_form_from(ports), {}, {});
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(std::get<new_rule::Ports>(*copied).spec, ports);
}

// The page says what a rule would add before it is saved and what its
// removal takes away; a row's sentence opens a copy of the rule; the grid
// turns to a line per machine.
TEST(Access, ThePageSaysWhatARuleAddsAndWhatItsRemovalTakes) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin, .policy = store::InitialPolicy::DenyAll});
  s.world.add_person("dave@example.com", proto::Role::Member, "Dave");
  {
    auto locked = s.world.server().lock_store();
    const proto::RuleSpec members{proto::selector::Role{proto::Role::Member}, proto::selector::Device{"nas"},
                                  proto::Permissions{proto::Permissions::read}};
    ASSERT_TRUE(store::store_add_rule(locked, s.world.network, members).has_value());
  }
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->access;
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Members can read files on nas"); }))
      << page.rules.error.value_or("");

  ASSERT_TRUE(t.ui.click_on(*t.app, "Add rule"));
  settle(t);
  page.form->person = "carol@example.com";
  page.form->machine = "nas";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open shells"));
  settle(t);
  EXPECT_TRUE(t.ui.shows("New with this rule"));
  EXPECT_TRUE(t.ui.shows("desk: open shells on nas"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.form || page.form->error; }));
  ASSERT_FALSE(page.form) << *page.form->error;
  const std::string sentence = "carol@example.com can open shells on nas";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(sentence); }));

  // The row's sentence opens a copy: unchanged it exists already; as a rule
  // for admins it adds nothing Carol has not got.
  {
    // The sentence is text, not a button: clicked where it is drawn.
    std::optional<DrawnItem> label;
    for (const auto& item : drawn_items())
      if (item.label == sentence) label = item;
    ASSERT_TRUE(label) << "the row's sentence is not drawn";
    t.ui.click(*t.app, (label->min.x + label->max.x) / 2, (label->min.y + label->max.y) / 2);
  }
  settle(t);
  ASSERT_TRUE(page.form) << "the row opened no form";
  EXPECT_EQ(page.form->person, "carol@example.com");
  EXPECT_EQ(page.form->machine, "nas");
  EXPECT_EQ(page.form->allow, proto::Permissions::shell);
  EXPECT_TRUE(t.ui.shows("This rule already exists"));
  page.form->who = 1;
  settle(t);
  EXPECT_TRUE(t.ui.shows("Changes nothing now: other rules already allow all of this."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Cancel"));
  settle(t);
  EXPECT_FALSE(page.form);

  // Who can do what, by machine: nas opens its lines.
  EXPECT_FALSE(page.grid.by_machine);
  ASSERT_TRUE(t.ui.click_on(*t.app, "By person"));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "By machine"));
  settle(t);
  EXPECT_TRUE(page.grid.by_machine);

  // Removing Carol's only rule takes every machine from her; the members'
  // rule takes Dave's reading, and Carol is never among those who lose.
  const auto removal_of = [&](std::size_t row) {
    t.frame();
    std::vector<DrawnItem> bins;
    for (const auto& item : drawn_items())
      if (item.label == "Remove this rule") bins.push_back(item);
    ASSERT_GT(bins.size(), row);
    const auto& bin = bins[row];
    t.ui.click(*t.app, (bin.min.x + bin.max.x) / 2, (bin.min.y + bin.max.y) / 2);
    ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Remove this rule?"); }));
    settle(t);
  };
  removal_of(1);
  ASSERT_TRUE(page.rule_removal);

  EXPECT_EQ(page.rule_removal->rule.spec.from, proto::Selector(proto::selector::User{"carol@example.com"}));
  EXPECT_TRUE(
      t.ui.shows("You lose access to every machine, and your open terminals end. You stay an admin, so you "
                 "can still add a rule that gives it back."));
  EXPECT_FALSE(t.ui.shows("Loses access at once:"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Cancel"));
  ASSERT_TRUE(t.frames_until([&] { return !page.rule_removal; }));
  settle(t);
  removal_of(0);
  ASSERT_TRUE(page.rule_removal);
  EXPECT_TRUE(t.ui.shows("Loses access at once:"));
  EXPECT_TRUE(t.ui.shows("dave@example.com: read files on nas"));
  EXPECT_FALSE(t.ui.shows("You lose access"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Cancel"));
  ASSERT_TRUE(t.frames_until([&] { return !page.rule_removal; }));

  // Each person's card on the People page says where they can go, and
  // leads back here.
  t.app->state.events.push_back(app_event::OpenPage{Page::people});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Can use 1 machine"); }));
  EXPECT_TRUE(t.ui.shows("Show in Access"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Show in Access"));
  settle(t);
  EXPECT_EQ(t.app->page, Page::access);
  EXPECT_EQ(s.stop(), 0) << s.machine->err();
}

// A rule for shells, written and removed on the page: before it nas refuses
// the person's shell; with it a shell opens; once it is removed the open
// shell ends within the watch's time and nas refuses a new one.
void add_and_remove_a_shell_rule(bool signed_rules) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin, .policy = store::InitialPolicy::DenyAll});
  if (signed_rules) s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->access;
  const auto nas = s.machine->id();
  const auto open_shell = [&]() -> TerminalPane& {
    t.app->state.events.push_back(app_event::OpenTerminal{"nas", nas, std::nullopt});
    t.frame();
    return *t.app->terminals.tabs.back().panes[0];
  };
  const auto ended = [](const TerminalPane& pane) {
    const auto state = pane.session.status().state;
    return state == ShellState::failed || state == ShellState::lost || state == ShellState::exited;
  };

  TerminalPane& before = open_shell();
  ASSERT_TRUE(t.frames_until([&] { return ended(before) || before.session.status().state == ShellState::running; },
                             std::chrono::seconds(30)));
  EXPECT_TRUE(ended(before)) << "a shell opened without a rule";

  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("No access rules"); })) << page.rules.error.value_or("");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add rule"));
  settle(t);
  ASSERT_TRUE(page.form);
  page.form->person = "carol@example.com";
  page.form->machine = "nas";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open shells"));
  settle(t);
  EXPECT_EQ(page.form->allow, proto::Permissions::shell);
  const std::string sentence = "carol@example.com can open shells on nas";
  ASSERT_TRUE(t.ui.shows(sentence)) << "the form's sentence";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.form || page.form->error; }));
  ASSERT_FALSE(page.form) << *page.form->error;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(sentence); }));

  // The machine learns of the rule by its watch: a shell opens once it has.
  const auto opening = std::chrono::steady_clock::now();
  std::optional<std::reference_wrapper<TerminalPane>> shell;
  while (!shell && std::chrono::steady_clock::now() - opening < std::chrono::seconds(30)) {
    TerminalPane& pane = open_shell();
    t.frames_until([&] { return ended(pane) || pane.session.status().state == ShellState::running; },
                   std::chrono::seconds(20));
    if (pane.session.status().state == ShellState::running) shell = pane;
  }
  ASSERT_TRUE(shell) << "no shell opened with the rule";
  TerminalPane& pane = *shell;
  ASSERT_TRUE(t.frames_until([&] { return pane.session.session().output_generation > 0; }));

  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove this rule"));
  settle(t);
  ASSERT_TRUE(page.rule_removal);
  const auto removing = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.rule_removal || page.rule_removal->error; }));
  ASSERT_FALSE(page.rule_removal) << *page.rule_removal->error;
  ASSERT_TRUE(
      t.frames_until([&] { return pane.session.status().state != ShellState::running; }, std::chrono::seconds(30)))
      << "the open shell outlived its rule";
  const auto closed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removing);
  ::testing::Test::RecordProperty("shell_rule_removed_to_closed_ms", static_cast<int>(closed_ms.count()));
  std::printf("%s: shell ended %lld ms after the removal\n", signed_rules ? "signed" : "plain",
              static_cast<long long>(closed_ms.count()));
  TerminalPane& after = open_shell();
  ASSERT_TRUE(t.frames_until([&] { return ended(after) || after.session.status().state == ShellState::running; },
                             std::chrono::seconds(30)));
  EXPECT_TRUE(ended(after)) << "a new shell opened after the rule went";
  EXPECT_EQ(s.stop(), 0) << s.machine->err();
}

TEST(Access, AShellRuleAddedOnThePageOpensAShellAndItsRemovalEndsIt) { add_and_remove_a_shell_rule(false); }
TEST(Access, WithSignedRulesAShellRuleOpensAndEndsTheShellToo) { add_and_remove_a_shell_rule(true); }

// A person's device that joins with a key made for no person: with the
// admin role, as the network's admin ticket makes one.
quorvel::testing::WorldDevice join_for_nobody(testing::ServedApp& s, const std::string& host, proto::Role role) {
  quorvel::testing::JoinAs as;
  as.kind = proto::DeviceKind::Client;
  as.role = role;
  as.host = host;
  return s.runtime.block_on(s.world.join(as));
}

// The app of a device that joined with the network's admin ticket, beside
// the one invited person: "Who can do what" lists the device as an admin's,
// on the Machines page as on Access, as the People page does, and People
// does not tell the admin that the invited person is the only one here.
TEST(Access, TheAdminTicketsDeviceIsAnAdminsBesideTheInvitedPerson) {
  testing::ServedApp s;
  s.desk = join_for_nobody(s, "vm", proto::Role::Admin);
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.is_admin(); }));
  for (const auto page : {Page::machines, Page::access}) {
    SCOPED_TRACE(page == Page::machines ? "Machines" : "Access");
    t.app->state.events.push_back(app_event::OpenPage{page});
    ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("You \u00B7 vm"); }));
    EXPECT_TRUE(t.ui.shows("Admin devices"));
    EXPECT_FALSE(t.ui.shows("Belongs to nobody"));
  }
  t.app->state.events.push_back(app_event::OpenPage{Page::people});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Admin devices"); }));
  EXPECT_TRUE(t.ui.shows("carol@example.com"));
  EXPECT_FALSE(t.ui.shows(
      "carol@example.com is the only one here. People you invite get the shells, files and screens your access rules "
      "give them."));
  EXPECT_EQ(s.stop(), 0);
}

// A device of no person (one that joined with a key made for no one) is
// served by the machines as any other: the rule form says what a rule for it
// adds, nas opens its shell, the removal says that it loses the shell, and
// nas ends it.
TEST(Access, WhatARuleForADeviceOfNoPersonAddsAndTakesAwayIsWhatTheMachineDoes) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin, .policy = store::InitialPolicy::DenyAll});
  auto charlie = join_for_nobody(s, "charlie-2", proto::Role::Member);
  s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->access;
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("No access rules"); })) << page.rules.error.value_or("");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add rule"));
  settle(t);
  ASSERT_TRUE(page.form);
  page.form->who = 4;
  page.form->device = "charlie-2";
  page.form->machine = "nas";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open shells"));
  settle(t);
  EXPECT_TRUE(t.ui.shows("New with this rule"));
  EXPECT_TRUE(t.ui.shows("charlie-2: open shells on nas"));
  EXPECT_FALSE(t.ui.shows("Changes nothing now: other rules already allow all of this."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.form || page.form->error; }));
  ASSERT_FALSE(page.form) << *page.form->error;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Device charlie-2 can open shells on nas"); }));

  // nas learns of the rule by its watch: the shell opens once it has.
  const auto nas = s.machine->id();
  std::shared_ptr<p2p::Connection> connection;
  std::optional<mesh::session::ShellClient> shell;
  const auto opening = std::chrono::steady_clock::now();
  while (!shell && std::chrono::steady_clock::now() - opening < std::chrono::seconds(30)) {
    t.frame();
    auto reached = s.runtime.block_on(mesh::session::reach_agent(charlie.endpoint, nas, std::chrono::seconds(10)));
    if (!reached) continue;
    connection = *reached;
    auto opened = s.runtime.block_on(mesh::session::ShellClient::open(*connection, 80, 24));
    if (opened) shell.emplace(std::move(*opened));
  }
  ASSERT_TRUE(shell) << "charlie-2 opened no shell with the rule";

  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove this rule"));
  settle(t);
  ASSERT_TRUE(page.rule_removal);
  EXPECT_TRUE(t.ui.shows("Loses access at once:"));
  EXPECT_TRUE(t.ui.shows("charlie-2: open shells on nas"));
  EXPECT_FALSE(t.ui.shows("Nobody loses anything: no one matches it now, or other rules allow the same."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.rule_removal || page.rule_removal->error; }));
  ASSERT_FALSE(page.rule_removal) << *page.rule_removal->error;
  // The shell ends: its output stops with an end or a failure.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    auto next = s.runtime.block_on(with_timeout(std::chrono::seconds(30), shell->next()));
    ended = !next || !*next || std::holds_alternative<proto::shell_output::Exit>(**next);
  }
  EXPECT_TRUE(ended) << "the shell outlived its rule";
  shell.reset();
  connection->close(0, "done");
  connection.reset();
  EXPECT_EQ(s.stop(), 0) << s.machine->err();
}

// On a network with signed rules, with 10.1.0.0/16 approved behind the
// machine gw and gw approved as an exit: the admin opens a port of an
// address there from the page, the row says through which machine, and the
// rule's removal takes it out of the signed rules again; then the same for
// a rule that lets members leave through gw. Each change is a signed version.
TEST(Access, RulesBehindAMachineAndForAnExitAreAddedAndRemovedOnThePage) {
  using namespace std::chrono_literals;
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin, .policy = store::InitialPolicy::DenyAll});
  auto gw = s.runtime.block_on(s.world.join_machine("gw"));
  s.runtime.block_on(s.world.sign(s.desk));
  const auto network = *proto::Subnet::parse("10.1.0.0/16");
  {
    const mesh::names::Link by_gw{gw.client, s.world.net}, by_admin{s.desk.client, s.world.net};
    proto::SubnetRequest offer = proto::subnet_request::Offer{{network}};
    auto offered = s.runtime.block_on(mesh::names::ask_subnets(by_gw, std::move(offer), 20s));
    ASSERT_TRUE(offered) << offered.error().text();
    auto approved = s.runtime.block_on(mesh::names::approve_subnet(by_admin, gw.id(), network, 20s));
    ASSERT_TRUE(approved) << approved.error().text();
    // gw is an exit too.
    proto::SubnetRequest exit = proto::subnet_request::OfferExit{true};
    auto exit_offered = s.runtime.block_on(mesh::names::ask_subnets(by_gw, std::move(exit), 20s));
    ASSERT_TRUE(exit_offered) << exit_offered.error().text();
    auto exit_approved = s.runtime.block_on(mesh::names::approve_exit(by_admin, gw.id(), 20s));
    ASSERT_TRUE(exit_approved) << exit_approved.error().text();
  }
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->access;
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("No access rules") && page.subnets.value; }))
      << page.subnets.error.value_or("");
  ASSERT_EQ(page.subnets.value->approved.size(), 1u);
  // The rules for ports and the exits arrive on their own: the page takes
  // its shape once they are in.
  ASSERT_TRUE(t.frames_until([&] { return page.port_rules.value && t.app->exit_offers.view.value; }));
  settle(t);

  ASSERT_TRUE(t.ui.click_on(*t.app, "Add rule"));
  settle(t);
  ASSERT_TRUE(page.form);
  page.form->person = "carol@example.com";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open shells"));
  settle(t);
  // Choosing "Behind a machine" leaves only ports to open.
  ASSERT_TRUE(t.ui.click_on(*t.app, "One machine"));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Behind a machine"));
  settle(t);
  EXPECT_EQ(page.form->where, 3);
  EXPECT_EQ(page.form->allow, 0);
  ASSERT_TRUE(page.form->ports);
  EXPECT_TRUE(t.ui.shows("Enter an address, or a network such as 192.168.1.0/24"));
  EXPECT_TRUE(t.ui.shows("An address in 10.1.0.0/16, the whole network, or a name there such as db.lan."));
  page.form->behind = "127.0.0.1";
  *page.form->ports = "5432";
  settle(t);
  EXPECT_TRUE(t.ui.shows("That is no address or network that can be reached through a machine"));
  page.form->behind = "10.9.0.1";
  settle(t);
  EXPECT_TRUE(t.ui.shows("No approved network has this address now."));
  page.form->behind = " 10.1.2.3 ";
  settle(t);
  const std::string sentence = "carol@example.com can use the port 5432 of 10.1.2.3";
  EXPECT_TRUE(t.ui.shows(sentence));
  EXPECT_TRUE(t.ui.shows("Now: carol@example.com through gw"));
  const auto versions = s.world.newest_stored();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.form || page.form->error; }));
  ASSERT_FALSE(page.form) << *page.form->error;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(sentence) && !t.ui.shows("No access rules"); }));
  EXPECT_TRUE(t.ui.shows("Now: carol@example.com through gw"));
  EXPECT_GT(s.world.newest_stored(), versions) << "no version of the rules was proposed";
  ASSERT_TRUE(t.frames_until([&] { return page.subnets.value && page.subnets.value->rules.size() == 1; }));
  EXPECT_EQ(page.subnets.value->rules[0].spec.to.to_string(), "10.1.2.3");
  EXPECT_EQ(page.subnets.value->rules[0].spec.ports.ranges, (std::vector<proto::PortRange>{{5432, 5432}}));

  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove this rule"));
  settle(t);
  ASSERT_TRUE(page.port_removal);
  EXPECT_TRUE(t.ui.shows("Connections through these ports end at once, unless another rule allows them too."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.port_removal || page.port_removal->error; }));
  ASSERT_FALSE(page.port_removal) << *page.port_removal->error;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("No access rules"); }));
  ASSERT_TRUE(t.frames_until([&] { return page.subnets.value && page.subnets.value->rules.empty(); }));

  // Exits: who may leave through gw. A subject that names nothing is
  // refused in the form; a rule added and removed is a version each.
  auto& exits = t.app->exit_offers;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Nobody yet."); })) << exits.view.error.value_or("");
  EXPECT_TRUE(t.ui.shows("Who may send all their internet traffic through which machines."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add a rule for exits"));
  settle(t);
  ASSERT_TRUE(exits.form);
  exits.form->who = "role:owner";
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add"));
  settle(t);
  ASSERT_TRUE(exits.form && exits.form->error) << "a subject that names no role was taken";
  EXPECT_FALSE(exits.change);
  const std::string refused = *exits.form->error;
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(refused.front())) && refused.ends_with(".")) << refused;
  EXPECT_TRUE(t.ui.shows(refused));
  exits.form->who = "  role:member ";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Any exit"));
  settle(t);
  {
    // The entry of the open drop-down: the first "gw" drawn after its box
    // (the table below the exits names gw too).
    std::optional<DrawnItem> entry;
    bool after_box = false;
    for (const auto& item : drawn_items()) {
      if (item.label == "Any exit") after_box = true;
      if (after_box && item.clickable && item.label == "gw") {
        entry = item;
        break;
      }
    }
    ASSERT_TRUE(entry) << "gw is not offered";
    t.ui.click(*t.app, (entry->min.x + entry->max.x) / 2, (entry->min.y + entry->max.y) / 2);
  }
  settle(t);
  EXPECT_EQ(exits.form->via, "gw");
  const auto before_exit = s.world.newest_stored();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add"));
  ASSERT_TRUE(t.frames_until([&] { return !exits.form || (exits.form->error && !exits.change); }));
  ASSERT_FALSE(exits.form) << exits.form->error.value_or("");
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("role:member may leave through gw"); }));
  EXPECT_FALSE(t.ui.shows("Nobody yet."));
  EXPECT_GT(s.world.newest_stored(), before_exit);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Nobody yet."); }));
  EXPECT_FALSE(t.ui.shows("role:member may leave through gw"));
  EXPECT_EQ(s.stop(), 0) << s.machine->err();
}

// The two pages of an admin's app as a person sees them: quorvel on a
// virtual display, on the person's device of the world, with a rule for a
// port of nas and one for a shell; the screenshots stay in
// build/test-artifacts/.
TEST(Access, ScreenshotsOfThePeopleAndAccessPages) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin, .policy = store::InitialPolicy::DenyAll});
  s.world.add_person("dave@example.com", proto::Role::Member, "Dave");
  {
    auto locked = s.world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{5432, 5432}}}};
    ASSERT_TRUE(store::store_add_port_rule(locked, s.world.network, rule).has_value());
  }
  if (auto problem = s.serve_for_app()) FAIL() << *problem;
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "people"});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  // The link comes up and the lists load within a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(display.screenshot("desktop-people-page"));
  ASSERT_TRUE(hand_over_request(s.runtime, s.desk.state, {app_request::OpenPage{Page::access}}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(display.screenshot("desktop-access-page"));
  ASSERT_TRUE(hand_over_request(s.runtime, s.desk.state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

// The pages that name the network's machines and people, as the program
// draws them for a device that joined with the network's admin ticket:
// Machines with Who can do what, Access with a rule for everyone and the
// removal that names who loses, People beside the invited person, the Map
// with the control plane's card, and the Ports dialog with no rule for ports.
TEST(Access, ScreenshotsOfThePagesOfTheAdminTicketsDevice) {
  testing::ServedApp s;
  s.desk = join_for_nobody(s, "vm", proto::Role::Admin);
  if (auto problem = s.serve_for_app()) FAIL() << *problem;
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "machines"});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  const auto click = [&](int x, int y) {
    display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  const auto page = [&](Page p, const std::string& shot) {
    ASSERT_TRUE(hand_over_request(s.runtime, s.desk.state, {app_request::OpenPage{p}}));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(display.screenshot(shot));
  };
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(display.screenshot("desktop-admin-ticket-machines"));
  page(Page::access, "desktop-admin-ticket-access");
  // The rule for everyone's card: its button opens the removal.
  click(340, 226);
  EXPECT_TRUE(display.screenshot("desktop-admin-ticket-remove-rule"));
  display.tool("/usr/bin/xdotool", {"key", "Escape"});
  page(Page::people, "desktop-admin-ticket-people");
  page(Page::network, "desktop-admin-ticket-network");
  click(404, 162);
  EXPECT_TRUE(display.screenshot("desktop-admin-ticket-map"));
  page(Page::ports, "desktop-admin-ticket-ports");
  click(1254, 88);
  // The machine's choice, then nas in its list.
  click(687, 361);
  click(500, 410);
  EXPECT_TRUE(display.screenshot("desktop-admin-ticket-open-port"));
  ASSERT_TRUE(hand_over_request(s.runtime, s.desk.state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
