#pragma once
// The checks a network's DNS settings pass before the control server keeps
// them: the settings' own rules, which give them back in normal form (names
// in lower case without a final dot, lists in their fixed order without
// repeats), and the rules that need the network (its ranges, its label).
// Every failure is one sentence for people, shown to the admin unchanged.
//
// The network's own name server answers at the last address but one of its
// IPv4 /20 and at the first 15 bytes of its IPv6 /48 followed by 0x35.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "control/store/networks.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::services {

using DnsChecked = expected<proto::dns::DnsSettings, std::string>;

DnsChecked validate_dns_settings(proto::dns::DnsSettings settings);

// Nothing when the settings fit the network whose name gives `label`.
std::optional<std::string> check_dns_in_network(const proto::dns::DnsSettings& settings,
                                                const store::NetworkRanges& ranges, std::string_view label);

expected<std::string, std::string> normalize_domain_label(std::string_view text);

}  // namespace quorvel::services
