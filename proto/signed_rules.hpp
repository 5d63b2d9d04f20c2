#pragma once
// The wire records of a network's signed rules: the chain of signed headers
// and their post-quantum seals, the claims with which devices ask to belong
// (and their proofs and passes), devices waiting for approval, the bindings
// of ed25519 keys to ML-DSA-65 keys, what a join ticket carries for the
// rules, and the state of the rules that the control plane sends a device.
//
//   Header        number before(32) document(32) signers[(32)] recovery?(32) time_ms
//   SignedHeader  header by(32) sig
//   Signers       devices[(32, 32)] recovery?(32)
//   Seal          number key signers sig
//   Pass          key(32) by(32) number until_ms sig
//   ClaimProof    0 Ticket { key(32) sig } | 1 Pass { pass sig }
//                 | 2 Vouch { by(32) number time_ms sig }
//   Claim         device(32) place proof name host?(u16) time_ms
//   Binding       device(32) key ed pq
//   Waiting       id(32) name place host?(u16) info email? since_ms again
//   TicketTrust   network(32) number head(32) secret(32) pass?
//   TrustState    headers[] more document directory claims[] waiting[]
//                 checked[(32, u64)] | seals[] sealing bindings[]   (after | lenient)
//
// Signature and key fields are byte strings held with whatever length they
// came with; the checks of a chain refuse wrong lengths, not the reader.
// Place and ClaimProof have no catch-all: an unknown index is refused.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

using Bytes32 = std::array<std::uint8_t, 32>;
using ByteString = std::vector<std::uint8_t>;

// One version of the rules: the part that is hashed and signed.
struct Header {
  // The predecessor's number plus one.
  std::uint64_t number = 0;
  // Hash of the previous version's header.
  Bytes32 before{};
  // Hash of this version's encoded rules document.
  Bytes32 document{};
  // The admins' devices that may sign the next version, ascending, no repeats.
  std::vector<Bytes32> signers;
  // The key derived from the network's recovery code, which may sign too.
  std::optional<Bytes32> recovery;
  std::uint64_t time_ms = 0;
  QV_RECORD(Header, number, before, document, signers, recovery, time_ms)
};

struct SignedHeader {
  Header header;
  // A device id or the recovery key.
  Bytes32 by{};
  ByteString sig;
  QV_RECORD(SignedHeader, header, by, sig)
};

// The post-quantum keys that may seal.
struct Signers {
  // (device id, key id of its ML-DSA-65 key), ascending by device id.
  std::vector<std::pair<Bytes32, Bytes32>> devices;
  std::optional<Bytes32> recovery;
  QV_RECORD(Signers, devices, recovery)
};

// The post-quantum signature over one version.
struct Seal {
  std::uint64_t number = 0;
  // The ML-DSA-65 public key that signed.
  ByteString key;
  // The signers in force from this version on.
  Signers signers;
  ByteString sig;
  QV_RECORD(Seal, number, key, signers, sig)
};

QV_ENUM(Place, Machine, App, Service)

// An admin's device's signed permission for the holder of one ticket key.
struct Pass {
  Bytes32 key{};
  Bytes32 by{};
  // The rules version under which the pass was given.
  std::uint64_t number = 0;
  std::uint64_t until_ms = 0;
  ByteString sig;
  QV_RECORD(Pass, key, by, number, until_ms, sig)
};

namespace claim_proof {
// Signed with the secret key of a join ticket whose public key is `key`.
struct Ticket {
  Bytes32 key{};
  ByteString sig;
  QV_RECORD(Ticket, key, sig)
};
// Comes with a pass, signed with the key of the ticket the pass is for.
struct Pass {
  proto::Pass pass;
  ByteString sig;
  QV_RECORD(Pass, pass, sig)
};
// An admin's device vouches for the device and signs the claim itself.
struct Vouch {
  Bytes32 by{};
  std::uint64_t number = 0;
  std::uint64_t time_ms = 0;
  ByteString sig;
  QV_RECORD(Vouch, by, number, time_ms, sig)
};
}  // namespace claim_proof
using ClaimProof = std::variant<claim_proof::Ticket, claim_proof::Pass, claim_proof::Vouch>;

// A device's claim to belong to the network.
struct Claim {
  Bytes32 device{};
  Place place = Place::Machine;
  ClaimProof proof;
  // The name the device asks for.
  std::string name;
  // The host number it asks to keep; granted only when free and in 1 to 4093.
  std::optional<std::uint16_t> host;
  std::uint64_t time_ms = 0;
  QV_RECORD(Claim, device, place, proof, name, host, time_ms)
};

// Ties a device's ed25519 key to its ML-DSA-65 key.
struct Binding {
  Bytes32 device{};
  ByteString key;
  // Signed by the device's ed25519 key, and by `key`.
  ByteString ed;
  ByteString pq;
  QV_RECORD(Binding, device, key, ed, pq)
};

// A device that waits for an admin's approval.
struct Waiting {
  Bytes32 id{};
  std::string name;
  Place place = Place::Machine;
  std::optional<std::uint16_t> host;
  DeviceInfo info;
  // Of the person the device belongs to, when it belongs to one.
  std::optional<std::string> email;
  std::uint64_t since_ms = 0;
  // Approved before, waiting to be approved again.
  bool again = false;
  QV_RECORD(Waiting, id, name, place, host, info, email, since_ms, again)
};

// What a join ticket carries for the signed rules.
struct TicketTrust {
  // The network's id.
  Bytes32 network{};
  // The rules version under which the ticket was made, and its header hash:
  // a joining device accepts only a chain that holds this header there.
  std::uint64_t number = 0;
  Bytes32 head{};
  // Seed of the ed25519 key that signs the claim.
  Bytes32 secret{};
  std::optional<Pass> pass;
  QV_RECORD(TicketTrust, network, number, head, secret, pass)
  QV_SECRETS(secret)
};

// The signed rules as the control plane sends them to a device.
struct TrustState {
  // Ascending and gap-free.
  std::vector<SignedHeader> headers;
  // The sender holds versions after the last header given.
  bool more = false;
  // The encoded rules document and directory of the newest header, exactly
  // the bytes that were hashed.
  ByteString document;
  ByteString directory;
  std::vector<Claim> claims;
  std::vector<Waiting> waiting;
  // (device id, when the control plane last checked it).
  std::vector<std::pair<Bytes32, std::uint64_t>> checked;
  // Lenient from here: an older control plane did not send them. A
  // `sealing` byte that is there is a truth value like any other.
  std::vector<Seal> seals;
  // The rules are to carry post-quantum keys.
  bool sealing = false;
  std::vector<Binding> bindings;
  QV_RECORD(TrustState, headers, more, document, directory, claims, waiting, checked, seals, sealing, bindings)
  QV_LENIENT_FROM(7)
  QV_STRICT_TAIL_BOOLS
};

}  // namespace quorvel::proto
