#pragma once
// The eight peer protocols the control plane serves on its endpoint, in the
// order the endpoint is bound with them.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

struct ServedProtocols {
  std::string_view control = "quorvel/control/4";
  std::string_view update = "quorvel/update/1";
  std::string_view network = "quorvel/network/1";
  std::string_view dns = "quorvel/network/2";
  std::string_view trust = "quorvel/trust/1";
  std::string_view subnet = "quorvel/subnet/1";
  std::string_view console = "quorvel/console/1";
  std::string_view https = "quorvel/https/1";
};

inline constexpr ServedProtocols served_protocols{};

// Copies of the eight names, in the record's order.
std::vector<std::string> owned_protocol_names(const ServedProtocols& names = served_protocols);

}  // namespace quorvel::control
