#pragma once
// The server-wide settings table (key, value): "email" and "console" hold
// JSON (settings_json.hpp), "relays" and "control_addrs" one entry a line,
// "endpoint_port" a decimal number.
// Also each network's own relays, kept in its row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/store/settings_json.hpp"
#include "control/store/store.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

// None when the key is missing or its value empty.
StoreResult<std::optional<std::string>> store_setting(LockedStore& store, std::string_view key);
// Inserts the key or replaces its value.
StoreResult<void> store_set_setting(LockedStore& store, std::string_view key, std::string_view value);

// "the email settings: {}" when the stored text does not read.
StoreResult<std::optional<EmailConfig>> store_email_config(LockedStore& store);
// None writes the empty text.
StoreResult<void> store_set_email_config(LockedStore& store, const std::optional<EmailConfig>& config);
// "the website: {}" when the stored text does not read.
StoreResult<std::optional<Website>> store_website(LockedStore& store);
StoreResult<void> store_set_website(LockedStore& store, const std::optional<Website>& website);

// Lines, each trimmed, blank ones left out.
StoreResult<std::vector<std::string>> store_relays(LockedStore& store);
StoreResult<void> store_set_relays(LockedStore& store, const std::vector<std::string>& relays);

// Relay URLs first, then direct addresses.
StoreResult<void> store_save_control_addrs(LockedStore& store, const std::vector<std::string>& relays,
                                           const std::vector<std::string>& direct);
// Entries that parse as socket addresses are direct, the others relays.
StoreResult<proto::DeviceAddrs> store_control_addrs(LockedStore& store);

// The UDP port the control plane's endpoint first bound, which it binds
// again at every start; none before the first. "the stored UDP port of the
// control plane does not read: {}" for a value that is no port.
StoreResult<std::optional<std::uint16_t>> store_endpoint_port(LockedStore& store);
StoreResult<void> store_set_endpoint_port(LockedStore& store, std::uint16_t port);

struct OwnRelays {
  // Empty: the network uses the control server's relays.
  std::vector<std::string> relays;
  bool fallback = false;
};
StoreResult<OwnRelays> store_network_relays(LockedStore& store, std::string_view network);
// An empty list unsets them.
StoreResult<void> store_set_network_relays(LockedStore& store, std::string_view network,
                                           const std::vector<std::string>& relays, bool fallback);
// Every distinct non-empty relay list of the networks, in ascending order of its text.
StoreResult<std::vector<std::vector<std::string>>> network_relay_lists(LockedStore& store);
struct NetworkWithRelays {
  std::string name;
  std::vector<std::string> relays;
  bool fallback = false;
};
StoreResult<std::vector<NetworkWithRelays>> store_networks_with_relays(LockedStore& store);
StoreResult<std::vector<std::vector<std::string>>> store_other_network_relays(LockedStore& store,
                                                                              std::string_view network);

}  // namespace quorvel::store
