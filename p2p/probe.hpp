#pragma once
// Path probes: the packets by which two ends of a connection find and prove
// a direct UDP path while their traffic goes through a relay. Internal to
// p2p/.
//
// Every probe packet:
//   magic (4) + kind (1) + connection tag (8) + nonce (24) + sealed body
// The first magic byte has the QUIC fixed bit clear, so probes share the
// endpoint's socket (and the relay's datagrams) with QUIC packets. Both ends
// take a key and the tag from the connection's TLS exporter; the body is
// sealed with XChaCha20-Poly1305 under that key, with the 13 bytes before
// the nonce as associated data. Only the two ends can make or read a probe;
// the tag lets the endpoint find the connection without trying keys. Each
// end sends under a tag of its own (client or server), so a probe that comes
// back to its sender (a loopback candidate) finds no connection.
//   ping        24 zero bytes (so that a pong is no larger than its ping), or
//               more zero bytes: a sized ping fills a packet of the size whose
//               passage over a path its pong proves
//   pong        the nonce of the ping it answers (24)
//   candidates  the sender's addresses: per address family (4 or 6, 1 byte),
//               port (2, big-endian), address (4 or 16); at most 16
//   opened      the receiver's addresses toward which the sender has opened
//               its NAT (see the openers of path.hpp), written as candidates
// A pong counts only when it comes from the address its ping went to, for
// a ping sent lately: a copied pong proves nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/socket_addr.hpp"

namespace quorvel::p2p::probe {

inline constexpr std::array<std::uint8_t, 4> magic = {0x1b, 'q', 'v', 'p'};
inline constexpr std::string_view exporter_label = "quorvel path probe v1";
inline constexpr std::size_t header_bytes = 4 + 1 + 8;
inline constexpr std::size_t nonce_bytes = 24;
inline constexpr std::size_t max_candidates = 16;

enum class Kind : std::uint8_t { ping = 1, pong = 2, candidates = 3, opened = 4 };

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, nonce_bytes>;

inline constexpr std::size_t exported_bytes = 48;

struct Secrets {
  Key key;
  std::uint64_t send_tag;  // on the probes this end sends
  std::uint64_t recv_tag;  // on the peer's
};
// Splits the exporter's output into the key and the two tags.
Secrets secrets_from(std::span<const std::uint8_t, exported_bytes> exported, bool server);

inline bool is_probe(std::span<const std::uint8_t> packet) {
  return packet.size() >= header_bytes && std::equal(magic.begin(), magic.end(), packet.begin());
}
// The tag of a packet that passed is_probe().
std::uint64_t tag_of(std::span<const std::uint8_t> packet);

// A ping of the least size, or of `size` bytes when that is larger.
std::vector<std::uint8_t> make_ping(const Secrets& s, const Nonce& nonce, std::size_t size = 0);
// Both seal under a random nonce of their own; without random bytes they
// make nothing (an empty packet, not to be sent), never a nonce used twice.
std::vector<std::uint8_t> make_pong(const Secrets& s, const Nonce& ping_nonce);
std::vector<std::uint8_t> make_candidates(const Secrets& s, std::span<const SocketAddr> addresses);
std::vector<std::uint8_t> make_opened(const Secrets& s, std::span<const SocketAddr> addresses);

// The body of a candidates probe, opened; nullopt when malformed.
std::optional<std::vector<SocketAddr>> parse_candidates(std::span<const std::uint8_t> body);

struct Opened {
  Kind kind;
  Nonce nonce;                        // the packet's own
  std::optional<Nonce> answers;       // a pong's ping nonce
  std::vector<SocketAddr> addresses;  // candidates, opened
};
// nullopt for anything that is not an intact probe under these secrets.
std::optional<Opened> open(const Secrets& s, std::span<const std::uint8_t> packet);

}  // namespace quorvel::p2p::probe
