#pragma once
// The network's DNS settings as an admin's device reads and replaces them.
// With signed rules they are the rules document's `dns`: reading asks
// nothing, and a change is an edit of the signed rules whose revision is the
// first 8 bytes (little-endian) of the DNS-part hash of the settings' wire
// form, alike on every device. Without signed rules the control plane keeps
// them with a revision of its own on quorvel/network/2:
//
//   device -> control   DnsRequest  0 Get | 1 Set { revision, settings }
//   control -> device   DnsAnswer   0 State(DnsState) | 1 Error(ControlError)
//
// Either way the caller hands back the revision it read, so that somebody
// else's change in between is refused, not overwritten.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::mesh::names {

inline constexpr std::uint64_t old_domain_keep_ms = 2'592'000'000;
inline constexpr std::string_view dns_changed_text =
    "somebody else changed the DNS settings in the meantime; look at them and try again";

proto::dns::DnsState dns_state_of(const rules::Document& document);

// Checks the settings against themselves and the rest of the draft, then
// puts them in; the draft is untouched on failure.
Result<proto::dns::DnsState> set_draft_dns(rules::Draft& draft, proto::dns::DnsSettings settings);
// Only records that are new or changed against `old` are checked.
Result<void> check_changed_records(const proto::dns::DnsSettings& settings, const proto::dns::DnsSettings& old,
                                   std::span<const rules::Member> devices);
// The settings under `new_label`, the label being left kept for 30 days.
Result<proto::dns::DnsSettings> rename_dns_domain(proto::dns::DnsSettings settings, std::string_view current_label,
                                                  std::string_view new_label, std::uint64_t now_ms);
std::string move_name_to_domain(std::string_view name, std::string_view full_domain);

Task<Result<proto::dns::DnsState>> get_dns_settings(const Link& link);
Task<Result<proto::dns::DnsState>> set_dns_settings(const Link& link, proto::dns::DnsSettings settings,
                                                    std::uint64_t revision);

}  // namespace quorvel::mesh::names
