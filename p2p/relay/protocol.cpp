/*
 * Writes and reads the relay's byte formats: frames, the signed hello and the address discovery
 * packets. A challenge goes into make_hello, and check_hello rebuilds the same signed message to
 * verify the answer. A discovery request is parsed into its token and transaction, which
 * make_discovery_answer puts to use and parse_discovery_answer checks again on the device. Nothing
 * is kept between calls, so the caller holds the challenge, token and transaction for the later
 * step. Each writer and its reader share fixed offsets and must change together.
 */
#include "p2p/relay/protocol.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "crypto/blake3.hpp"

namespace quorvel::p2p::relay {
namespace {

// Keeps the first 16 bytes of the keyed hash. Writer and reader of an answer both call this over
// the same bytes, everything before the tag.
std::array<std::uint8_t, discovery_tag_bytes> discovery_tag(const DiscoveryToken& token,
                                                             std::span<const std::uint8_t> bytes) {
  const auto full = crypto::blake3_keyed(token, bytes);
  std::array<std::uint8_t, discovery_tag_bytes> tag;
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

}  // namespace

void append_frame(std::vector<std::uint8_t>& out, FrameKind kind, std::span<const std::uint8_t> payload) {
  // The cut keeps the length within what parse_frame_header accepts. The largest, 65567, is
  // written as 01 00 1f.
  const auto len = std::min(payload.size(), max_payload_bytes);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
}

void append_datagram_frame(std::vector<std::uint8_t>& out, FrameKind kind, const EndpointId& id,
                           std::span<const std::uint8_t> datagram) {
  // The id counts towards the payload length: with a datagram of 1200 bytes it is 1232, written 00
  // 04 d0. The header is written here rather than by append_frame, which would need id and
  // datagram joined in one buffer first.
  const auto len = id.size() + std::min(datagram.size(), max_datagram_bytes);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(len - id.size()));
}

std::vector<std::uint8_t> make_frame(FrameKind kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(frame_header_bytes + payload.size());
  append_frame(out, kind, payload);
  return out;
}

Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t, frame_header_bytes> bytes) {
  const auto kind = bytes[0];
  // The range test relies on the kinds being numbered without gaps from challenge to closing. A
  // kind added after closing is refused until this bound moves, and the cast below relies on the
  // test.
  if (kind < static_cast<std::uint8_t>(FrameKind::challenge) || kind > static_cast<std::uint8_t>(FrameKind::closing))
    return fail(fmt::format("unknown relay frame kind {}", kind), ErrorKind::invalid_data);
  const std::size_t length = (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3];
  // Three length bytes can announce up to 16777215, so the limit is applied before a caller reads
  // or buffers a payload by this number.
  if (length > max_payload_bytes)
    return fail(fmt::format("relay frame of {} bytes is too large", length), ErrorKind::invalid_data);
  return FrameHeader{static_cast<FrameKind>(kind), length};
}

