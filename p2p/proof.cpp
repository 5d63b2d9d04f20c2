/*
 * Runs the post-quantum proof exchange on a connection. exchange_pq_proof starts the sending of
 * the own proof as a separate task and, when a key id is recorded for the peer, reads and checks
 * the peer's proof itself. Both directions build the signed bytes with pq_proof_message, the
 * sender from its own id and the receiver from the connection's remote id, so the signature
 * verifies only if these agree. The encoding helpers turn a proof into a length-prefixed frame and
 * back.
 */
#include "p2p/proof.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/contexts.hpp"

namespace quorvel::p2p {

namespace {

// The body encoding's byte string: an unsigned LEB128 length of at most 10
// bytes, then the bytes. Written out here because p2p/ sits below the codec
// of proto/; the tests check both give the same bytes. The error sentences
// are the codec's.
constexpr std::string_view end_of_input = "Hit the end of buffer, expected more data";
constexpr std::string_view bad_varint = "Found a varint that did not end within the bytes its width allows";

// Writes the length seven bits at a time, lowest first, with the high bit set on all bytes but the
// last: 1952 becomes A0 0F. The do loop makes a zero length still write one byte.
void put_byte_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  std::uint64_t n = bytes.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(n ? (b | 0x80) : b);
  } while (n);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Moves the caller's span past what it has read, so successive calls read successive fields. After
// an error the span may already have advanced.
Result<std::vector<std::uint8_t>> take_byte_string(std::span<const std::uint8_t>& in) {
  std::uint64_t n = 0;
  for (int i = 0;; ++i) {
    if (in.empty()) return fail(std::string(end_of_input), ErrorKind::invalid_data);
    std::uint8_t b = in.front();
    in = in.subspan(1);
    // The tenth byte of a 64-bit varint may carry one bit only.
    if (i == 9 && b > 1) return fail(std::string(bad_varint), ErrorKind::invalid_data);
    // Widened before the shift, since the tenth byte moves up by 63 bits.
    n |= std::uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
    if (i == 9) return fail(std::string(bad_varint), ErrorKind::invalid_data);
  }
  // Compared with the bytes really present before anything is allocated, so a huge claimed length
  // costs no memory.
  if (n > in.size()) return fail(std::string(end_of_input), ErrorKind::invalid_data);
  std::vector<std::uint8_t> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  in = in.subspan(n);
  return out;
}

const Logger& pq_log() {
  static const Logger log = log_for("quorvel_mesh::pq");
  return log;
}

}  // namespace

std::vector<std::uint8_t> encode_pq_proof(const PqProof& proof) {
  std::vector<std::uint8_t> out;
  // The extra 20 bytes leave room for two length prefixes of at most 10 bytes each.
  out.reserve(proof.key.size() + proof.sig.size() + 20);
  put_byte_string(out, proof.key);
  put_byte_string(out, proof.sig);
  return out;
}

