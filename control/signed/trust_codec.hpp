#pragma once
// The server's reading and writing of the signed-rules records: in the
// store's BLOB columns and on quorvel/trust/1. Every record is the body
// encoding of its declared fields (proto/signed_rules.hpp, proto/trust_msg.hpp);
// the readers here are that codec, with its limits: a variant index of at most
// 5 varint bytes, a host of at most 3, and lists that reserve at most 1 MiB
// of elements up front (none when the count exceeds the bytes left), so a
// forged count costs memory only as elements actually arrive.
//
//   TrustRequest   0 Get(u64?)  1 Watch(u64?)  2 Propose(Versions)  3 Claim(Claim)
//                  4 Refuse(id(32))  5 OfferRules(Versions)  6 NewTicket
//                  7 Recover(u64? sig)  8 Restore(Versions)  9 BindPq(Binding)
//   Versions       headers[] document directory seals[]
//   TrustAnswer    0 Unsigned | 1 State(TrustState) | 2 Done | 3 Behind(u64)
//                  | 4 Refused(ControlError) | 5 Ticket(JoinTicket)

#include <cstdint>
#include <span>
#include <vector>

#include "proto/body.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::signed_rules {

// The requests by the names the service gives them.
using TrustRequest = proto::TrustRequest;
using Get = proto::trust_request::Versions;
using Watch = proto::trust_request::Watch;
using Propose = proto::trust_request::Propose;
using ClaimRequest = proto::trust_request::Present;
using Refuse = proto::trust_request::Refuse;
using OfferRules = proto::trust_request::OfferVersions;
using NewTicket = proto::trust_request::NewTicket;
using Recover = proto::trust_request::Recover;
using Restore = proto::trust_request::Restore;
using BindPq = proto::trust_request::Bind;
using Versions = proto::RulesVersions;

using TrustAnswer = proto::TrustAnswer;

proto::Decoded<proto::SignedHeader> decode_signed_header(proto::Reader& r);
proto::Decoded<proto::Seal> decode_seal(proto::Reader& r);
proto::Decoded<proto::Binding> decode_binding(proto::Reader& r);
proto::Decoded<proto::Claim> decode_claim(proto::Reader& r);
proto::Decoded<Versions> decode_versions(proto::Reader& r);
proto::Decoded<TrustRequest> decode_trust_request(std::span<const std::uint8_t> bytes);

void encode_signed_header(std::vector<std::uint8_t>& out, const proto::SignedHeader& header);
void encode_binding(std::vector<std::uint8_t>& out, const proto::Binding& binding);
void encode_claim(std::vector<std::uint8_t>& out, const proto::Claim& claim);
void encode_waiting(std::vector<std::uint8_t>& out, const proto::Waiting& waiting);
std::vector<std::uint8_t> encode_trust_answer(const TrustAnswer& answer);

}  // namespace quorvel::signed_rules
