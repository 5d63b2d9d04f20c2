#pragma once
// The post-quantum connection proof, on every connection between devices.
//
// Right after a connection is up each side opens a unidirectional stream of
// its own and sends one frame on it, then finishes the stream:
//   offset 0     4     body length n, big-endian (5265 with the standard sizes)
//   offset 4     n     PqProof in the body encoding:
//                        key  byte string (varint length, then bytes): the
//                             prover's ML-DSA-65 public key, 1952 bytes
//                        sig  byte string: ML-DSA-65 signature over the proof
//                             message, 3309 bytes
//                      bytes after the two fields are ignored
// The proof message (83 bytes) ties the signature to this TLS session and to
// the prover:
//   0   19  the proof context text, NUL included (crypto/contexts.hpp)
//   19  32  TLS exporter output: 32 bytes, the proof exporter label, the
//           prover's endpoint id as context
//   51  32  the prover's endpoint id
// A receiver that expects a proof (the rules record a key id for the peer)
// waits at most 10 seconds for it, refuses a body over 10522 bytes before
// reading it, checks the key id, then the signature; on any failure it
// closes the connection with 4033 "no post-quantum proof", unless the
// connection was already closed, in which case the failure is dropped so the
// caller's next use reports the real close.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/pq_key.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::p2p {

constexpr std::uint64_t no_pq_proof_code = 4033;
constexpr std::string_view no_pq_proof_reason = "no post-quantum proof";
constexpr std::size_t max_pq_proof_body_bytes = 10522;
constexpr std::size_t pq_proof_message_bytes = 83;
constexpr std::chrono::seconds pq_proof_limit{10};

struct PqProof {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> sig;
  bool operator==(const PqProof&) const = default;
};

using PqProofMessage = std::array<std::uint8_t, pq_proof_message_bytes>;

// The body encoding of a proof, and the whole frame (length, then body).
std::vector<std::uint8_t> encode_pq_proof(const PqProof& proof);
std::vector<std::uint8_t> pq_proof_frame(const PqProof& proof);
// Reads a proof body; bytes after the two fields are ignored. Errors are the
// body encoding's sentences.
Result<PqProof> decode_pq_proof(std::span<const std::uint8_t> body);

// The 83-byte message for `prover` on this connection. Error: "this
// connection has no keys to export".
Result<PqProofMessage> pq_proof_message(const Connection& conn, const EndpointId& prover);

// Builds and sends this device's proof on a stream of its own; does not wait
// for the peer to read it.
Task<Result<void>> send_pq_proof(const crypto::MlDsa65KeyPair& key, const EndpointId& own_id, Connection& conn);

// Accepts the peer's next unidirectional stream and reads one proof from it.
// Error: "the post-quantum proof is too large" for a body over 10522 bytes.
Task<Result<PqProof>> read_pq_proof(Connection& conn);

// The whole exchange, for either side. `recorded` is the key id that the
// newest rules bind to the peer, if any: without one nothing is read. The
// own proof always goes out, from a task of its own. `limit` is 10 s but for
// tests.
Task<Result<void>> exchange_pq_proof(const SecretKey& device_key, std::shared_ptr<Connection> conn,
                                     std::optional<crypto::PqKeyId> recorded,
                                     std::chrono::milliseconds limit = pq_proof_limit);

}  // namespace quorvel::p2p
