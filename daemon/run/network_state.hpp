#pragma once
// Applying one message of the control plane's watch (proto/control_stream.hpp)
// to the running daemon:
//
//   Snapshot         devices' addresses into the endpoint; the run-as
//                    delivery into the run-as state and `run_as`; the access
//                    list of the client devices (not of machines) and their
//                    expiry times into the trust state and `control_peers`,
//                    unless the network's rules are signed; the network's
//                    relays into control.toml, which may end the serving
//                    round with RelaysChanged
//   AuditPosition    where the control plane wants this machine's audit
//                    records from: ShipFrom
//   Gone, Error      this machine is not in the network (any more): no peer
//                    of the network has access, and control_peers,
//                    control_ports and run_as are deleted. (An Error as the
//                    first message never gets here: it fails the attempt,
//                    and only NotEnrolled makes that a removal.)
//
// Cache files are written whole through ".tmp" and a rename; a failed write
// is logged and never undoes the change in memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "daemon/run/trust_state.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view control_log_target = "quorveld::control";

namespace apply_outcome {
struct Applied {};
struct ShipFrom {
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  bool wake = false;
};
struct Removed {};
struct RelaysChanged {};
}  // namespace apply_outcome
using ApplyOutcome = std::variant<apply_outcome::Applied, apply_outcome::ShipFrom, apply_outcome::Removed,
                                  apply_outcome::RelaysChanged>;

// The access list of a state: client devices with a valid key and some
// permission, and the expiry times of every client device that has one.
struct AccessList {
  PermissionTable permissions;
  ExpiryTable expiries;
};
AccessList access_list_of(const std::vector<proto::Device>& devices);

// `rules_signed`: the keeper knows the network's rules are signed, so the
// trust state's own table (the signed one) is what control_peers caches.
ApplyOutcome apply_network_state(const proto::WatchEvent& event, p2p::Endpoint* endpoint, Trust& trust,
                                 bool rules_signed, const std::optional<std::filesystem::path>& state_dir);

// The removal: the trust state emptied, the three cache files deleted.
void apply_removal(Trust& trust, const std::optional<std::filesystem::path>& state_dir);

}  // namespace quorvel::daemon
