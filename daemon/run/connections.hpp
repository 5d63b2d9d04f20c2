#pragma once
// The pool of open peer connections, shared by every accept handler that
// counts: 256 places, at most 96 of one device. It is shared by device and
// by source address, so that a few devices that open connections and hold
// them, idle or busy, cannot shut the machine for the others:
//
//   room       a device takes a place while fewer than 240 are taken; the
//              last 16 are kept for devices that hold none
//   full       a newcomer takes a place of the fullest share whose device
//              holds at least two more than the newcomer's (else of the
//              fullest source address likewise), so that the devices that
//              ask come to even shares: that share's oldest idle connection
//              (no stream open, or every open stream stalled: its reader
//              took nothing for 10 s), else its oldest busy one, a held one
//              last. That connection is closed with 429 "too many
//              connections"; with no such share a device that holds none
//              takes the oldest idle place of a device that holds one,
//              closed alike, and any other newcomer is refused with 429
//
// A connection that carries a link of its own (datagrams, no streams) is
// held: it goes only where its share has nothing else. The guard of an
// admitted connection gives its place back when it is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::p2p {
class Connection;
}

namespace quorvel::daemon {

inline constexpr std::size_t max_peer_connections = 96;
inline constexpr std::size_t max_connections = 256;
// Places only a device that holds none may take.
inline constexpr std::size_t places_kept_for_newcomers = 16;
// A stream whose reader took nothing for this long no longer keeps its
// connection's place as a busy one.
inline constexpr std::chrono::seconds stalled_stream_limit{10};

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  class Guard {
   public:
    Guard(std::shared_ptr<Connections> owner, std::uint64_t place) : owner_(std::move(owner)), place_(place) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // The connection carries a link: taken for a newcomer only when its
    // share holds nothing else.
    void hold();

   private:
    std::shared_ptr<Connections> owner_;
    std::uint64_t place_ = 0;
  };

  // A place for the connection; nothing when it is refused. A connection
  // whose place it took is closed.
  std::optional<Guard> open(const std::shared_ptr<p2p::Connection>& conn);

 private:
  struct Place {
    std::uint64_t id = 0;
    proto::EndpointId device{};
    std::string address;
    std::weak_ptr<p2p::Connection> conn;
    bool held = false;
  };
  void close(std::uint64_t place);
  void hold(std::uint64_t place);
  // The place a newcomer of `device` from `address` may take, if any.
  std::optional<std::size_t> place_to_take(const proto::EndpointId& device, const std::string& address) const;

  mutable std::mutex mutex_;
  // In the order they were taken: the oldest first.
  std::vector<Place> places_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quorvel::daemon
