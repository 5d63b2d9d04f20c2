#pragma once
// Asking a machine to take a port forward (proto/forward.hpp has the wire
// forms). The caller has connected with the matching protocol already:
// quorvel/port/1 for one of the machine's own ports, quorvel/behind/1 for a
// host behind it. A refusal is an outcome, not an error: the caller shows the
// machine's text and closes the connection; after an acceptance it keeps the
// connection for the forwarded traffic.
//
// Failures come back without words of this layer: the connection's error when
// no stream opens, the frame error when the request cannot be sent or the
// answer cannot be read (limit 4096 bytes) or decoded, "closed stream" when
// the send half cannot be finished.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace quorvel::mesh {

struct ForwardAccepted {
  bool operator==(const ForwardAccepted&) const = default;
};
struct ForwardRefused {
  std::string text;
  bool operator==(const ForwardRefused&) const = default;
};
using ForwardOutcome = std::variant<ForwardAccepted, ForwardRefused>;

// The refusal when a machine answers a connection request with the answer to
// a name lookup.
inline constexpr std::string_view answered_something_else = "the machine answered something else";

// Without a host: PortRequest for `port`. With one: BehindRequest Connect for
// the host and the port.
Task<Result<ForwardOutcome>> ask_forward(StreamConnection& connection, std::uint16_t port,
                                         std::optional<std::string> host);

}  // namespace quorvel::mesh
