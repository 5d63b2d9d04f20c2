#pragma once
// Networks: their names and ids, address ranges, DNS settings and the
// settings kept in their row.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/dns_settings.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

// The bases of the network's private IPv4 /20 and IPv6 /48.
struct NetworkRanges {
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  bool operator==(const NetworkRanges&) const = default;
};

// The initial access rules of a new network, by their number on the command line.
enum class InitialPolicy : int { AdminOnly = 0, DenyAll = 1, AllowAll = 2 };

StoreResult<std::string> store_network_id(LockedStore& store, std::string_view name);
StoreResult<std::optional<std::string>> store_network_name(LockedStore& store, std::string_view network);
// Every network's id, in ascending order.
StoreResult<std::vector<std::string>> store_network_ids(LockedStore& store);

// Checks the name ("network name must be 1-64 characters", "a network name
// cannot hold control characters or text direction marks", "a network named
// {} already exists"), picks the address ranges, writes the policy's rules
// and, with a domain, DNS settings naming it; the update channel starts as
// stable. One transaction; gives the new id (64 lower-case hex digits).
// A new network's connection map shows it whole up to this many devices (the
// largest size an admin may choose).
inline constexpr std::uint32_t default_map_size = 1000;

StoreResult<std::string> store_create_network(LockedStore& store, std::string_view name, InitialPolicy policy,
                                              const std::optional<std::string>& domain, std::uint64_t now_ms);

// "{label}-{start of the id}", at most 63 characters.
std::string store_unique_label(std::string_view name, std::string_view network);

StoreResult<bool> store_has_signed_rules(LockedStore& store, std::string_view network);
// Whether `error` refused a change because the network's rules are signed.
bool refused_for_signed_rules(const StoreError& error);

StoreResult<proto::dns::DnsState> store_dns(LockedStore& store, std::string_view network);
// Refused while signed; the revision grows by exactly one.
StoreResult<void> store_set_dns(LockedStore& store, std::string_view network, const proto::dns::DnsSettings& settings);

StoreResult<NetworkRanges> store_network_ranges(LockedStore& store, std::string_view network);

// All six settings of the row; `reports.log` is the reports_log column.
StoreResult<proto::NetworkSettings> store_settings_row(LockedStore& store, std::string_view network);

struct SettingsChange {
  std::optional<bool> approve_devices;
  std::optional<std::uint64_t> max_device_age_secs;
  std::optional<bool> reports;
  std::optional<bool> reports_log;
};
// Refused while signed; writes what is given, keeps the rest.
StoreResult<proto::NetworkSettings> store_update_settings(LockedStore& store, std::string_view network,
                                                          const SettingsChange& change);
// Gives the size before.
StoreResult<std::uint32_t> store_set_map_size(LockedStore& store, std::string_view network, std::uint32_t size);
// Dev or stable; a text that is neither counts as dev.
StoreResult<proto::UpdateChannel> store_update_channel(LockedStore& store, std::string_view network);
StoreResult<void> store_set_update_channel(LockedStore& store, std::string_view network, proto::UpdateChannel channel);

// The next moment at which a client device passes the age limit, if any.
StoreResult<std::optional<std::uint64_t>> store_next_expiry(LockedStore& store, std::string_view network,
                                                            std::uint64_t now_ms);
StoreResult<std::vector<std::string>> store_networks_keeping_activity(LockedStore& store);

// What the registry holds that knows the control plane by its key.
struct Holdings {
  std::uint64_t networks = 0;
  std::uint64_t devices = 0;
};
StoreResult<Holdings> store_holdings(LockedStore& store);

}  // namespace quorvel::store
