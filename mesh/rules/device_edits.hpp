#pragma once
// Draft edits of devices: admitting a waiting device, recovering a network
// with its recovery code, removing devices with everything that names them,
// and tags. Like the other edits, each checks its input in a fixed order and
// stops at the first failure; the draft is then half changed and the caller
// drops it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::rules {

// Adds the waiting device (and its person, when it came with an address
// nobody here has), or renews it when it is already the same member.
Result<proto::Device> draft_admit_device(Draft& draft, const proto::Waiting& waiting);

// The recovery of a network with its recovery code: the one who recovers
// keeps only this device as an admin's; everybody else becomes a member and
// every invitation ends.
Result<void> admit_device_as_admin(Draft& draft, const proto::Waiting& waiting);

Result<proto::Device> draft_remove_device(Draft& draft, std::string_view name);

// Removes the members with these ids and everything that names them, and
// remembers each id as removed by this version. Returns the records of the
// members removed, in member order.
std::vector<proto::Device> draft_remove_devices(Draft& draft, std::span<const Bytes32> ids);

Result<proto::Device> draft_set_tags(Draft& draft, std::string_view name, std::span<const std::string> add,
                                     std::span<const std::string> remove);

}  // namespace quorvel::mesh::rules
