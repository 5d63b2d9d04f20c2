#pragma once
// The forwarder: conversations that other devices send over their private
// links to hosts that are not members of the private network (hosts in a
// subnet behind this machine, or the internet when this machine is their
// exit). Nothing is routed through the kernel: every TCP connection and UDP
// flow ends here, in a task of its own, and is opened again from this
// machine with an ordinary socket, so the destination sees this machine.
//
//   admission    once per packet, with the peer's conversations locked:
//                queue it to its running conversation, start a new one, or
//                refuse it (reset or ICMP) and audit the refusal
//   the task     TCP: connect first, then a private user-space TCP endpoint
//                answers the peer's SYN and relays bytes both ways;
//                UDP: one connected socket, datagrams both ways
//   the checks   never into this machine, the private network or, through
//                an exit, the networks the exit machine is attached to
//
// Audit: SubnetUse / SubnetEnd per destination, ExitUse / ExitEnd per peer;
// a destination or the exit ends after 300 seconds without a conversation.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/notifier.hpp"
#include "base/semaphore.hpp"
#include "base/task_group.hpp"
#include "ip/flow_table.hpp"
#include "ip/link_datagram.hpp"
#include "ip/packet.hpp"
#include "proto/address.hpp"
#include "proto/offer_checks.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::daemon {

class Trust;
class AuditLog;
struct LinkConnection;

using SteadyClockTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t conversation_queue_packets = 256;
inline constexpr std::size_t peer_tcp_conversations = 32;
inline constexpr std::size_t machine_tcp_conversations = 128;
inline constexpr std::size_t large_buffer_conversations = 64;
inline constexpr std::size_t peer_destination_limit = 1000;
inline constexpr std::size_t audited_refusals = 64;
inline constexpr auto forward_idle_end = std::chrono::seconds(300);

