#pragma once
// Fronts: what a machine serves over HTTPS. A front is served under a name
// (absent: the machine's own) and passes its requests to `to`, optionally
// with its own Host header. The signed rules carry the fronts that admins
// chose, as (machine, front) pairs; admins may point a front only at a port
// of the machine or at an address, never at a name the machine resolves.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "mesh/rules/document.hpp"
#include "proto/https_msg.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::size_t max_host_bytes = 253;
inline constexpr std::size_t max_label_bytes = 63;
inline constexpr std::size_t max_network_fronts = 256;
inline constexpr std::size_t max_machine_fronts = 16;

namespace front_target {
// A port of the machine itself.
struct Port {
  std::uint16_t port = 0;
  bool operator==(const Port&) const = default;
};
struct Address {
  proto::SocketAddr at;
  bool operator==(const Address&) const = default;
};
struct Name {
  // Lower case.
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Name&) const = default;
};
}  // namespace front_target
using FrontTarget = std::variant<front_target::Port, front_target::Address, front_target::Name>;

// 1 to 253 bytes of "."-separated labels of 1 to 63 bytes of a-z, 0-9, "-".
bool is_host_name(std::string_view text);

// Reads `to`: trimmed, one leading "http://" and every final "/" dropped,
// then a port, an IP address with a port, or a host name with a port.
Result<FrontTarget> check_host_port(std::string_view to);

// The name, the Host header, then `to`.
Result<FrontTarget> check_front(const proto::Front& front);
Result<FrontTarget> check_front(const Front& front);

// The rules' whole list: at most 256 pairs, each a sound front pointing at a
// port or an address, no name twice on one machine, at most 16 a machine.
Result<void> check_serve_targets(std::span<const Chosen> fronts);

Front rules_front(const proto::Front& front);

}  // namespace quorvel::mesh::rules
