#pragma once
// The relay protocol, version 1: how a device that cannot reach a peer
// directly sends it QUIC datagrams through its home relay, and how the relay
// tells a device the address it sees.
//
// Relay connection. One TCP connection per device and relay: TLS on https://
// relays, plain on http:// ones (a relay in dev mode, or behind a reverse
// proxy that serves the TLS).
//
// 1. HTTP/1.1 upgrade, on the relay URL's path joined with "relay" ("/relay"
//    for "https://relay.example.net/"):
//      device -> relay   GET /relay HTTP/1.1
//                        Host: <the URL's host>
//                        Connection: Upgrade
//                        Upgrade: quorvel-relay/1
//                        Authorization: Bearer <access key>   (when the relay text has one)
//      relay  -> device  101 Switching Protocols, Upgrade: quorvel-relay/1  let in
//                        403 Forbidden, the reason as text/plain body        key refused
//                        503 Service Unavailable, the reason as body         relay full
//    The relay reads at most 8 KiB of request head and waits at most 10 s for
//    it (TLS handshake included). It also answers plain GET requests on the
//    same ports: "/cdn-cgi/trace" with the caller's address as an "ip=" line
//    (the daemon's public-address lookup reads it), "/generate_204" with 204
//    for captive-portal checks, "/" with a line naming the relay.
//
// 2. Proof of the endpoint id, in frames (below). The access key says which
//    network a device belongs to; the signature says which device it is, so
//    nobody can take another device's datagrams:
//      relay  -> device  challenge   32 random bytes, new for every connection
//      device -> relay   hello       endpoint id (32) + ed25519 signature (64) over
//                                    hello_signing ("quorvel relay hello v1" and NUL) + challenge
//      relay  -> device  welcome     discovery token (32), see address discovery
//      or relay -> device closing   the reason, and the relay closes
//    The hello must come within 10 s. A second connection of the same
//    endpoint id replaces the first, which gets a closing frame.
//
// 3. Relaying, in any order from then on:
//      device -> relay   send        destination id (32) + datagram
//      relay  -> device  received    source id (32) + datagram
//      relay  -> device  peer_gone   endpoint id (32): no device of that id is
//                                    connected here (an answer to a send, at
//                                    most once a second per destination)
//      either            ping        8 bytes; the other side answers pong with them
//      either            pong        8 bytes
//      either            closing     a reason (UTF-8), after which the sender closes
//    The device pings every 15 s; a relay drops a device it has heard nothing
//    from for 60 s, and a device gives up on a relay silent for 45 s.
//
// Frame: kind (1 byte) + payload length (3 bytes, big-endian) + payload; a
// datagram is at most 65535 bytes, so a payload at most 65567. A larger
// length, an unknown kind, or a frame that is wrong for the connection's
// state ends the connection. Datagrams are unreliable to the relay as they
// are to UDP: a device whose queue at the relay is full (256 KiB by default,
// and less once the relay's queues hold their whole budget) loses datagrams
// rather than slowing every sender down, and each device's sends are paced
// by a byte rate (a token bucket) through TCP back-pressure.
//
// Address discovery (UDP, port 7842 by default). A device sends from the
// socket whose public mapping it wants to learn (its endpoint's socket):
//      device -> relay   request  discovery_magic (4) + 0x01 + token (32) +
//                                 transaction (12) + zeros, 96 bytes in all
//      relay  -> device  answer   discovery_magic (4) + 0x02 + transaction (12) +
//                                 family (1: 4 or 6) + port (2, big-endian) +
//                                 address (4 or 16) + tag (16)
//    The tag is the keyed BLAKE3 of everything before it, keyed with the
//    token, so the device knows the answer came from its relay. The relay
//    answers only requests of exactly 96 bytes whose token is that of a
//    device connected now, at most 10 a second per device, and an answer is
//    at most 52 bytes: nobody can make it send more bytes than it received,
//    and only a device it let in can make it send anything at all. A plain
//    authenticated UDP exchange rather than a QUIC connection to the relay:
//    the token already binds the exchange to the proven relay connection, and
//    a QUIC server on the relay would mean a second identity and handshake
//    per device, for one address.
//    The first byte of the magic has the QUIC fixed bit (0x40) clear, so an
//    endpoint tells these packets from QUIC ones on its one socket.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p::relay {

using crypto::EndpointId;
using crypto::SecretKey;

