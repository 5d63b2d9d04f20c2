/*
 * Writes an endpoint id as hex and reads it back from hex or base32, where the length of the
 * trimmed text alone picks the form. Both forms end in the same key check, so text that decodes
 * well is still refused when its bytes are no valid public key.
 */
#include "crypto/endpoint_id.hpp"

#include "base/code_points.hpp"
#include "crypto/encoding.hpp"

namespace quorvel::crypto {

std::string format_endpoint_id(const EndpointId& id) { return to_hex(id); }

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  text = trim_space(text);
  if (text.empty()) return fail("empty endpoint id");
  auto invalid = [&](std::string_view reason) {
    return fail("invalid endpoint id " + std::string(text) + ": " + std::string(reason));
  };
  EndpointId id;
  if (text.size() == 64) {
    // Ids are written in lower case; an upper-case hex text is not one of ours.
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid("the hex text does not decode");
    if (!from_hex_into(text, id)) return invalid("the hex text does not decode");
  } else {
    if (text.size() != 52) return invalid("wrong length; expected 64 hex digits or 52 base32 symbols");
    auto bytes = from_base32(text);
    if (!bytes) return invalid("the base32 text does not decode");
    // 52 symbols carry 260 bits, that is 32 bytes and four zero bits, so the copy fills id
    // exactly.
    std::copy(bytes->begin(), bytes->end(), id.begin());
  }
  if (!is_valid_public_key(id)) return invalid("the data is not a valid public key");
  return id;
}

}  // namespace quorvel::crypto
