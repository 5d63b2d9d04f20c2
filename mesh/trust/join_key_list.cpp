/*
 * Turns the invitations of checked rules into join key entries by wrapping the document in a
 * temporary draft, the form invite_key_info reads.
 */
#include "mesh/trust/join_key_list.hpp"

#include "mesh/rules/people_and_keys.hpp"

namespace quorvel::mesh::trust {

std::vector<proto::JoinKeyInfo> join_keys_from_rules(const rules::CheckedRules& rules, std::uint64_t now_ms) {
  rules::Draft view;
  view.document = rules.document;
  if (rules.directory) view.directory = *rules.directory;
  view.time_ms = now_ms;
  std::vector<proto::JoinKeyInfo> out;
  for (const rules::Invite& invite : rules.document.invites) {
    // An invitation without an end stays; one ending exactly at now_ms is out.
    if (invite.until_ms && *invite.until_ms <= now_ms) continue;
    out.push_back(rules::invite_key_info(view, invite));
    out.back().uses = 0;
  }
  return out;
}

}  // namespace quorvel::mesh::trust
