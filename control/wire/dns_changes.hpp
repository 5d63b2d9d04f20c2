#pragma once
// What changed in a network's DNS settings, told in short lower-case
// sentences without a final full stop, one per difference, in a fixed order:
// servers, servers of single domains, search domains, records, block lists,
// names never blocked, encryption, the computers' own servers, the domain,
// earlier domains. Each sentence becomes one audit record.
//
//   "added DNS server 10.0.0.53:5353"        "removed DNS record nas -> box"
//   "added DNS server 10.0.0.53 for lab"     "required encrypted DNS"
//   "renamed the network's domain to home.quorvel"
//   "changed the order of DNS servers or search domains"   (only when nothing
//     else differs: a new order, a repeated entry, an earlier domain's end)

#include <string>
#include <string_view>
#include <vector>

#include "proto/dns_settings.hpp"

namespace quorvel::wire {

// Empty when no compared field differs (`older` is not compared).
std::vector<std::string> describe_dns_changes(const proto::dns::DnsSettings& old_settings,
                                              const proto::dns::DnsSettings& new_settings);

// "{name} -> {target}".
void record_text(const proto::dns::Record& record, std::string& out);
std::string record_text(const proto::dns::Record& record);

// The settings' own domain, or the label made from the network's name.
std::string network_domain(const proto::dns::DnsSettings& settings, std::string_view network_name);

}  // namespace quorvel::wire
