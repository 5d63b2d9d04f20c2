#include "control/signed/trust_codec.hpp"

namespace quorvel::signed_rules {

namespace {

template <class T>
proto::Decoded<T> read(proto::Reader& r) {
  return proto::read_value<T>(r);
}

}  // namespace

proto::Decoded<proto::SignedHeader> decode_signed_header(proto::Reader& r) { return read<proto::SignedHeader>(r); }
proto::Decoded<proto::Seal> decode_seal(proto::Reader& r) { return read<proto::Seal>(r); }
proto::Decoded<proto::Binding> decode_binding(proto::Reader& r) { return read<proto::Binding>(r); }
proto::Decoded<proto::Claim> decode_claim(proto::Reader& r) { return read<proto::Claim>(r); }
proto::Decoded<Versions> decode_versions(proto::Reader& r) { return read<Versions>(r); }

proto::Decoded<TrustRequest> decode_trust_request(std::span<const std::uint8_t> bytes) {
  return proto::decode_body<TrustRequest>(bytes);
}

void encode_signed_header(std::vector<std::uint8_t>& out, const proto::SignedHeader& header) {
  proto::encode_body_append(out, header);
}
void encode_binding(std::vector<std::uint8_t>& out, const proto::Binding& binding) {
  proto::encode_body_append(out, binding);
}
void encode_claim(std::vector<std::uint8_t>& out, const proto::Claim& claim) { proto::encode_body_append(out, claim); }
void encode_waiting(std::vector<std::uint8_t>& out, const proto::Waiting& waiting) {
  proto::encode_body_append(out, waiting);
}

std::vector<std::uint8_t> encode_trust_answer(const TrustAnswer& answer) {
  // The ticket's trust part travels only in the ticket's text.
  if (const auto* ticket = std::get_if<proto::trust_answer::Ticket>(&answer); ticket && ticket->ticket.trust) {
    proto::trust_answer::Ticket bare = *ticket;
    bare.ticket.trust.reset();
    return proto::encode_body(TrustAnswer(std::move(bare)));
  }
  return proto::encode_body(answer);
}

}  // namespace quorvel::signed_rules