struct UsageCounters {
  std::atomic<std::uint64_t> conversations{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

struct Usage {
  std::shared_ptr<UsageCounters> counters = std::make_shared<UsageCounters>();
  SteadyClockTime last_active{};
};

// The way back to the peer: its current connection, while it has one.
struct ForwardLink {
  std::shared_mutex mutex;
  std::shared_ptr<LinkConnection> connection;
};
void send_to_peer(ForwardLink& link, const quorvel::ip::Packet& packet);
// What a conversation's stack wrote in one poll, each packet from its own
// buffer, handed to the connection at once.
void send_to_peer(ForwardLink& link, std::vector<quorvel::ip::Packet> packets);
// Packets a conversation's stack may write in one poll: the free space of
// the link's datagram send queue divided by 1,344 bytes, so that a fast
// destination cannot overrun the link; 1 when the link has no sender.
std::size_t link_send_budget(ForwardLink& link);

// Packets from the packet path to one conversation's task.
struct ConversationQueue {
  std::mutex mutex;
  std::deque<quorvel::ip::LinkPacket> packets;
  bool closed = false;
  std::atomic<bool> ended{false};  // the task is gone
  // Wakes the task: a packet, the queue closing, and its sockets' readiness.
  Notifier wake;
  // The buffers of packets the task is done with, on their way back to the
  // packet path's thread, which makes the packets: freed on the task's
  // thread instead, each cost an allocation there and a free here.
  std::vector<quorvel::ip::Packet> spent;

  // False when full or closed. The packet wakes the task once the burst it
  // came in is admitted (HeldWakes::release). The spent buffers go to the
  // calling thread's kept ones.
  bool push(quorvel::ip::LinkPacket packet);
  void close();
};

// The conversations that the packets of one read of a link went to: each
// task wakes once they are queued and takes them in one go; its stack
// handles and acknowledges them a piece (32) a poll, each piece's bytes
// going to the destination in one write.
class HeldWakes {
 public:
  void add(const std::shared_ptr<ConversationQueue>& queue);
  void release();

 private:
  std::vector<std::shared_ptr<ConversationQueue>> queues_;
};

struct ConversationSlot {
  std::shared_ptr<ConversationQueue> queue;
  bool via_exit = false;
  // The trust state's generation when a packet of the conversation was last
  // let through, and whether it was a question to this machine's name
  // server: under the same rules the next packet is let through unchecked.
  std::uint64_t rules = 0;
  bool names_to_self = false;
};

using DestinationKey = std::pair<proto::SocketAddr, quorvel::ip::FlowProtocol>;

// One peer's forwarding state, locked by the packet path.
struct PeerConversations {
  std::unordered_map<quorvel::ip::Conversation, ConversationSlot> slots;
  std::map<DestinationKey, Usage> destinations;
  std::map<DestinationKey, SteadyClockTime> refused;
  std::optional<Usage> exit;
  std::optional<SteadyClockTime> exit_refused_at;
  std::shared_ptr<Semaphore> tcp_permits = std::make_shared<Semaphore>(peer_tcp_conversations);
  std::shared_ptr<ForwardLink> link = std::make_shared<ForwardLink>();

  bool busy() const { return !slots.empty() || !destinations.empty() || !refused.empty() || exit || exit_refused_at; }
};

// What the checks keep, each behind its own lock.
struct ForwarderState {
  std::mutex ranges_mutex;
  std::vector<proto::Subnet> private_ranges;
  std::mutex name_server_mutex;
  std::optional<std::pair<SteadyClockTime, std::optional<proto::SocketAddr>>> name_server;
  std::mutex exit_networks_mutex;
  std::optional<std::pair<SteadyClockTime, std::vector<proto::Subnet>>> exit_networks;
  std::mutex own_mutex;
  std::vector<proto::IpAddr> own_endpoint_addresses;
  // The running conversations, woken when the rules change.
  std::mutex queues_mutex;
  std::vector<std::weak_ptr<ConversationQueue>> queues;
};

// The daemon's forwarding context; copies share everything.
struct Forwarder {
  std::shared_ptr<Trust> trust;
  std::shared_ptr<AuditLog> audit;
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<Semaphore> conversation_permits;
  std::shared_ptr<Semaphore> tcp_permits;
  std::shared_ptr<Semaphore> large_buffer_permits;
  std::size_t peer_limit = 0;
  std::shared_ptr<ForwarderState> state = std::make_shared<ForwarderState>();
};

// Conversation permits: the soft limit on open files divided by 3, at most
// 512 (512 when unlimited); each peer may hold half of them.
Forwarder new_forwarder(std::shared_ptr<Trust> trust, std::shared_ptr<AuditLog> audit,
                        std::shared_ptr<TaskGroup> tasks);
std::size_t conversation_permits_for(std::optional<std::uint64_t> open_files_limit);

// ---- admission ----

// A packet of `peer` for a host that is not a member of the private network
// (or, with `names_to_self`, a DNS question to this machine's own address).
// A packet for a running conversation wakes it at `wakes.release()`.
void admit_forwarded_flow(const Forwarder& forwarder, PeerConversations& conversations, const proto::EndpointId& peer,
                          const quorvel::ip::PrivateAddresses& peer_addresses,
                          const quorvel::ip::FlowSummary& summary, quorvel::ip::LinkPacket packet, bool names_to_self,
                          HeldWakes& wakes);
// Every 60 seconds; ends idle destinations and the idle exit use.
void sweep_peer_conversations(const Forwarder& forwarder, PeerConversations& conversations,
                              const proto::EndpointId& peer, SteadyClockTime now);
// The peer's link ended: every conversation ends, and every usage with it.
void end_peer_conversations(const Forwarder& forwarder, PeerConversations& conversations,
                            const proto::EndpointId& peer);
// Whether a subnet rule lets `peer` reach the address and port.
bool subnet_rule_allows(const Trust& trust, const proto::EndpointId& peer, const proto::IpAddr& address,
                        std::uint16_t port);
// Whether the device may use something here besides this machine's own ports.
bool may_use_forwarding(const Trust& trust, const proto::EndpointId& peer);

// ---- destination and address checks ----

// exit_destination_problem is in proto/offer_checks.hpp.
using proto::exit_destination_problem;
bool in_exit_networks(const Forwarder& forwarder, const proto::IpAddr& address);
std::optional<std::string> forward_destination_problem(const Forwarder& forwarder, const proto::IpAddr& address);
bool connection_turns_inward(const Forwarder& forwarder, const proto::IpAddr& local, const proto::IpAddr& destination);
bool is_own_address(const proto::IpAddr& address);
// The private network's own ranges, as the packet path learns them.
void publish_private_ranges(const Forwarder& forwarder, std::vector<proto::Subnet> ranges);
void set_own_endpoint_addresses(const Forwarder& forwarder, std::vector<proto::IpAddr> addresses);
// The first usable "nameserver" of /etc/resolv.conf, port 53.
std::optional<proto::SocketAddr> system_name_server(const std::string& resolv_conf = "/etc/resolv.conf");

// ---- the task ----

struct ForwardTask {
  Forwarder forwarder;
  proto::EndpointId peer{};
  quorvel::ip::Conversation conversation;
  quorvel::ip::LinkPacket first_packet;
  std::shared_ptr<ConversationQueue> queue;
  std::shared_ptr<ForwardLink> link;
  std::shared_ptr<UsageCounters> usage;
  std::vector<Semaphore::Permit> permits;
  bool names_to_self = false;
  bool via_exit = false;
};
Task<void> run_forward_task(ForwardTask task);

}  // namespace quorvel::daemon
