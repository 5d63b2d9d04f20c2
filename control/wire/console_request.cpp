/*
 * Hands the body to the shared decoder and returns its result, errors included, unchanged.
 */
#include "control/wire/console_request.hpp"

#include "proto/body.hpp"

namespace quorvel::wire {

proto::Decoded<proto::ConsoleRequest> decode_console_request(std::span<const std::uint8_t> body) {
  return proto::decode_body<proto::ConsoleRequest>(body);
}

}  // namespace quorvel::wire
