/*
 * Builds, recognises and opens the probe packets. The make functions fill a body and hand it to
 * seal, which lays out header, nonce and ciphertext; open takes the same layout apart in the same
 * order and then reads the body according to its kind. Both ends derive mirrored Secrets through
 * secrets_from, so what one sends under send_tag the other accepts under recv_tag. Nothing is kept
 * between calls: matching a pong to its ping is left to the caller.
 */
#include "p2p/probe.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/aead.hpp"
#include "crypto/random.hpp"

namespace quorvel::p2p::probe {
namespace {

// The tag goes out high byte first, the order in which tag_of folds it back: tag 0x0102 ends the
// header with the bytes 01 02.
void put_header(std::vector<std::uint8_t>& out, Kind kind, std::uint64_t tag) {
  out.insert(out.end(), magic.begin(), magic.end());
  out.push_back(static_cast<std::uint8_t>(kind));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
}

std::vector<std::uint8_t> seal(const Secrets& s, Kind kind, const Nonce& nonce, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  put_header(out, kind, s.send_tag);
  // Copied before the nonce is appended, so it holds just the 13 header bytes; open must pass the
  // same bytes or the body will not open.
  const std::vector<std::uint8_t> associated(out);
  out.insert(out.end(), nonce.begin(), nonce.end());
  auto sealed = crypto::aead_seal(s.key, nonce, associated, body);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

void put_address(std::vector<std::uint8_t>& out, const SocketAddr& a) {
  // An IPv4-mapped IPv6 address is written as plain IPv4, taking 7 bytes instead of 19.
  const auto plain = a.unmapped();
  const std::uint16_t port = plain.port();
  if (plain.is_v4()) {
    out.push_back(4);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    const auto* sin = reinterpret_cast<const sockaddr_in*>(plain.sa());
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
    out.insert(out.end(), b, b + 4);
  } else if (plain.is_v6()) {
    out.push_back(6);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(plain.sa());
    out.insert(out.end(), sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16);
  }
}

std::vector<std::uint8_t> make_addresses(const Secrets& s, Kind kind, std::span<const SocketAddr> addresses) {
  std::vector<std::uint8_t> body;
  // Addresses past the sixteenth are dropped here, because parse_candidates refuses the whole list
  // when a seventeenth entry follows.
  for (std::size_t i = 0; i < addresses.size() && i < max_candidates; ++i) put_address(body, addresses[i]);
  const auto nonce = crypto::random_array<nonce_bytes>();
  if (!nonce) return {};
  return seal(s, kind, *nonce, body);
}

}  // namespace

// An empty body gives an empty list, not nullopt. One bad entry discards the whole list, including
// the addresses already read.
std::optional<std::vector<SocketAddr>> parse_candidates(std::span<const std::uint8_t> body) {
  std::vector<SocketAddr> out;
  std::size_t at = 0;
  while (at < body.size()) {
    // Family and port take 3 bytes. The loop condition keeps at below the size, so the subtraction
    // cannot wrap.
    if (out.size() == max_candidates || body.size() - at < 3) return std::nullopt;
    const std::uint8_t family = body[at];
    const std::uint16_t port = static_cast<std::uint16_t>(body[at + 1] << 8 | body[at + 2]);
    at += 3;
    if (family == 4 && body.size() - at >= 4) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      std::memcpy(&sin.sin_addr, body.data() + at, 4);
      out.push_back(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin));
      at += 4;
    } else if (family == 6 && body.size() - at >= 16) {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(port);
      std::memcpy(sin6.sin6_addr.s6_addr, body.data() + at, 16);
      out.push_back(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6).unmapped());
      at += 16;
    } else {
      return std::nullopt;
    }
  }
  return out;
}


// Bytes 0 to 31 are the key, 32 to 39 the client's tag and 40 to 47 the server's. The two ends
// must pass opposite values of server, or neither would recognise the other's tag.
Secrets secrets_from(std::span<const std::uint8_t, exported_bytes> exported, bool server) {
  Secrets s{};
  std::copy_n(exported.begin(), 32, s.key.begin());
  std::uint64_t client_tag = 0, server_tag = 0;
  for (std::size_t i = 32; i < 40; ++i) client_tag = client_tag << 8 | exported[i];
  for (std::size_t i = 40; i < 48; ++i) server_tag = server_tag << 8 | exported[i];
  s.send_tag = server ? server_tag : client_tag;
  s.recv_tag = server ? client_tag : server_tag;
  return s;
}

// Reads up to byte 12 without a length check, hence the need for is_probe() first.
std::uint64_t tag_of(std::span<const std::uint8_t> packet) {
  std::uint64_t tag = 0;
  for (std::size_t i = 5; i < header_bytes; ++i) tag = tag << 8 | packet[i];
  return tag;
}

std::vector<std::uint8_t> make_ping(const Secrets& s, const Nonce& nonce, std::size_t size) {
  constexpr std::size_t sealing = header_bytes + nonce_bytes + crypto::aead_tag_bytes;
  // With the 16-byte Poly1305 tag, sealing is 13 + 24 + 16 = 53. A size of 1200 gives 1147 zeros;
  // a size of 60 would give 7, raised to 24, so the packet has 77 bytes. The comparison keeps the
  // unsigned subtraction from wrapping for small sizes.
  const std::vector<std::uint8_t> zeros(std::max(nonce_bytes, size > sealing ? size - sealing : 0), 0);
  return seal(s, Kind::ping, nonce, zeros);
}

std::vector<std::uint8_t> make_pong(const Secrets& s, const Nonce& ping_nonce) {
  const auto nonce = crypto::random_array<nonce_bytes>();
  if (!nonce) return {};
  return seal(s, Kind::pong, *nonce, ping_nonce);
}

std::vector<std::uint8_t> make_candidates(const Secrets& s, std::span<const SocketAddr> addresses) {
  return make_addresses(s, Kind::candidates, addresses);
}

std::vector<std::uint8_t> make_opened(const Secrets& s, std::span<const SocketAddr> addresses) {
  return make_addresses(s, Kind::opened, addresses);
}

std::optional<Opened> open(const Secrets& s, std::span<const std::uint8_t> packet) {
  if (!is_probe(packet) || packet.size() < header_bytes + nonce_bytes + crypto::aead_tag_bytes) return std::nullopt;
  const std::uint8_t kind = packet[4];
  // Cheap tests come before decryption. The range test must precede the cast below, so that the
  // switch meets only named kinds.
  if (kind < 1 || kind > 4 || tag_of(packet) != s.recv_tag) return std::nullopt;
  Opened o{};
  o.kind = static_cast<Kind>(kind);
  std::copy_n(packet.begin() + header_bytes, nonce_bytes, o.nonce.begin());
  auto body = crypto::aead_open(s.key, o.nonce, packet.first(header_bytes), packet.subspan(header_bytes + nonce_bytes));
  if (!body) return std::nullopt;
  switch (o.kind) {
    case Kind::ping:
      // Only the length is checked, not that the bytes are zero; longer bodies are sized pings.
      if (body->size() < nonce_bytes) return std::nullopt;
      break;
    case Kind::pong: {
      if (body->size() != nonce_bytes) return std::nullopt;
      Nonce n;
      std::copy_n(body->begin(), nonce_bytes, n.begin());
      o.answers = n;
      break;
    }
    case Kind::candidates:
    case Kind::opened: {
      auto list = parse_candidates(*body);
      if (!list) return std::nullopt;
      o.addresses = std::move(*list);
      break;
    }
  }
  return o;
}

}  // namespace quorvel::p2p::probe
