#pragma once
// Access rules and the selectors that name their two sides.
//
//   Selector   kind (u32 varint), then: 0 Any | 1 Device text | 2 Tag text
//              | 3 Role (its index) | 4 User text (an e-mail address)
//   RuleSpec   from to allow (Permissions, one raw byte; every value kept)
//   Rule       id (u64) spec
//
// Port rules (which people's devices may reach which ports of machines) use
// the same selectors for their two ends.

#include <cstdint>
#include <string>
#include <variant>

#include "proto/body.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

namespace selector {
// Every device.
struct Any {
  QV_RECORD(Any)
};
// The device with this name.
struct Device {
  std::string name;
  QV_TUPLE(Device, name)
};
// The devices that carry this tag.
struct Tag {
  std::string tag;
  QV_TUPLE(Tag, tag)
};
// The devices of this role.
struct Role {
  proto::Role role = proto::Role::Member;
  QV_TUPLE(Role, role)
};
// The devices of the person with this e-mail address.
struct User {
  std::string email;
  QV_TUPLE(User, email)
};
}  // namespace selector

using Selector = std::variant<selector::Any, selector::Device, selector::Tag, selector::Role, selector::User>;

struct RuleSpec {
  // The devices the rule lets reach out.
  Selector from;
  // The devices they may reach.
  Selector to;
  Permissions allow;
  QV_RECORD(RuleSpec, from, to, allow)
};

struct Rule {
  // Given by the control plane when it stored the rule.
  std::uint64_t id = 0;
  RuleSpec spec;
  QV_RECORD(Rule, id, spec)
};

}  // namespace quorvel::proto
