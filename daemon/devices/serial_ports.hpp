#pragma once
// The machine's serial ports as Linux shows them under <sysfs>/class/tty:
// a terminal with a `device` link is a port of some hardware (virtual
// consoles and pseudo-terminals have none); its kind comes from what the
// link leads to. The sysfs root is an argument, so that tests work on a
// tree of their own. Listing never fails: what cannot be read is left out.

#include <filesystem>
#include <vector>

#include "proto/serial.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t max_serial_ports = 256;

// Sorted by name in byte order, without repeats, at most 256 entries;
// names are the ports' paths under /dev.
std::vector<proto::SerialPortEntry> system_serial_ports(const std::filesystem::path& sysfs = "/sys");

}  // namespace quorvel::daemon
