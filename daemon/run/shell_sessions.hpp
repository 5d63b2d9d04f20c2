#pragma once
// The table of shell sessions that a client may attach to again within the
// detach grace. The shell service fills it; the revocation watcher stops the
// sessions of a peer that lost the shell permission; the reaper stops the
// sessions left detached longer than the grace.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t max_shell_sessions = 64;

class ShellSession {
 public:
  virtual ~ShellSession() = default;
  // The device that started it.
  virtual const proto::EndpointId& peer() const = 0;
  // Kills the shell's process and wakes whoever waits on the session.
  virtual void stop() = 0;
  // The label of the shell: "default shell" or the program the request named.
  virtual std::string program() const = 0;
  // Whether the shell's end has been recorded.
  virtual bool exited() const = 0;
  // No client is attached and none has been for at least `grace` at `now`.
  virtual bool detached_for(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const = 0;
};

class Sessions {
 public:
  explicit Sessions(std::chrono::seconds grace) : grace_(grace) {}

  std::chrono::seconds grace() const { return grace_; }

  // "session limit reached (64)" when the table is full.
  Result<void> add(const proto::SessionId& id, std::shared_ptr<ShellSession> session);
  // The session when `peer` started it; nothing otherwise, as for an unknown id.
  std::shared_ptr<ShellSession> find_peer_session(const proto::SessionId& id, const proto::EndpointId& peer) const;
  // Removes the session and stops it; an unknown id does nothing.
  void end_session(const proto::SessionId& id);
  // Removes and stops every session of the peer; how many there were.
  std::size_t stop_peer_shells(const proto::EndpointId& peer);
  // Removes the sessions detached for the grace or longer and gives them,
  // in table order, with their ids; the caller stops them.
  std::vector<std::pair<proto::SessionId, std::shared_ptr<ShellSession>>> expire_detached(
      std::chrono::steady_clock::time_point now);
  // The peers that have sessions, ascending, once each.
  std::vector<proto::EndpointId> shell_peers() const;
  std::size_t size() const;

 private:
  const std::chrono::seconds grace_;
  mutable std::mutex mutex_;
  std::map<proto::SessionId, std::shared_ptr<ShellSession>> map_;
};

}  // namespace quorvel::daemon
