#pragma once
// Addresses, routes and policy rules of the machine, changed with `ip` and
// read back from its JSON output.
//
// Everything the helper adds carries its own mark, so that an undo finds it
// without a journal: addresses and routes live on the tunnel device
// (`quorvel0`, and go with it), the exit's routes in routing table 5180 and its
// rules at priorities 5170 to 5180.
//
//   ip route replace 198.18.16.0/20 dev quorvel0 metric 4000 src 198.18.16.9
//   ip rule add priority 5170 to 192.0.2.7 lookup main        each bypass address
//   ip rule add priority 5175 lookup main suppress_prefixlength 0   with `lan`
//   ip rule add priority 5180 lookup 5180                     the rest
//   ip route replace default dev quorvel0 table 5180 src 198.18.16.9

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/networks.hpp"

namespace quorvel::net {

inline constexpr std::string_view tunnel_name = proto::private_network_tunnel;
inline constexpr int tunnel_metric = 4000;
inline constexpr int exit_table = 5180;
inline constexpr int bypass_rule_priority = 5170;
inline constexpr int lan_rule_priority = 5175;
inline constexpr int exit_rule_priority = 5180;

// The tunnel's own address (a host address on it, without a prefix route).
Result<void> add_tunnel_address(const proto::IpAddr& address);
Result<void> delete_tunnel_address(const proto::IpAddr& address);

// A route through the tunnel, with this computer's source address for it.
Result<void> replace_tunnel_route(const IpNetwork& to, const std::optional<proto::IpAddr>& source,
                                  std::optional<int> table = std::nullopt);
Result<void> delete_tunnel_route(const IpNetwork& to, std::optional<int> table = std::nullopt);

// A route of the main table and the device it leaves through.
struct MainRoute {
  IpNetwork to;
  std::string device;
};
// The main table's routes of one family, the default route left out.
Result<std::vector<MainRoute>> main_routes(bool v6);

// The networks of this computer's own interfaces (the loopback and the
// tunnel left out), as their addresses say.
Result<std::vector<IpNetwork>> own_networks();

// The exit's rules and table; removing them leaves what is not there alone.
Result<void> add_exit_rules(const std::vector<proto::IpAddr>& bypass, bool lan);
// The bypass rules from those of `before` to those of `after`: the new
// ones added first, then the ones no longer wanted removed; the exit's own
// rule and table stay as they are.
Result<void> change_bypass_rules(const std::vector<proto::IpAddr>& before, const std::vector<proto::IpAddr>& after);
Result<void> remove_exit_rules();
Result<void> flush_exit_table();

}  // namespace quorvel::net
