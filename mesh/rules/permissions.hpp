#pragma once
// What a network's access rules let one device do on another: the union of
// the permissions of every rule whose `from` selects the first and whose
// `to` selects the second. Only a person's device (Client) that is Active
// reaches out, and only to a machine (Agent); every other pair gets
// nothing, whatever the rules say. The ports the port rules open are
// port_grants.hpp's.
//
// The control server answers its machines with it, a machine of a network
// with signed rules applies it itself, and the app's previews of a rule's
// addition or removal ask it: what they say is what the machines do.

#include <span>

#include "proto/access.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

proto::Permissions rule_permissions(std::span<const proto::Rule> rules, const proto::Device& from,
                                    const proto::Device& to);

}  // namespace quorvel::mesh::rules