std::vector<std::uint8_t> hello_message(const Challenge& challenge) {
  // The fixed prefix keeps a signature made here from passing for one over some other kind of
  // message, and the challenge ties it to one connection.
  std::vector<std::uint8_t> message(hello_signing.begin(), hello_signing.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  return message;
}

std::array<std::uint8_t, 96> make_hello(const SecretKey& key, const Challenge& challenge) {
  std::array<std::uint8_t, 96> out;
  const auto id = key.public_key();
  const auto sig = key.sign(hello_message(challenge));
  std::copy(id.begin(), id.end(), out.begin());
  std::copy(sig.begin(), sig.end(), out.begin() + 32);
  return out;
}

Result<EndpointId> check_hello(std::span<const std::uint8_t> payload, const Challenge& challenge) {
  // This comes first because copying the id and taking subspan(32) below do not check bounds. It
  // also leaves exactly 64 bytes for the signature.
  if (payload.size() != 96) return fail("a hello frame holds 96 bytes", ErrorKind::invalid_data);
  EndpointId id;
  std::copy_n(payload.begin(), 32, id.begin());
  // The id is taken from the payload itself, so a match proves that the sender holds that id's
  // key, not that the id is expected here.
  if (!crypto::verify_signature(id, hello_message(challenge), payload.subspan(32)))
    return fail("the device's signature does not match its endpoint id", ErrorKind::permission_denied);
  return id;
}

std::array<std::uint8_t, discovery_request_bytes> make_discovery_request(const DiscoveryToken& token,
                                                                         const Transaction& transaction) {
  // The zeros are the padding: 4 + 1 + 32 + 12 = 49 bytes are written below, and
  // parse_discovery_request refuses a packet whose other 47 are not zero.
  std::array<std::uint8_t, discovery_request_bytes> out{};
  auto it = std::copy(discovery_magic.begin(), discovery_magic.end(), out.begin());
  *it++ = 0x01;
  it = std::copy(token.begin(), token.end(), it);
  std::copy(transaction.begin(), transaction.end(), it);
  return out;
}

std::optional<DiscoveryRequest> parse_discovery_request(std::span<const std::uint8_t> packet) {
  // The exact size is tested first, which makes packet[4] and the fixed offsets below valid to
  // read.
  if (packet.size() != discovery_request_bytes || !is_discovery_packet(packet) || packet[4] != 0x01)
    return std::nullopt;
  DiscoveryRequest out;
  std::copy_n(packet.begin() + 5, out.token.size(), out.token.begin());
  std::copy_n(packet.begin() + 5 + 32, out.transaction.size(), out.transaction.begin());
  if (!std::all_of(packet.begin() + 5 + 32 + 12, packet.end(), [](std::uint8_t b) { return b == 0; }))
    return std::nullopt;
  return out;
}

std::vector<std::uint8_t> make_discovery_answer(const DiscoveryToken& token, const Transaction& transaction,
                                                const SocketAddr& seen_addr) {
  // Family, port and address bytes below all come from the unmapped form, so they agree with each
  // other.
  const auto seen = seen_addr.unmapped();
  std::vector<std::uint8_t> out(discovery_magic.begin(), discovery_magic.end());
  out.push_back(0x02);
  out.insert(out.end(), transaction.begin(), transaction.end());
  const auto port = seen.port();
  if (seen.is_v4()) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(seen.sa());
    // The socket structure holds the address in network order already, so its bytes are copied as
    // they lie. The port is a number and is split high byte first: 7842 becomes 1e a2.
    const auto* a = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
    out.push_back(4);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    out.insert(out.end(), a, a + 4);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(seen.sa());
    const auto* a = reinterpret_cast<const std::uint8_t*>(&sa->sin6_addr);
    out.push_back(6);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    out.insert(out.end(), a, a + 16);
  }
  // The tag is computed last, once the body is complete; a field added after it would go
  // unprotected. The whole answer is 40 bytes for IPv4 and 52 for IPv6.
  const auto tag = discovery_tag(token, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<SocketAddr> parse_discovery_answer(std::span<const std::uint8_t> packet, const DiscoveryToken& token,
                                                 const Transaction& transaction) {
  // The 20 bytes before the address: magic, type, transaction, family and port. Checking for them
  // first allows the reads up to packet[19].
  constexpr std::size_t fixed = 4 + 1 + 12 + 1 + 2;
  if (packet.size() < fixed || !is_discovery_packet(packet) || packet[4] != 0x02) return std::nullopt;
  if (!std::equal(transaction.begin(), transaction.end(), packet.begin() + 5)) return std::nullopt;
  const std::uint8_t family = packet[17];
  // An unknown family gives length 0 and is refused. The size must then match exactly, so that
  // what follows the body is the 16-byte tag and nothing more.
  const std::size_t addr_len = family == 4 ? 4 : family == 6 ? 16 : 0;
  if (addr_len == 0 || packet.size() != fixed + addr_len + discovery_tag_bytes) return std::nullopt;
  const auto body = packet.first(fixed + addr_len);
  const auto tag = discovery_tag(token, body);
  // Compared in constant time, so that timing does not tell how many bytes of a guessed tag were
  // right. Port and address are read only after it holds.
  if (!crypto::equal_constant_time(tag, packet.subspan(body.size()))) return std::nullopt;
  const std::uint16_t port = static_cast<std::uint16_t>((packet[18] << 8) | packet[19]);
  // Zeroed because the packet carries no IPv6 flow label or scope id, which would otherwise hold
  // stray values.
  sockaddr_storage ss{};
  if (family == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, packet.data() + fixed, 4);
    return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, packet.data() + fixed, 16);
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
}

}  // namespace quorvel::p2p::relay
