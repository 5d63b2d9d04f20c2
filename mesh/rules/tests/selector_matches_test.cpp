/*
 * Runs one table of selectors against a client and an agent and compares two matching functions.
 * Under selector_matches, role and user selectors reach the client but not the agent; under
 * selector_matches_any_kind they reach both. The other selectors must give the same answer in both
 * functions.
 */
#include <gtest/gtest.h>

#include "mesh/rules/selectors.hpp"

namespace quorvel::mesh::rules {
namespace {

namespace sel = proto::selector;

// Role and user are the same for all devices built here, so a different answer for them can only
// come from the kind.
proto::Device device(std::string name, proto::DeviceKind kind, std::vector<std::string> tags) {
  proto::Device d;
  d.name = std::move(name);
  d.kind = kind;
  d.tags = std::move(tags);
  d.role = proto::Role::Admin;
  d.user = "ann@example.org";
  return d;
}

// A machine that carries a role and an owner shows where the two meanings part.
TEST(SelectorMatches, PersonsSelectorsOnMachinesOnlyInTheOverlay) {
  const auto laptop = device("laptop", proto::DeviceKind::Client, {"ops"});
  const auto machine = device("nas", proto::DeviceKind::Agent, {"files"});
  // The laptop needs one column because both functions must agree on a client. The "NAS" row fixes
  // that names are matched with their case.
  const struct {
    Selector selector;
    bool laptop, machine, machine_any_kind;
  } cases[] = {
      {sel::Any{}, true, true, true},
      {sel::Device{"nas"}, false, true, true},
      {sel::Device{"NAS"}, false, false, false},
      {sel::Tag{"ops"}, true, false, false},
      {sel::Tag{"files"}, false, true, true},
      {sel::Role{proto::Role::Admin}, true, false, true},
      {sel::Role{proto::Role::Member}, false, false, false},
      {sel::User{"ann@example.org"}, true, false, true},
      {sel::User{"bob@example.org"}, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string what = selector_text(c.selector);
    EXPECT_EQ(selector_matches(c.selector, laptop), c.laptop) << what;
    EXPECT_EQ(selector_matches_any_kind(c.selector, laptop), c.laptop) << what;
    EXPECT_EQ(selector_matches(c.selector, machine), c.machine) << what;
    EXPECT_EQ(selector_matches_any_kind(c.selector, machine), c.machine_any_kind) << what;
  }
}

}  // namespace
}  // namespace quorvel::mesh::rules
