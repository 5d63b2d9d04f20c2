#pragma once
// The audit sentences of a change of the signed rules: what the newest
// version after a store changed against the newest before it, in a fixed
// order (recovery code, people, devices, rules, subnet approvals and their
// order, DNS, settings, invitations made and revoked). Pure: it reads the two
// states and the time, and cannot fail.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/store/trust.hpp"
#include "mesh/rules/questions.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::signed_rules {

// The sentences of a change of the DNS settings, in their own order.
using DnsDescriber =
    std::function<std::vector<std::string>(const proto::dns::DnsSettings&, const proto::dns::DnsSettings&)>;
// The server's DNS change sentences unless another describer is installed
// (tests install their own).
void set_dns_describer(DnsDescriber describer);

std::vector<std::string> describe_rules_change(const store::Known& before, const store::Known& after,
                                               std::uint64_t now_ms);
std::string describe_invite(const store::Known& known, const mesh::rules::Invite& invite);

using mesh::rules::signers_fingerprint;

}  // namespace quorvel::signed_rules
