#pragma once
// The helper's nftables tables. Each is replaced whole in one transaction
// (`nft` given the table's text) and removed by its name, so that an undo
// needs nothing but the name:
//
//   inet quorvel          the guard: packets that claim an address of the
//                         private network but do not come through the tunnel
//                         (or the loopback) are dropped before anything sees them
//   inet quorvel-kill     the kill switch: what this computer sends leaves only
//                         through the tunnel, to the bypass addresses, and with
//                         `lan` to its own networks; neighbour discovery and
//                         DHCP keep the link itself working
//   inet quorvel-subnets  strict subnets: traffic for a routed subnet is dropped
//                         rather than sent any other way than the tunnel

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/journal.hpp"
#include "net/networks.hpp"

namespace quorvel::net {

inline constexpr std::string_view guard_table = "quorvel";
inline constexpr std::string_view kill_switch_table = "quorvel-kill";
inline constexpr std::string_view subnets_table = "quorvel-subnets";

// The tables' texts, as `nft` reads them.
std::string guard_ruleset(const std::vector<IpNetwork>& private_ranges);
std::string kill_switch_ruleset(const change::KillSwitch& settings);
std::string subnets_ruleset(const std::vector<IpNetwork>& subnets);

// Replaces the table named in `ruleset` with it, atomically.
Result<void> apply_table(std::string_view table, const std::string& ruleset);
// Removes the table; a table that is not there is fine.
Result<void> delete_table(std::string_view table);

}  // namespace quorvel::net
