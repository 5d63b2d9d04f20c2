/*
 * Turns control answers into bytes and back, with the layout left entirely to the shared body
 * codec.
 */
#include "proto/control_answer.hpp"

#include "proto/body.hpp"

namespace quorvel::proto {

std::vector<std::uint8_t> encode_control_answer(const ControlAnswer& answer) { return encode_body(answer); }

Decoded<ControlAnswer> decode_control_answer(std::span<const std::uint8_t> body) {
  return decode_body<ControlAnswer>(body);
}

}  // namespace quorvel::proto