// The prefix counts the body only, not its own 4 bytes: 5265 is written as 00 00 14 91.
std::vector<std::uint8_t> pq_proof_frame(const PqProof& proof) {
  auto body = encode_pq_proof(proof);
  std::vector<std::uint8_t> out(4);
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = std::uint8_t(n >> 24);
  out[1] = std::uint8_t(n >> 16);
  out[2] = std::uint8_t(n >> 8);
  out[3] = std::uint8_t(n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The span is a local copy that each read advances, so the key must be taken before the signature.
// Field sizes are not checked here; check_peer_proof does that.
Result<PqProof> decode_pq_proof(std::span<const std::uint8_t> body) {
  PqProof proof;
  auto key = take_byte_string(body);
  if (!key) return fail(std::move(key).error());
  auto sig = take_byte_string(body);
  if (!sig) return fail(std::move(sig).error());
  proof.key = std::move(*key);
  proof.sig = std::move(*sig);
  return proof;
}

Result<PqProofMessage> pq_proof_message(const Connection& conn, const EndpointId& prover) {
  const auto& context = crypto::contexts::pq_proof_signing;
  // The prover's id is the exporter context, so the two ends sign different exported bytes and
  // neither can send the other's proof back as its own.
  auto exported = conn.export_keying_material(32, crypto::contexts::pq_proof_exporter_label, prover);
  if (!exported || exported->size() != 32) return fail("this connection has no keys to export");
  PqProofMessage m{};
  std::copy(context.begin(), context.end(), m.begin());
  // The parts must fill the array without gaps: 19 + 32 = 51, and 51 + 32 = 83.
  std::copy(exported->begin(), exported->end(), m.begin() + 19);
  std::copy(prover.begin(), prover.end(), m.begin() + 51);
  return m;
}

// The arguments are references held across suspensions, so the caller must keep them alive until
// the task ends.
Task<Result<void>> send_pq_proof(const crypto::MlDsa65KeyPair& key, const EndpointId& own_id, Connection& conn) {
  auto message = pq_proof_message(conn, own_id);
  if (!message) co_return fail(std::move(message).error());
  auto sig = key.sign(*message);
  PqProof proof{{key.public_key().begin(), key.public_key().end()}, {sig.begin(), sig.end()}};
  auto frame = pq_proof_frame(proof);
  auto stream = co_await conn.open_uni();
  if (!stream) co_return fail(std::move(stream).error());
  if (auto r = co_await write_all(**stream, frame); !r) co_return fail(std::move(r).error());
  co_return co_await (*stream)->finish();
}

// Takes whichever unidirectional stream comes next as the proof, so no other reader should be
// accepting such streams on this connection meanwhile.
Task<Result<PqProof>> read_pq_proof(Connection& conn) {
  auto stream = co_await conn.accept_uni();
  if (!stream) co_return fail(std::move(stream).error());
  std::array<std::uint8_t, 4> len{};
  if (auto r = co_await read_exact(**stream, len); !r) co_return fail(std::move(r).error());
  const std::uint32_t n = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) |
                          (std::uint32_t(len[2]) << 8) | std::uint32_t(len[3]);
  // The prefix can claim almost 4 GiB, so it is bounded before the buffer is allocated.
  if (n > max_pq_proof_body_bytes) co_return fail("the post-quantum proof is too large");
  std::vector<std::uint8_t> body(n);
  if (auto r = co_await read_exact(**stream, body); !r) co_return fail(std::move(r).error());
  co_return decode_pq_proof(body);
}

namespace {

// Takes its arguments by value: the coroutine then owns a share of the key and the connection and
// can outlive exchange_pq_proof. A failure is only logged and does not change the result of the
// exchange.
Task<void> send_detached(std::shared_ptr<const crypto::MlDsa65KeyPair> key, EndpointId own_id,
                         std::shared_ptr<Connection> conn) {
  auto r = co_await send_pq_proof(*key, own_id, *conn);
  if (!r) pq_log().debug("sending the post-quantum proof: {}", r.error().text());
}

// Steps 4 to 7: the peer's proof checked against the recorded key id.
Task<Result<void>> check_peer_proof(std::shared_ptr<Connection> conn, crypto::PqKeyId recorded,
                                    std::chrono::milliseconds limit) {
  // One limit covers waiting for the stream and reading the whole frame.
  auto proof = co_await with_timeout(limit, read_pq_proof(*conn));
  if (!proof) {
    if (proof.error().kind() == ErrorKind::timed_out)
      co_return fail("the other device did not prove that it has its post-quantum key");
    co_return fail(std::move(proof).error());
  }
  // A valid signature alone shows only that the sender holds the key it sent; the recorded id is
  // what ties that key to the expected peer.
  if (!crypto::pq_key_id_matches(proof->key, recorded))
    co_return fail("the other device proved another post-quantum key than its rules record");
  auto message = pq_proof_message(*conn, conn->remote_id());
  if (!message) co_return fail(std::move(message).error());
  // The sizes are tested first, so the verifier is reached only with a key and signature of
  // exactly the standard lengths.
  if (proof->key.size() != crypto::mldsa65_public_key_bytes || proof->sig.size() != crypto::mldsa65_signature_bytes ||
      !crypto::mldsa65_verify(proof->key, *message, proof->sig))
    co_return fail("the other device's post-quantum proof is wrong");
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> exchange_pq_proof(const SecretKey& device_key, std::shared_ptr<Connection> conn,
                                     std::optional<crypto::PqKeyId> recorded, std::chrono::milliseconds limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto key = crypto::device_pq_key(device_key);
  // Started before the check of recorded, so the peer gets a proof even when this side expects
  // none. Because it runs as its own task, a slow send does not delay reading the peer's proof.
  boost::asio::co_spawn(ex, send_detached(key, device_key.public_key(), conn), boost::asio::detached);
  if (!recorded) co_return Result<void>{};
  auto checked = co_await check_peer_proof(conn, *recorded, limit);
  if (checked) co_return Result<void>{};
  // Must be asked before the close below, which would itself give the connection a reason.
  if (conn->close_reason()) co_return Result<void>{};
  conn->close(no_pq_proof_code, no_pq_proof_reason);
  co_return fail(std::move(checked).error());
}

}  // namespace quorvel::p2p
