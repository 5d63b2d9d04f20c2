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

// The records themselves (headers, seals, bindings, claims, runs of
// versions) are read and written with the body codec as they are, in the
// store's columns (proto::decode_body, proto::encode_body) and inside these.
proto::Decoded<TrustRequest> decode_trust_request(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_trust_answer(const TrustAnswer& answer);

}  // namespace quorvel::signed_rules
