#pragma once
// A device's identity on the wire: its ed25519 key pair (crypto/). The public
// half is the endpoint id by which peers dial it and by which TLS
// authenticates it.

#include <string>

#include "crypto/ed25519.hpp"
#include "crypto/endpoint_id.hpp"

namespace quorvel::p2p {

using crypto::EndpointId;
using crypto::SecretKey;

inline std::string endpoint_id_text(const EndpointId& id) { return crypto::format_endpoint_id(id); }

}  // namespace quorvel::p2p
