#pragma once
// Giving a network without signed rules another domain from the command
// line: the names of the settings move under the new domain, and the one
// before keeps answering for 30 days.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::control {

inline constexpr std::uint64_t old_domain_keep_ms = 2'592'000'000;
inline constexpr std::size_t max_old_domains = 4;

// A name under ".quorvel" but not under `full_domain` ("office.quorvel")
// moves there in place of its last two labels; other names stay.
std::string move_name_to_domain(std::string_view name, std::string_view full_domain);

// The settings under the domain `text` names (a label, or a label with
// ".quorvel"), checked; unchanged when that is the current label already.
// Failures are sentences for people.
expected<proto::dns::DnsSettings, std::string> rename_network_domain(proto::dns::DnsSettings settings,
                                                                     std::string_view current_label,
                                                                     std::string_view text, std::uint64_t now_ms);

}  // namespace quorvel::control
