#include "proto/join_ticket.hpp"

namespace quorvel::proto {

std::vector<std::uint8_t> encode_join_ticket(const JoinTicket& ticket) {
  auto out = encode_body(ticket);
  if (ticket.trust) encode_body_append(out, *ticket.trust);
  return out;
}

Decoded<JoinTicket> decode_join_ticket(std::span<const std::uint8_t> bytes) {
  auto body = decode_body_with_rest<JoinTicket>(bytes);
  if (!body) return quorvel::unexpected<DecodeError>(body.error());
  JoinTicket ticket = std::move(body->value);
  if (!body->rest.empty()) {
    auto trust = decode_body<TicketTrust>(body->rest);
    if (!trust) return quorvel::unexpected<DecodeError>(trust.error());
    ticket.trust = std::move(*trust);
  }
  return ticket;
}

}  // namespace quorvel::proto
