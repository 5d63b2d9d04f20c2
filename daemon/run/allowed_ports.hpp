#pragma once
// The control plane's per-peer allowed ports, followed on a watch of
// quorvel/network/1 beside the control session and kept in `control_ports`
// so that forwarding to ports works before the control plane is reached:
//
//   device -> control   NetworkRequest Watch
//   control -> device   PortsWatchAnswer Allowed([PeerPorts]) ... | Refused(ControlError)
//
//   control_ports   <control plane id>\n, then "<peer id> <ports>\n" a peer,
//                   ascending, the ports as format_ports writes them
//
// When the network's rules are signed the lists of the control plane are
// ignored and the ports come from the verified rules (network_rules.hpp).
// Between failed watches: 0.5 s doubling to 8 s, 60 s from the tenth; a
// refusal as not enrolled empties the ports and ends the task unless the
// signed rules still list this machine (then it tries again every 60 s).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "daemon/run/trust_state.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view control_ports_file = "control_ports";

// Sorted by peer; of a peer named twice the later entry wins.
PortTable allowed_ports_table(std::vector<proto::PeerPorts> entries);

std::string control_ports_text(const PortTable& table);
Result<void> write_control_ports(const std::filesystem::path& state_dir, const proto::EndpointId& control,
                                 const PortTable& table);
// Nothing when the file is missing, empty or of another control plane; lines
// that do not read are skipped.
std::optional<PortTable> load_control_ports(const std::filesystem::path& state_dir, const proto::EndpointId& control);
PortTable parse_control_ports_lines(std::string_view lines);
void forget_allowed_ports(const std::filesystem::path& state_dir);

std::chrono::milliseconds ports_retry_delay(std::uint32_t attempt);

Task<void> sync_allowed_ports(mesh::RulesClient client, std::shared_ptr<mesh::rules::Keeper> keeper,
                              std::shared_ptr<Trust> trust, std::optional<std::filesystem::path> state_dir);

}  // namespace quorvel::daemon
