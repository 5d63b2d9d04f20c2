#pragma once
// quorvel/trust/1: the network's signed rules. One request per stream,
// answered by one TrustAnswer (read with a limit of 12,582,912 bytes while
// the rules are brought up to date), or a watch of TrustAnswer values.
//
//   TrustRequest   0 Versions(u64?)        the versions after the number (absent: all)
//                  1 Watch(u64?)           the versions after the number, and every later
//                                          change, on one stream (the control plane only)
//                  2 Propose(RulesVersions) an admin's device proposes a new version
//                  3 Present(Claim)        a device shows that it belongs
//                  4 Refuse(id(32))        an admin's device refuses a device that waits
//                  5 OfferVersions(RulesVersions)
//                  6 NewTicket             answered with Ticket
//                  7 Recover { after(u64?) proof(bytes) }   with the recovery code
//                  8 Restore(RulesVersions) versions the control plane does not have
//                  9 Bind(Binding)         which post-quantum key is the device's own
//   TrustAnswer    0 Unsigned | 1 State(TrustState) | 2 Done | 3 Behind(u64)
//                  | 4 Refused(ControlError) | 5 Ticket(JoinTicket, with its trust part)
//   RulesVersions  headers[] document directory seals[]
//
// The Ticket answer carries the join ticket in the ticket's own form (body,
// then the TicketTrust), so it is the last thing in the answer.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/control_answer.hpp"
#include "proto/join_ticket.hpp"
#include "proto/record.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::proto {

// Consecutive versions of the rules: their signed headers (oldest first),
// the document and directory of the newest, and the seals of the versions.
struct RulesVersions {
  std::vector<SignedHeader> headers;
  ByteString document;
  ByteString directory;
  std::vector<Seal> seals;
  QV_RECORD(RulesVersions, headers, document, directory, seals)
};

namespace trust_request {
struct Versions {
  std::optional<std::uint64_t> after;
  QV_TUPLE(Versions, after)
};
struct Watch {
  std::optional<std::uint64_t> after;
  QV_TUPLE(Watch, after)
};
struct Propose {
  RulesVersions versions;
  QV_TUPLE(Propose, versions)
};
struct Present {
  Claim claim;
  QV_TUPLE(Present, claim)
};
struct Refuse {
  Bytes32 device{};
  QV_TUPLE(Refuse, device)
};
struct OfferVersions {
  RulesVersions versions;
  QV_TUPLE(OfferVersions, versions)
};
struct NewTicket {
  QV_RECORD(NewTicket)
};
struct Recover {
  std::optional<std::uint64_t> after;
  ByteString proof;
  QV_RECORD(Recover, after, proof)
};
struct Restore {
  RulesVersions versions;
  QV_TUPLE(Restore, versions)
};
struct Bind {
  Binding binding;
  QV_TUPLE(Bind, binding)
};
}  // namespace trust_request
using TrustRequest =
    std::variant<trust_request::Versions, trust_request::Watch, trust_request::Propose, trust_request::Present,
                 trust_request::Refuse, trust_request::OfferVersions, trust_request::NewTicket, trust_request::Recover,
                 trust_request::Restore, trust_request::Bind>;

namespace trust_answer {
// The network's rules are not signed.
struct Unsigned {
  QV_RECORD(Unsigned)
};
struct State {
  TrustState state;
  QV_TUPLE(State, state)
};
struct Done {
  QV_RECORD(Done)
};
// The newest version number that the control plane has.
struct Behind {
  std::uint64_t number = 0;
  QV_TUPLE(Behind, number)
};
struct Refused {
  ControlError error;
  QV_TUPLE(Refused, error)
};
struct Ticket {
  JoinTicket ticket;
  QV_TUPLE(Ticket, ticket)
};
}  // namespace trust_answer
using TrustAnswer = std::variant<trust_answer::Unsigned, trust_answer::State, trust_answer::Done,
                                 trust_answer::Behind, trust_answer::Refused, trust_answer::Ticket>;

// The ticket inside a Ticket answer is read and written in its own form.
template <>
struct Codec<trust_answer::Ticket> {
  static void encode(Writer& w, const trust_answer::Ticket& v) { w.write_raw(encode_join_ticket(v.ticket)); }
  static Decoded<void> decode(Reader& r, trust_answer::Ticket& v) {
    auto ticket = decode_join_ticket(r.rest());
    if (!ticket) return quorvel::unexpected<DecodeError>(ticket.error());
    v.ticket = std::move(*ticket);
    std::vector<std::uint8_t> skip(r.remaining());
    return r.read_raw(skip);
  }
};

}  // namespace quorvel::proto
