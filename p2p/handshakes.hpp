#pragma once
// What a client that has not been authenticated may hold of the endpoint:
// server connections in their handshake, in all and per source.
//
// Anyone can send a client's first Initial from any address, and each one
// that the endpoint takes up costs it a connection (TLS session, QUIC state)
// until the handshake ends or times out. So the endpoint keeps count: up to
// a first bound in all, or per source, it takes Initials up as they come;
// from there on, an Initial from an address that is not proven gets a Retry
// instead (no state at all), and only a client that comes back with its
// token, and so receives at its address, is taken up, up to a second bound
// (in all and per source) past which Initials are dropped: the client
// repeats its Initial, and gets in once others are done. A handshake stops
// counting when it is done or its connection has left the endpoint (after
// it lingered, if it did). The unproven handshakes started in the last
// second count towards the first bound as well: junk that ends as soon as
// it is read is never under way for long, but each piece taken up costs a
// TLS session and a connection made and unmade, and a flood of it gets
// Retries, which cost a few microseconds and nothing kept.
//
// Relayed Initials need no Retry: the relay tells who sent them, and a
// device cannot send as another.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "p2p/identity.hpp"
#include "p2p/socket_addr.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::p2p {

// Where a client's Initial came from, as far as the endpoint can tell: an
// IPv4 address, an IPv6 /64 (what one host of a network gets), or the
// device a relay names.
using HandshakeSource = std::variant<proto::IpAddr, EndpointId>;
HandshakeSource handshake_source(const SocketAddr& from);

struct HandshakeLimits {
  // Handshakes under way (or unproven ones started in the last second)
  // from which unproven clients get a Retry.
  std::size_t retry_from = 64;
  std::size_t retry_from_per_source = 8;
  // Handshakes under way from which Initials are dropped.
  std::size_t most = 1024;
  std::size_t most_per_source = 64;
};

// The count of handshakes under way; any thread.
class Handshakes {
 public:
  enum class Verdict { take, retry, drop };

  // A handshake that counts until it is released or the slot goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Handshakes;
    struct State;
    Slot(std::shared_ptr<State> state, HandshakeSource source) : state_(std::move(state)), source_(source) {}
    std::shared_ptr<State> state_;
    HandshakeSource source_;
  };

  explicit Handshakes(HandshakeLimits limits);
  // Other bounds from now on (a test's, which wants them low).
  void set_limits(HandshakeLimits limits);
  // What becomes of an Initial from `source`; proven: it came back with a
  // Retry token, or by a relay. The slot is set when the verdict is take.
  Verdict admit(const HandshakeSource& source, bool proven, Slot& slot,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Handshakes under way, in all and from one source.
  std::size_t under_way() const;
  std::size_t under_way(const HandshakeSource& source) const;

 private:
  std::shared_ptr<Slot::State> state_;
};

}  // namespace quorvel::p2p
