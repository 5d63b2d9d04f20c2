#pragma once
// Small services the daemon's protocol handlers share: what the agent tells
// about itself, the sizes of the forwarding pools, and the machine's serial
// ports.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "proto/agent.hpp"
#include "proto/serial.hpp"

namespace quorvel::daemon {

inline constexpr std::uint16_t agent_protocol_version = 4;

// hostname (the kernel's node name, invalid bytes replaced), "linux",
// "x86_64", the version text and the protocol version; run_as and internet absent.
proto::AgentInfo agent_info();

// The serial ports of /class/tty under `sys_root` that sit on a device,
// sorted by device path then kind, without repeats. Blocking (sysfs reads).
std::vector<proto::SerialPortEntry> list_serial_ports(const std::filesystem::path& sys_root = "/sys");

}  // namespace quorvel::daemon
