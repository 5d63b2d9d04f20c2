// The control plane's device list laid over the signed rules: who a device
// is comes from the rules, what it is doing from the control plane, and
// access only from an active person's device to machines.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mesh/control/devices.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::mesh {
namespace {

namespace sel = proto::selector;
using proto::DeviceKind;
using proto::Place;
using proto::Role;
using rules::Member;

// Repeating one byte gives ids that are easy to tell apart: different numbers can never give equal
// ids.
proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

// The stranger is left out of the member list in office on purpose, so it stands for a device the
// rules do not know.
const proto::EndpointId laptop = id_of(1), nas = id_of(2), db = id_of(3), box = id_of(4), phone = id_of(5),
                        stranger = id_of(6);

// Alice's laptop (an admin's), Carol's phone, the machines nas and db
// (tagged web) and a machine the rules know without a name. Alice may exec
// and read on web machines; everybody may see every screen and do anything
// on the phone.
rules::CheckedRules office(bool with_people) {
  rules::CheckedRules r;
  r.headers.resize(1);
  r.headers[0].header.number = 1;
  auto& d = r.document;
  // The fifth value ties a device to a person by number: 1 for the laptop, 2 for the phone, none
  // for the machines. The same numbers return in the people, in the directory and in the selector
  // "#1".
  d.devices = {
      Member{laptop, "laptop", Place::App, Role::Admin, 1u, {}, 1, 0},
      Member{nas, "nas", Place::Machine, Role::Member, std::nullopt, {"web"}, 2, 0},
      Member{db, "db", Place::Machine, Role::Member, std::nullopt, {"web"}, 3, 0},
      Member{box, "", Place::Machine, Role::Member, std::nullopt, {}, 4, 0},
      Member{phone, "phone", Place::App, Role::Member, 2u, {}, 5, 0},
  };
  d.people = {{1, Role::Admin}, {2, Role::Member}};
  const std::uint8_t exec_read = proto::Permissions::exec | proto::Permissions::read;
  // Matching grants add up. From Alice's laptop, nas and db match the first and third grants, exec
  // and read (5) plus screen (16), which makes 21. The nameless machine has no tag and gets 16
  // from the third alone. The phone's full grant still shows as 0 in the tests, because it is not
  // a machine.
  d.access = {
      {1, {sel::User{"#1"}, sel::Tag{"web"}, {exec_read}}},
      {2, {sel::Any{}, sel::Device{"phone"}, {proto::Permissions::all}}},
      {3, {sel::Any{}, sel::Any{}, {proto::Permissions::screen}}},
  };
  if (with_people)
    r.directory = rules::Directory{{}, {{1, "alice@example.com", "Alice", 0}, {2, "carol@example.com", "Carol", 0}}};
  return r;
}

// Role, tags, access and user are set to values that would stand out if they leaked into a device
// the rules know. Online, last seen and the address are the live part, which is expected to come
// through.
proto::Device listed(const proto::EndpointId& id, std::string name, DeviceKind kind) {
  proto::Device d;
  d.id = id;
  d.name = std::move(name);
  d.kind = kind;
  d.role = Role::Admin;
  d.tags = {"from-control"};
  d.access.bits = proto::Permissions::all;
  d.user = "control@example.com";
  d.online = true;
  d.last_seen_ms = 42;
  d.addrs.direct = {"192.0.2.1:7"};
  return d;
}

// The control plane's list: nas twice, a device the rules do not know, the
// nameless machine and the phone.
std::vector<proto::Device> from_control() {
  // The repeated nas checks duplicates: one entry is joined with the rules' nas, the other stays
  // as a pending device without access. The laptop and db are missing, so they can come from the
  // rules alone and show as offline.
  return {listed(nas, "nas", DeviceKind::Agent), listed(stranger, "stranger", DeviceKind::Client),
          listed(nas, "nas", DeviceKind::Agent), listed(box, "box", DeviceKind::Agent),
          listed(phone, "phone", DeviceKind::Client)};
}

std::string line(const proto::Device& d) {
  // One line of text per device keeps the expected tables readable and a mismatch easy to spot.
  // Last seen, addresses and info are not in it, so they need a test of their own. A dash means no
  // user.
  return fmt::format("{} {} {} {} {} {} tags={} online={}", d.name, d.kind == DeviceKind::Agent ? "machine" : "client",
                     d.role == Role::Admin ? "admin" : "member",
                     d.status == proto::DeviceStatus::Active    ? "active"
                     : d.status == proto::DeviceStatus::Pending ? "pending"
                                                                : "expired",
                     d.access.bits, d.user.value_or("-"), fmt::join(d.tags, ","), d.online);
}

std::vector<std::string> lines(const std::vector<proto::Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(line(d));
  return out;
}

TEST(DevicesThroughRules, TheRulesSayWhoAndTheControlPlaneWhatIsLive) {
  // The rules hold no name for this machine, so its check code is expected in place of the name
  // "box" that the control plane gives.
  const std::string code = rules::check_code(box);
  // An unknown device keeps its name, user and online state from the control plane, but its admin
  // role, tags and full access are stripped and it counts as pending. The line is the same whoever
  // asks.
  const std::string stranger_line =
      "stranger client member pending 0 control@example.com tags= online=true";
  struct Case {
    const char* what;
    proto::EndpointId self;
    bool with_people;
    std::vector<std::string> expected;
  };
  // As a machine, nas has no person behind it, so even the grant from anyone to anyone gives it 0.
  // The stranger does not see db or the laptop, which just the rules name. Without the directory,
  // the phone falls back to the control plane's user, while the laptop, absent from that list,
  // shows a dash.
  const std::vector<Case> cases = {
      {"an admin's laptop",
       laptop,
       true,
       {code + " machine member active 16 - tags= online=true", "db machine member active 21 - tags=web online=false",
        "nas machine member active 21 - tags=web online=true",
        "nas machine member pending 0 control@example.com tags= online=true",
        "laptop client admin active 0 alice@example.com tags= online=false",
        "phone client member active 0 carol@example.com tags= online=true", stranger_line}},
      {"the daemon of a machine reaches nothing",
       nas,
       true,
       {code + " machine member active 0 - tags= online=true", "db machine member active 0 - tags=web online=false",
        "nas machine member active 0 - tags=web online=true",
        "nas machine member pending 0 control@example.com tags= online=true",
        "laptop client admin active 0 alice@example.com tags= online=false",
        "phone client member active 0 carol@example.com tags= online=true", stranger_line}},
      {"a device the rules do not know sees only the control plane's devices",
       stranger,
       true,
       {code + " machine member active 0 - tags= online=true", "nas machine member active 0 - tags=web online=true",
        "nas machine member pending 0 control@example.com tags= online=true",
        "phone client member active 0 carol@example.com tags= online=true", stranger_line}},
      {"without the list of people the control plane names people",
       laptop,
       false,
       {code + " machine member active 16 - tags= online=true", "db machine member active 21 - tags=web online=false",
        "nas machine member active 21 - tags=web online=true",
        "nas machine member pending 0 control@example.com tags= online=true",
        "laptop client admin active 0 - tags= online=false",
        "phone client member active 0 control@example.com tags= online=true", stranger_line}},
  };
  const auto control = from_control();
  for (const auto& c : cases) {
    const auto rules = office(c.with_people);
    EXPECT_EQ(lines(devices_through_rules(control, rules, c.self, 1000)), c.expected) << c.what;
  }
}

TEST(DevicesThroughRules, LiveFieldsComeFromTheControlPlane) {
  const auto rules = office(true);
  const auto out = devices_through_rules(from_control(), rules, laptop, 1000);
  // Two entries carry this id. The search stops at the first, which is the active one in the order
  // the tables above expect.
  const auto it = std::find_if(out.begin(), out.end(), [](const proto::Device& d) { return d.id == nas; });
  ASSERT_NE(it, out.end());
  EXPECT_EQ(it->last_seen_ms, std::optional<std::uint64_t>(42));
  EXPECT_EQ(it->addrs.direct, std::vector<std::string>{"192.0.2.1:7"});
  EXPECT_EQ(it->info, proto::DeviceInfo{});

  // An empty list from the control plane gives the rules' devices alone.
  EXPECT_EQ(devices_through_rules({}, rules, laptop, 1000).size(), 4u);  // the nameless machine left out
  // The stranger is not in the rules, so their devices are not added for it, and an empty list
  // from the control plane leaves nothing to show.
  EXPECT_TRUE(devices_through_rules({}, rules, stranger, 1000).empty());
}

TEST(DevicesThroughRules, ADeviceOlderThanTheAgeLimitReachesNothing) {
  auto rules = office(true);
  // The limit is 3600 s, or 3,600,000 ms, exactly the time passed in below. The laptop is expected
  // to be expired already, so reaching the limit is enough.
  rules.document.settings.max_device_age_secs = 3600;
  auto control = from_control();
  // The laptop is put on the control plane's list with full access, to show that being listed and
  // online there does not lift the limit set by the rules.
  control.push_back(listed(laptop, "laptop", DeviceKind::Client));
  const auto out = devices_through_rules(control, rules, laptop, 3'600'000);
  // The asking device's own expiry takes away its access everywhere, including the web machines
  // where the same laptop otherwise has 21.
  for (const auto& d : out) EXPECT_EQ(d.access.bits, 0) << d.name;
  const auto self = std::find_if(out.begin(), out.end(), [](const proto::Device& d) { return d.id == laptop; });
  ASSERT_NE(self, out.end());
  EXPECT_EQ(self->status, proto::DeviceStatus::Expired);
}

}  // namespace
}  // namespace quorvel::mesh
