#pragma once
// quorvel/port/1: forwarding TCP connections to this machine's own ports.
//
//   first stream     client -> machine  PortRequest (a u16, at most 4096 bytes)
//                    machine -> client  PortAnswer  0 accepted | 1 refused (text)
//   every later one  opening byte 1: a TCP connection to the port, raw bytes
//                    opening byte 2: the machine's SSH host keys, one frame of texts
//
// Admission as for every counted protocol (admission.hpp), the request within
// 30 seconds (else 408 "idle"), the port against the peer's allowed ranges,
// checked again whenever the trust state changes (403 "unauthorized" and a
// PortClose "revoked" once it is no longer allowed). Streams: 64 at once per
// (peer, port) waited for, 1024 in all tried; a stream that cannot be served
// is reset and stopped with 1 (the port did not answer) or 2 (refused).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/semaphore.hpp"
#include "daemon/run/agent.hpp"
#include "p2p/router.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t forwarded_streams_in_all = 1024;
inline constexpr std::size_t forwarded_streams_per_port = 64;
inline constexpr std::uint64_t port_unreachable_code = 1;
inline constexpr std::uint64_t stream_refused_code = 2;

// "you may not use port {} of this machine; an admin can allow it with a rule"
std::string port_refusal_text(std::uint16_t port);

// The shared limits of one (peer, port) pair, held weakly: a pair's limit
// lives while a connection or stream of it does.
class PortLimits {
 public:
  std::shared_ptr<Semaphore> limit_for(const proto::EndpointId& peer, std::uint16_t port);

 private:
  std::mutex mutex_;
  std::map<std::pair<proto::EndpointId, std::uint16_t>, std::weak_ptr<Semaphore>> limits_;
};

// The machine's SSH host public keys in `dir` ("ssh_host_*_key.pub"), at
// most 16, each a regular file of at most 8 KiB holding one key line; none
// when the folder cannot be read. Blocking.
std::vector<std::string> read_ssh_host_keys(const std::filesystem::path& dir);

class PortService final : public p2p::ProtocolHandler {
 public:
  explicit PortService(Agent agent, std::filesystem::path ssh = "/etc/ssh");
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  Agent agent_;
  std::shared_ptr<Semaphore> total_ = std::make_shared<Semaphore>(forwarded_streams_in_all);
  std::shared_ptr<PortLimits> per_port_ = std::make_shared<PortLimits>();
  std::filesystem::path ssh_;
};

}  // namespace quorvel::daemon
