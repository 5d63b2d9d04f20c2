#pragma once
// Port forwards: one question on a stream of its own, asking a machine to take
// a forwarded connection.
//
//   quorvel/port/1     client -> machine  PortRequest     the machine's own port
//                      machine -> client  PortAnswer      0 accepted | 1 refused (text)
//   quorvel/behind/1   client -> machine  BehindRequest   1 connect (host, port) | 0 look up a name
//                      machine -> client  BehindAnswer    0 addresses | 1 accepted | 2 refused (text)
//
// Answers are read with a limit of 4096 bytes. After an accepted forward the
// stream carries the forwarded bytes, unframed.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::proto {

// The answers of both forward protocols, at most.
inline constexpr std::size_t max_forward_answer_bytes = 4096;

struct PortRequest {
  std::uint16_t port = 0;
  QV_RECORD(PortRequest, port)
};

namespace port_answer {
struct Accepted {
  QV_RECORD(Accepted)
};
// The machine's reason.
struct Refused {
  std::string text;
  QV_TUPLE(Refused, text)
};
}  // namespace port_answer
using PortAnswer = std::variant<port_answer::Accepted, port_answer::Refused>;

namespace behind_request {
// Look a name up in the network behind the machine.
struct Lookup {
  std::string name;
  QV_TUPLE(Lookup, name)
};
// Connect to a host behind the machine.
struct Connect {
  std::string host;
  std::uint16_t port = 0;
  QV_RECORD(Connect, host, port)
};
}  // namespace behind_request
using BehindRequest = std::variant<behind_request::Lookup, behind_request::Connect>;

namespace behind_answer {
// The answer to a Lookup; may be empty.
struct Addresses {
  std::vector<IpAddr> addresses;
  QV_TUPLE(Addresses, addresses)
};
struct Accepted {
  QV_RECORD(Accepted)
};
struct Refused {
  std::string text;
  QV_TUPLE(Refused, text)
};
}  // namespace behind_answer
using BehindAnswer = std::variant<behind_answer::Addresses, behind_answer::Accepted, behind_answer::Refused>;

}  // namespace quorvel::proto
