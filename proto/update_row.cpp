/*
 * Matches a Windows Agent to a Client by host name in two passes over the caller's span, into
 * which the returned pointer points.
 */
#include "proto/update_row.hpp"

namespace quorvel::proto {

const Device* same_computer_app(const Device& machine, std::span<const Device> devices) {
  if (machine.kind != DeviceKind::Agent || machine.info.os != "windows") return nullptr;
  auto on_same_host = [&](const Device& d, DeviceKind kind) {
    return d.info.os == "windows" && d.info.hostname == machine.info.hostname && d.kind == kind;
  };
  int daemons = 0;
  // Offline daemons count too, as does `machine` itself if listed.
  for (const Device& d : devices)
    if (on_same_host(d, DeviceKind::Agent)) ++daemons;
  if (daemons >= 2) return nullptr;  // the host name does not tell the computers apart
  // Among several online clients, the first in span order wins.
  for (const Device& d : devices)
    if (on_same_host(d, DeviceKind::Client) && d.online) return &d;
  return nullptr;
}

}  // namespace quorvel::proto
