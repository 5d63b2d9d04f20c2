#pragma once
// Endpoint ids as text: written as 64 lower-case hex digits; read from that
// form or from the 52-symbol unpadded base32 form (either case).

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::crypto {

std::string format_endpoint_id(const EndpointId& id);

// Surrounding white space (Unicode White_Space) is ignored. Errors: "empty
// endpoint id", or "invalid endpoint id <text>: <reason>".
Result<EndpointId> parse_endpoint_id(std::string_view text);

}  // namespace quorvel::crypto
