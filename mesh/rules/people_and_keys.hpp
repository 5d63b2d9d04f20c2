#pragma once
// Draft edits that take things out: an open invitation (join key) by the id
// admins see listed, and a person with everything of theirs. Like the other
// edits, a failure may leave the draft half changed; the caller drops it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

// The id of an invitation as admins see it: the first 6 bytes of its gate
// in lower-case hexadecimal.
std::string invite_key_id(const Invite& invite);
// An invitation of the draft as the list of join keys shows it.
proto::JoinKeyInfo invite_key_info(const Draft& draft, const Invite& invite);
// The open join keys of the rules, as the control protocol lists them: one
// per invitation that does not end at or before `now_ms`, in the order of
// the invitations, never counted as used. People's addresses come from the
// draft's list of people (empty when the rules came without one).
std::vector<proto::JoinKeyInfo> join_keys_from_rules(const Draft& rules, std::uint64_t now_ms);

// Takes out every invitation with that id (white space around it and the
// case of its letters do not count) and gives the newest of their listings.
// "join key {} not found".
Result<proto::JoinKeyInfo> draft_take_join_key(Draft& draft, std::string_view id);

// Takes out every access rule with that id and gives the first of them.
// "rule {} not found".
Result<proto::Rule> draft_find_rule(Draft& draft, std::uint64_t id);

struct RemovedPerson {
  proto::User user;
  // Names of the person's devices that went with them, in member order.
  std::vector<std::string> devices;
};
// Removes the person, their devices, their open invitations and every rule
// that names them. "person {} not found", "you cannot remove yourself; ask
// another admin".
Result<RemovedPerson> draft_remove_person(Draft& draft, std::string_view email);

}  // namespace quorvel::mesh::rules
