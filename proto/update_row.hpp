#pragma once
// What the update pages make of the devices of a network.

#include <optional>
#include <span>
#include <string>

#include "proto/member.hpp"

namespace quorvel::proto {

// One row of the update pages; the pages add their own fields beside it.
struct UpdateRow {
  // 64 lower-case hexadecimal digits.
  std::string id;
  std::string name;
  std::string os;
  std::string hostname;
  std::string version;
  std::optional<std::string> user;
  DeviceKind kind = DeviceKind::Agent;
  bool online = false;
};

UpdateRow update_row(const Device& device);

// The desktop application that runs on the same Windows computer as the
// machine's daemon `machine`: an online Client device of that host name,
// unless two Windows daemons share the host name. Nothing for other machines.
const Device* same_computer_app(const Device& machine, std::span<const Device> devices);

}  // namespace quorvel::proto
