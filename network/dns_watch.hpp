#pragma once
// The network's DNS settings on the network service, kept current from the
// control plane's watch on quorvel/network/2:
//
//   service -> control   DnsRequest Watch
//   control -> service   DnsAnswer State(DnsState), again on every change | Error(ControlError)
//
// Signed rules win: while the keeper holds verified rules, their settings
// are the ones in force; while it knows the rules are signed but holds none,
// no settings are. Every new state is kept in `network_dns` (the control
// plane's id, 32 bytes, then the DnsState's body), so that a restarted
// service answers before the control plane does. NotEnrolled removes the
// file and publishes the empty state; other failures are retried after
// 0.5 s doubling to 8 s, and 60 s from the tenth in a row.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::network {

inline constexpr std::string_view network_dns_file = "network_dns";

std::optional<proto::dns::DnsState> read_network_dns(const std::filesystem::path& state_dir,
                                                     const proto::EndpointId& control);
std::chrono::milliseconds dns_retry_delay(std::uint32_t failures);

struct NetworkDns {
  Watch<proto::dns::DnsState> state{proto::dns::DnsState{}};
  Task<void> task;
};
NetworkDns load_network_dns(mesh::names::Link link, std::shared_ptr<mesh::rules::Keeper> keeper,
                            std::optional<std::filesystem::path> state_dir);

}  // namespace quorvel::network
