#pragma once
// Checks of texts that reach the server from outside:
//   - what a machine reports to serve over HTTPS (quorvel/https/1), stored
//     only when check_serving finds no problem;
//   - the address a browser comes back to after a sign-in, which must be the
//     desktop application's own page on the same computer
//     ("http://127.0.0.1:{port}/quorvel");
//   - release target names ("linux-x86_64"): 1 to 32 of a-z, 0-9, "-", "_".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/https_msg.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::wire {

inline constexpr std::size_t max_served_fronts = 32;
inline constexpr std::size_t max_problem_bytes = 1024;
inline constexpr std::size_t max_target_name_bytes = 32;

// Where a front passes its requests: a port on the machine itself, an
// address with a port, or a host name with a port.
namespace front_target {
struct Port {
  std::uint16_t port = 0;
  bool operator==(const Port&) const = default;
};
struct Address {
  proto::SocketAddr at;
  bool operator==(const Address&) const = default;
};
struct Name {
  std::string host;  // lower case
  std::uint16_t port = 0;
  bool operator==(const Name&) const = default;
};
}  // namespace front_target
using FrontTarget = std::variant<front_target::Port, front_target::Address, front_target::Name>;

// 1 to 253 bytes of "."-separated labels of 1 to 63 bytes of a-z, 0-9, "-".
bool is_host_name(std::string_view text);

// The `to` of a front, or the text of its problem.
std::variant<FrontTarget, std::string> check_host_port(std::string_view to);

// One front: its name, its Host header, then where it passes requests. None
// when it is acceptable, else the text of its first problem.
std::optional<std::string> check_host_name(const proto::Front& front);

// A whole report; none when it is acceptable, else the text of its first problem.
std::optional<std::string> check_serving(const proto::Serving& serving);

// `expected_port` 0 takes any port.
bool is_app_return_address(std::string_view address, std::uint16_t expected_port);

bool is_target_name(std::string_view name);

}  // namespace quorvel::wire
