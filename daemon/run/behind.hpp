#pragma once
// quorvel/behind/1: hosts in the networks behind this machine (the subnets
// it offers and an admin approved), for the devices the signed rules let
// reach them, without routing those devices there as a whole.
//
//   first stream     client -> machine  BehindRequest 0 Lookup(name) | 1 Connect(host, port), at most 4096 bytes
//                    machine -> client  BehindAnswer  0 Addresses | 1 Connected | 2 Refusal(text)
//   every later one  (after Connected) opening byte 1, then a TCP connection
//                    from this machine to the target, raw bytes
//
// Admission: a hosts-behind grant of the peer, else 403 "unauthorized" and
// the peer counted as rejected; the connection count (429); the proof gate;
// the first request within 35 seconds (else 408 "idle"). A host is checked
// with parse_host, a name is looked up once (16 look-ups at once on the
// machine, 4 per device, 5 seconds each, answers kept 10 seconds) and every
// address it gives is checked again after the look-up: never this machine,
// the private network, loopback, link-local or the other special ranges,
// and only what the rules allow. Streams: 64 at once per connection waited
// for, 256 in all tried; a stream that cannot be served is reset and stopped
// with 1 (no address of the target answered) or 2 (refused or failed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/semaphore.hpp"
#include "daemon/packets/forwarder.hpp"
#include "daemon/run/agent.hpp"
#include "p2p/router.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t behind_streams_in_all = 256;
inline constexpr std::size_t behind_streams_per_connection = 64;
inline constexpr std::size_t behind_lookups_in_all = 16;
inline constexpr std::size_t behind_lookups_per_device = 4;
inline constexpr std::size_t behind_addresses = 16;
inline constexpr std::size_t behind_kept_entries = 1024;
inline constexpr auto behind_answer_age = std::chrono::seconds(10);
inline constexpr auto behind_lookup_limit = std::chrono::seconds(5);

// What the question is for: a name alone, or a connection to a port.
using BehindKind = std::optional<std::uint16_t>;

// "no rule lets you use {} behind this machine; an admin can allow its
// address", with the host, or "port {} of {}" for a connection.
std::string behind_refusal_text(const BehindKind& kind, const std::string& host);

// The system's look-up of a name: its addresses of both families, or the
// system's words.
using NameLookup = std::function<Task<Result<std::vector<proto::IpAddr>>>(std::string name)>;
NameLookup system_name_lookup();

// What every connection of the protocol shares.
struct Hosts {
  Agent agent;
  Forwarder forwarder;
  NameLookup lookup;
  std::shared_ptr<Semaphore> lookups = std::make_shared<Semaphore>(behind_lookups_in_all);
  std::shared_ptr<Semaphore> total = std::make_shared<Semaphore>(behind_streams_in_all);

  struct Answer {
    std::vector<proto::IpAddr> addresses;
    std::chrono::steady_clock::time_point stored;
  };
  struct Recent {
    proto::EndpointId peer{};
    std::string host;
    std::uint16_t port = 0;
    bool allowed = false;
    auto operator<=>(const Recent&) const = default;
  };
  struct Kept {
    std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::map<proto::EndpointId, std::size_t> running;
    std::map<std::string, std::shared_ptr<Semaphore>> name_locks;
    std::map<Recent, std::chrono::steady_clock::time_point> recorded;
  };
  std::shared_ptr<Kept> kept = std::make_shared<Kept>();
};

Hosts new_hosts(Agent agent, Forwarder forwarder, NameLookup lookup = system_name_lookup());

// The usable addresses of a host for the peer (1 to 16, in the look-up's
// order), or the text that refuses it.
Task<Result<std::vector<proto::IpAddr>>> resolve_behind_host(const Hosts& hosts, const proto::EndpointId& peer,
                                                             const std::string& host, BehindKind kind);

class BehindService final : public p2p::ProtocolHandler {
 public:
  explicit BehindService(Hosts hosts) : hosts_(std::move(hosts)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;
  // Look-ups waiting for their turn end with "this machine is stopping".
  Task<void> shutdown() override;

 private:
  Hosts hosts_;
};

}  // namespace quorvel::daemon
