#pragma once
// Names over TCP: DNS questions to the name server on TCP port 53 arrive as
// IP packets from the tunnel, so one task runs a small user-space TCP stack
// whose only addresses are the name server's. It keeps 32 connection
// slots, reads each question with its two-byte big-endian length (at most
// 2046 bytes), asks the name server, and writes the answer back framed the
// same way, one question at a time per connection. A connection that makes
// no progress for 10 seconds is reset; a 33rd connection is refused.
//
// The packet path owns a `NamesTcpEntry`: it builds the stack on the first
// TCP packet for the name server and again when the task ended or the name
// server's addresses moved; dropping the entry ends the task.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

#include "base/task_group.hpp"
#include "ip/packet.hpp"
#include "mesh/ip/network_link.hpp"
#include "network/names.hpp"

namespace quorvel::network {

using ip::Packet;

inline constexpr std::size_t names_tcp_slots = 32;
inline constexpr std::size_t names_tcp_queue = 256;
inline constexpr std::size_t names_tcp_longest_question = 2046;
inline constexpr auto names_tcp_stall_limit = std::chrono::seconds(10);

struct NameServerAddresses {
  proto::IpAddr v4;
  proto::IpAddr v6;
  bool operator==(const NameServerAddresses&) const = default;
};

struct NamesTcpInbox;

class NamesTcpEntry {
 public:
  NamesTcpEntry(boost::asio::io_context& io, std::shared_ptr<NameServerState> names, mesh::ip::Adapter adapter);
  ~NamesTcpEntry();
  NamesTcpEntry(const NamesTcpEntry&) = delete;
  NamesTcpEntry& operator=(const NamesTcpEntry&) = delete;

  // Hands one TCP packet for the name server at `addresses` to the stack,
  // (re)building it first when needed; a full queue drops the packet.
  void take(Packet packet, const NameServerAddresses& addresses);

 private:
  void stop();

  boost::asio::io_context& io_;
  std::shared_ptr<NameServerState> names_;
  mesh::ip::Adapter adapter_;
  std::optional<NameServerAddresses> built_for_;
  std::shared_ptr<NamesTcpInbox> inbox_;
  std::unique_ptr<TaskGroup> task_;
};

// Runs one question read from a TCP connection; the slot and its generation
// come back with the answer so that a late one for a reused slot is dropped.
struct TcpAnswer {
  std::size_t slot = 0;
  std::uint64_t generation = 0;
  std::optional<ip::DnsMessage> answer;
};
Task<TcpAnswer> answer_tcp_question(std::shared_ptr<NameServerState> state, ip::DnsMessage question,
                                    std::size_t slot, std::uint64_t generation);

}  // namespace quorvel::network
