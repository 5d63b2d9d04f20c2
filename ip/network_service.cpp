/*
 * Converts requests to body bytes and body bytes to answers; the Message frame around them is left
 * to the caller.
 */
#include "ip/network_service.hpp"

namespace quorvel::ip {

std::vector<std::uint8_t> encode_network_service_request(const NetworkServiceRequest& request) {
  return proto::encode_body(request);
}

proto::Decoded<NetworkServiceAnswer> decode_network_service_answer(std::span<const std::uint8_t> body) {
  return proto::decode_body<NetworkServiceAnswer>(body);
}

}  // namespace quorvel::ip
