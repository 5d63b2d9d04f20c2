#pragma once
// What a network's access rules let one device do on another: the union of
// the permissions of every rule whose `from` selects the first and whose
// `to` selects the second. Only a person's device (Client) that is Active
// reaches out, and only to a machine (Agent); every other pair gets
// nothing, whatever the rules say. The ports the port rules open are
// port_grants.hpp's.
//
// The control server answers its machines with it, a machine of a network
// with signed rules applies it itself, and the app's views of access and
// its previews of a rule's addition or removal ask it: what they say is
// what the machines do.

#include <span>

#include "proto/access.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

// Whether any rule can give `from` something on `to`.
bool reaches_out(const proto::Device& from, const proto::Device& to);

proto::Permissions rule_permissions(std::span<const proto::Rule> rules, const proto::Device& from,
                                    const proto::Device& to);
// The same over rules picked out of a longer list, as a caller that matched
// the list once against many devices does; each is still matched here.
proto::Permissions rule_permissions(std::span<const proto::Rule* const> rules, const proto::Device& from,
                                    const proto::Device& to);

}  // namespace quorvel::mesh::rules
