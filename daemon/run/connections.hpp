#pragma once
// The count of open peer connections, shared by every accept handler that
// counts: at most 96 open of one peer and 256 in all. The guard of an
// admitted connection counts it down when it is dropped.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "proto/member.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t max_peer_connections = 96;
inline constexpr std::size_t max_connections = 256;

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  class Guard {
   public:
    Guard(std::shared_ptr<Connections> owner, proto::EndpointId peer) : owner_(std::move(owner)), peer_(peer) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    std::shared_ptr<Connections> owner_;
    proto::EndpointId peer_{};
  };

  // Nothing when the peer has 96 open, or all peers 256.
  std::optional<Guard> open(const proto::EndpointId& peer);

 private:
  void close(const proto::EndpointId& peer);

  std::mutex mutex_;
  std::map<proto::EndpointId, std::size_t> open_;
};

}  // namespace quorvel::daemon
