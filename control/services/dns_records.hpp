#pragma once
// The check of a DNS settings change against the network's devices: a name
// under quorvel may not take a device's name, and a record may lead only to
// a machine of the network. Records that were stored before unchanged pass
// without a look, so that a record is never refused later because a device
// changed since it was accepted.

#include <optional>
#include <span>
#include <string>

#include "proto/dns_settings.hpp"
#include "proto/member.hpp"

namespace quorvel::services {

// Nothing when the records are acceptable, else the refusal text:
// "{} is already the name of a device", "there is no machine called {}".
std::optional<std::string> check_dns_record_targets(const proto::dns::DnsSettings& next,
                                                    const proto::dns::DnsSettings& current,
                                                    std::span<const proto::Device> devices);

}  // namespace quorvel::services