inline constexpr std::string_view upgrade_protocol = "quorvel-relay/1";
inline constexpr std::string_view relay_path = "relay";  // joined with the relay URL's path

// The signed message of a hello starts with this, NUL included.
inline constexpr std::string_view hello_signing{"quorvel relay hello v1\0", 23};

inline constexpr std::size_t challenge_bytes = 32;
inline constexpr std::size_t token_bytes = 32;
inline constexpr std::size_t frame_header_bytes = 4;
inline constexpr std::size_t max_datagram_bytes = 65535;
inline constexpr std::size_t max_payload_bytes = 32 + max_datagram_bytes;
inline constexpr std::size_t max_reason_bytes = 1024;
inline constexpr std::size_t max_request_head_bytes = 8192;

inline constexpr int handshake_timeout_secs = 10;  // request head, TLS, and the hello
inline constexpr int ping_interval_secs = 15;
inline constexpr int device_silence_secs = 60;  // the relay drops a device it does not hear from
inline constexpr int relay_silence_secs = 45;   // a device gives up on a silent relay

enum class FrameKind : std::uint8_t {
  challenge = 1,
  hello = 2,
  welcome = 3,
  send = 4,
  received = 5,
  peer_gone = 6,
  ping = 7,
  pong = 8,
  closing = 9,
};

using DiscoveryToken = std::array<std::uint8_t, token_bytes>;
using Challenge = std::array<std::uint8_t, challenge_bytes>;
using Transaction = std::array<std::uint8_t, 12>;

// Appends one frame to out. A payload over max_payload_bytes is the
// caller's mistake and is cut (callers check datagram sizes first).
void append_frame(std::vector<std::uint8_t>& out, FrameKind kind, std::span<const std::uint8_t> payload);
// A send or received frame: the id, then the datagram.
void append_datagram_frame(std::vector<std::uint8_t>& out, FrameKind kind, const EndpointId& id,
                           std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> make_frame(FrameKind kind, std::span<const std::uint8_t> payload);

struct FrameHeader {
  FrameKind kind;
  std::size_t length;
};
// Reads the 4 header bytes. Errors: "unknown relay frame kind <n>", "relay
// frame of <n> bytes is too large".
Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t, frame_header_bytes> bytes);

// The message a device signs to answer a challenge.
std::vector<std::uint8_t> hello_message(const Challenge& challenge);
std::array<std::uint8_t, 96> make_hello(const SecretKey& key, const Challenge& challenge);
// The endpoint id of a hello whose signature over the challenge holds.
// Errors: "a hello frame holds 96 bytes", "the device's signature does not
// match its endpoint id".
Result<EndpointId> check_hello(std::span<const std::uint8_t> payload, const Challenge& challenge);

// Address discovery packets.
inline constexpr std::array<std::uint8_t, 4> discovery_magic = {0x1a, 'q', 'v', 'd'};
inline constexpr std::size_t discovery_request_bytes = 96;
inline constexpr std::size_t discovery_tag_bytes = 16;
inline constexpr std::size_t max_discovery_answer_bytes = 4 + 1 + 12 + 1 + 2 + 16 + discovery_tag_bytes;
inline constexpr std::uint16_t default_discovery_port = 7842;

std::array<std::uint8_t, discovery_request_bytes> make_discovery_request(const DiscoveryToken& token,
                                                                         const Transaction& transaction);
struct DiscoveryRequest {
  DiscoveryToken token;
  Transaction transaction;
};
// nullopt for anything that is not a well-formed request.
std::optional<DiscoveryRequest> parse_discovery_request(std::span<const std::uint8_t> packet);
std::vector<std::uint8_t> make_discovery_answer(const DiscoveryToken& token, const Transaction& transaction,
                                                const SocketAddr& seen);
// The address in an answer to this transaction whose tag holds; nullopt for
// anything else (another transaction, a forged or broken answer).
std::optional<SocketAddr> parse_discovery_answer(std::span<const std::uint8_t> packet, const DiscoveryToken& token,
                                                 const Transaction& transaction);
// Whether a packet received on an endpoint's socket is address discovery.
inline bool is_discovery_packet(std::span<const std::uint8_t> packet) {
  return packet.size() >= 5 && std::equal(discovery_magic.begin(), discovery_magic.end(), packet.begin());
}

}  // namespace quorvel::p2p::relay
