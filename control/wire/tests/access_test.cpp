/*
 * Checks how access rules become permission bits for a pair of devices, and how rules are written
 * as text. The first test runs a table of rule lists and device pairs through rule_permissions and
 * compares the bits; the second compares the exact strings for access and port rules.
 */
#include "control/wire/access.hpp"

#include <gtest/gtest.h>

namespace quorvel::wire {
namespace {

namespace sel = proto::selector;
using P = proto::Permissions;

// Sets just the fields these tests vary; the others keep their defaults.
proto::Device device(std::string name, proto::DeviceKind kind, std::vector<std::string> tags = {},
                     proto::DeviceStatus status = proto::DeviceStatus::Active) {
  proto::Device d;
  d.name = std::move(name);
  d.kind = kind;
  d.tags = std::move(tags);
  d.status = status;
  return d;
}

TEST(RulePermissions, OnlyActivePersonsDevicesReachMachines) {
  const auto laptop = device("laptop", proto::DeviceKind::Client, {"ops"});
  const auto phone = device("phone", proto::DeviceKind::Client);
  // Differs from `laptop` in name and status alone, so the 0 expected for it comes from Pending.
  const auto waiting = device("new", proto::DeviceKind::Client, {"ops"}, proto::DeviceStatus::Pending);
  const auto nas = device("nas", proto::DeviceKind::Agent, {"lab"});
  const auto web = device("web", proto::DeviceKind::Agent);
  const std::vector<proto::Rule> everything{{1, {sel::Any{}, sel::Any{}, P{P::all}}}};
  // From `laptop` to `nas` both rules match and their bits are joined. `web` lacks the lab tag and
  // `phone` the ops tag, so laptop to web and phone to nas match one rule each.
  const std::vector<proto::Rule> two{
      {1, {sel::Tag{"ops"}, sel::Any{}, P{P::exec | P::read}}},
      {2, {sel::Any{}, sel::Tag{"lab"}, P{P::shell}}},
  };
  const struct {
    const char* what;
    const std::vector<proto::Rule>& rules;
    const proto::Device& from;
    const proto::Device& to;
    std::uint8_t bits;
  } cases[] = {
      {"machine to machine", everything, nas, web, 0},
      {"person to person", everything, laptop, phone, 0},
      {"waiting device", everything, waiting, nas, 0},
      {"everything", everything, laptop, nas, P::all},
      {"rules combine", two, laptop, nas, P::exec | P::read | P::shell},
      {"first rule only", two, laptop, web, P::exec | P::read},
      {"second rule only", two, phone, nas, P::shell},
      {"no rules", {}, laptop, nas, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_permissions(c.rules, c.from, c.to).bits, c.bits) << c.what;
  // The unnamed eighth bit never becomes a permission.
  const std::vector<proto::Rule> eighth{{1, {sel::Any{}, sel::Any{}, P{0x80 | P::read}}}};
  EXPECT_EQ(rule_permissions(eighth, laptop, nas).bits, P::read);
}

TEST(RuleTexts, AccessAndPortRules) {
  EXPECT_EQ(access_rule_text({sel::Tag{"ops"}, sel::Any{}, P{P::exec | P::read}}), "tag:ops -> *: exec,read");
  EXPECT_EQ(access_rule_text({sel::User{"a@b.c"}, sel::Device{"nas"}, P{P::all}}), "user:a@b.c -> nas: all");
  EXPECT_EQ(access_rule_text({sel::Role{proto::Role::Member}, sel::Any{}, P{0}}), "role:member -> *: none");
  // The 0x80 bit leaves no trace in the text, just as it is dropped from the bits above.
  EXPECT_EQ(access_rule_text({sel::Any{}, sel::Any{}, P{P::screen | P::usb | 0x80}}), "* -> *: screen,usb");
  const struct {
    std::vector<proto::PortRange> ranges;
    const char* text;
  } ports[] = {
      {{{22, 22}, {8000, 8080}}, "* -> nas: ports 22,8000-8080"},
      {{{1, 65535}}, "* -> nas: ports all"},
      {{}, "* -> nas: ports none"},
  };
  // A range with equal ends prints as one number, 1 to 65535 as `all`, and an empty list as
  // `none`.
  for (const auto& c : ports)
    EXPECT_EQ(port_rule_text({sel::Any{}, sel::Device{"nas"}, proto::Ports{c.ranges}}), c.text);
}

}  // namespace
}  // namespace quorvel::wire
