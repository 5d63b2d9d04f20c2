/*
 * Formats connection failures into new errors, with one shared helper spelling out the endpoint
 * ids.
 */
#include "mesh/connection_errors.hpp"

#include <fmt/format.h>

#include <string>

namespace quorvel::mesh {

namespace {

// Zero-padded to two lowercase digits a byte, so byte 10 gives "0a" and the text length depends
// only on the id's size.
std::string hex(const proto::EndpointId& id) {
  std::string out;
  out.reserve(64);
  for (auto b : id) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Error control_connect_error(const proto::EndpointId& control, const Error& failure) {
  return Error(fmt::format("connecting to the control plane {}: {}", hex(control), failure.text()));
}

Error control_connect_timeout(const proto::EndpointId& control) {
  return Error(fmt::format("timed out connecting to the control plane {}", hex(control)));
}

Error control_plane_context(const Error& failure) {
  return Error(fmt::format("connecting to the control plane: {}", failure.text()));
}

Error endpoint_error(const Error& failure) { return Error(fmt::format("binding endpoint: {}", failure.text())); }

// Takes message() where the functions above take text(); swapping them would change how much of
// the failure is shown.
Error agent_connect_error(const proto::EndpointId& device, const Error& failure) {
  return Error(fmt::format("connecting to {}: {}", hex(device), failure.message()));
}

// Copies the characters, so the caller's buffer may go once this returns.
Error error_from_text(std::string_view text) { return Error(std::string(text)); }

}  // namespace quorvel::mesh
