/*
 * Reads requests and writes answers with the shared body codec, keeping a ticket's trust part out
 * of the encoded answer.
 */
#include "control/signed/trust_codec.hpp"

namespace quorvel::signed_rules {

proto::Decoded<TrustRequest> decode_trust_request(std::span<const std::uint8_t> bytes) {
  return proto::decode_body<TrustRequest>(bytes);
}

std::vector<std::uint8_t> encode_trust_answer(const TrustAnswer& answer) {
  // The ticket's trust part travels only in the ticket's text.
  if (const auto* ticket = std::get_if<proto::trust_answer::Ticket>(&answer); ticket && ticket->ticket.trust) {
    // The answer is const, so the part is removed from a copy.
    proto::trust_answer::Ticket bare = *ticket;
    bare.ticket.trust.reset();
    return proto::encode_body(TrustAnswer(std::move(bare)));
  }
  return proto::encode_body(answer);
}

}  // namespace quorvel::signed_rules
