#pragma once
// The checks that DNS settings pass before anything stores, sends, applies or
// hashes them. Each gives back its input in normal form (names in lower case
// without a final dot, lists in their fixed order without repeats) or fails
// with one sentence for people, shown unchanged wherever it surfaces: the
// control server, the admin's pages and the website wishes give the same
// texts.
//
// The network's own name server answers at the last address but one of its
// IPv4 /20 and at the first 15 bytes of its IPv6 /48 followed by 0x35.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/address.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::proto::dns {

inline constexpr std::size_t max_servers_per_job = 4;
inline constexpr std::size_t max_search_domains = 6;
inline constexpr std::size_t max_records = 256;
inline constexpr std::size_t max_allowed_names = 256;
inline constexpr std::size_t max_block_lists = 8;
inline constexpr std::size_t max_old_domains = 4;

// "quorvel" itself or a name ending in ".quorvel".
bool under_quorvel(std::string_view name);
// `name` equals `domain` or ends in "." and `domain`.
bool name_under(std::string_view name, std::string_view domain);

Result<std::string> normalize_dns_name(std::string_view text);
Result<std::string> normalize_domain_label(std::string_view text);
Result<std::string> normalize_list_address(std::string_view text);
Result<UpstreamServer> check_server(UpstreamServer server);
Result<std::vector<UpstreamServer>> check_server_list(std::vector<UpstreamServer> servers);
Result<std::vector<std::string>> normalize_name_list(const std::vector<std::string>& names, std::size_t limit,
                                                     std::string_view what);

// The settings' own rules; the result is in normal form and passes again unchanged.
Result<DnsSettings> validate_dns_settings(DnsSettings settings);

// The rules that need the network: its ranges and the label of its name
// (the current label is the settings' domain when they have one).
Result<void> check_dns_in_network(const DnsSettings& settings, const Ranges& ranges, std::string_view label);

// What a device's name server makes of the network's settings: records and
// search domains under "quorvel" but outside the network's own zone are
// dropped, each with the sentence that says why, and the rest must then pass
// check_dns_in_network. A control plane refuses such names when they are
// set; a device still meets them (settings saved before the network's name
// changed, rules signed elsewhere), and one stray name must not cost the
// network all of its settings.
struct ScopedDnsSettings {
  DnsSettings settings;
  std::vector<std::string> dropped;
};
Result<ScopedDnsSettings> scope_dns_settings(DnsSettings settings, const Ranges& ranges, std::string_view label);

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) as that IPv4 address.
IpAddr unmapped(const IpAddr& ip);

}  // namespace quorvel::proto::dns
