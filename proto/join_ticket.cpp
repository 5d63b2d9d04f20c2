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
    auto trust = decode_body_with_rest<TicketTrust>(body->rest);
    if (!trust) return quorvel::unexpected<DecodeError>(trust.error());
    // A ticket is read whole: bytes after its trust part are no part of
    // any ticket, and reading past them would pin whatever they spell.
    if (!trust->rest.empty()) return decode_fail(DecodeErrorKind::UnknownVariant);
    ticket.trust = std::move(trust->value);
  }
  return ticket;
}

}  // namespace quorvel::proto
