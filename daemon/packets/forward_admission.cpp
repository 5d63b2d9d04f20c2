// Admission of forwarded conversations: limits, refusals, audit records.

#include <sys/resource.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/recycled_buffers.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/packets/forwarder.hpp"
#include "daemon/packets/packet_path.hpp"
#include "daemon/run/trust_state.hpp"
#include "ip/flow_table.hpp"
#include "p2p/datagram_batch.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::daemon {
namespace {

using quorvel::ip::FlowProtocol;
using quorvel::ip::Refusal;

const Logger& log() {
  static const Logger l = log_for("quorveld::subnets::forward");
  return l;
}

constexpr std::string_view no_rule_allows = "no rule allows it";
constexpr std::string_view in_exit_network = "it is in a network that the exit is in";

// Nothing is sent back when refusal_answer yields no answer for the packet; the packet is then
// dropped silently.
void refuse_packet(std::span<const std::uint8_t> packet, ForwardLink& link, Refusal code) {
  if (auto answer = quorvel::ip::refusal_answer(packet, code)) send_to_peer(link, *answer);
}

// The address must lie inside a granted subnet as well as match a rule, so a rule whose range is
// wider than the subnets opens nothing beyond them.
bool grant_allows_port(const BehindGrant& grant, const proto::IpAddr& address, std::uint16_t port) {
  const bool inside = std::any_of(grant.subnets.begin(), grant.subnets.end(),
                                  [&](const proto::Subnet& s) { return s.contains(address); });
  if (!inside || proto::single_address_problem(address)) return false;
  return std::any_of(grant.rules.begin(), grant.rules.end(), [&](const SubnetGrantRule& rule) {
    return rule.range.contains(address) && quorvel::ip::port_in(rule.ports, port);
  });
}

// Looks at the subnets alone, not the rules or ports. refuse_with_reason uses it to tell a
// forbidden port in a granted subnet from a destination outside the grant.
bool in_grant_subnets(const Trust& trust, const proto::EndpointId& peer, const proto::IpAddr& address) {
  auto grant = trust.behind_grant(peer);
  return grant && std::any_of(grant->subnets.begin(), grant->subnets.end(),
                              [&](const proto::Subnet& s) { return s.contains(address); });
}

// Writes one record per destination and protocol for as long as the key stays in `refused`. Each
// further refusal renews the time, so a peer that keeps retrying adds no second record until it
// has paused for forward_idle_end and the sweep has removed the key.
void audit_subnet_refusal(const Forwarder& forwarder, PeerConversations& conversations, const proto::EndpointId& peer,
                          const DestinationKey& key, std::string_view reason, SteadyClockTime now) {
  auto it = conversations.refused.find(key);
  // When the map is full, a new destination gets no record, but keys already in it are still
  // renewed. The caller answers the packet either way.
  if (it == conversations.refused.end() && conversations.refused.size() >= audited_refusals) return;
  const bool fresh = it == conversations.refused.end();
  conversations.refused[key] = now;
  if (fresh)
    append_audit_record(*forwarder.audit, peer,
                        proto::audit_event::SubnetUse{key.first, key.second == FlowProtocol::udp,
                                                      proto::outcome::Refused{std::string(reason)}});
}

void refuse_with_reason(const Forwarder& forwarder, PeerConversations& conversations, const proto::EndpointId& peer,
                        const quorvel::ip::FlowSummary& summary, std::span<const std::uint8_t> packet,
                        std::string_view reason, SteadyClockTime now) {
  const auto& c = summary.conversation;
  const DestinationKey key{c.to, c.protocol};
  const bool acked_tcp = c.protocol == FlowProtocol::tcp && (summary.tcp_flags & quorvel::ip::tcp_ack);
  const Refusal code = acked_tcp ? Refusal::prohibited : Refusal::network_unreachable;
  // The grant is looked at before the exit right, so a peer that has both sees a refusal inside
  // its subnets recorded under that destination, not as exit use.
  if (in_grant_subnets(*forwarder.trust, peer, c.to.ip)) {
    audit_subnet_refusal(forwarder, conversations, peer, key, reason, now);
    refuse_packet(packet, *conversations.link, Refusal::prohibited);
    return;
  }
  if (forwarder.trust->is_exit_user(peer)) {
    // Exit refusals share one record whatever the destination. The time is set only when a record
    // is written, so steady refusals give a new record after each forward_idle_end instead of
    // postponing it.
    if (!conversations.exit_refused_at || now - *conversations.exit_refused_at >= forward_idle_end) {
      append_audit_record(*forwarder.audit, peer,
                          proto::audit_event::ExitUse{proto::outcome::Refused{std::string(reason)}});
      conversations.exit_refused_at = now;
    }
    refuse_packet(packet, *conversations.link, code);
    return;
  }
  audit_subnet_refusal(forwarder, conversations, peer, key, reason, now);
  refuse_packet(packet, *conversations.link, code);
}

// A closed queue takes no more packets even though its task may not have ended yet, so both flags
// must be clear. `closed` is guarded by the mutex; `ended` is read without it.
bool slot_runs(const ConversationSlot& slot) {
  if (slot.queue->ended.load()) return false;
  std::lock_guard lock(slot.queue->mutex);
  return !slot.queue->closed;
}

void drop_ended_slots(PeerConversations& conversations) {
  // Slots that are closed but not yet ended stay, and go on counting towards the peer's limit.
  std::erase_if(conversations.slots, [](const auto& entry) { return entry.second.queue->ended.load(); });
}

// Wakes every running conversation when the rules change, so that each
// checks its own right again.
Task<void> watch_rules_for_conversations(std::shared_ptr<Trust> trust, std::shared_ptr<ForwarderState> state) {
  // Both pointers are taken by value, so the coroutine keeps the trust and the state alive across
  // its waits.
  auto rules = trust->generation().reader();
  (void)rules.get();
  for (;;) {
    if (auto changed = co_await rules.changed(); !changed) co_return;
    (void)rules.get();
    // The queues are gathered as strong pointers under the lock and woken after it is released, so
    // remember_queue is not held up by the waking and no queue disappears in between.
    std::vector<std::shared_ptr<ConversationQueue>> running;
    {
      std::lock_guard lock(state->queues_mutex);
      std::erase_if(state->queues, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : state->queues)
        if (auto queue = weak.lock()) running.push_back(std::move(queue));
    }
    for (const auto& queue : running) queue->wake.notify_all();
  }
}

void remember_queue(ForwarderState& state, const std::shared_ptr<ConversationQueue>& queue) {
  std::lock_guard lock(state.queues_mutex);
  // Expired entries are cleared only when the size is a multiple of 64, which spares most calls
  // the scan. If all 64 are still live the next scan comes at 128; if 40 remain, it comes at 64
  // again.
  if (state.queues.size() >= 64 && state.queues.size() % 64 == 0)
    std::erase_if(state.queues, [](const auto& weak) { return weak.expired(); });
  state.queues.push_back(queue);
}

}  // namespace

// False means the packet was dropped, because the queue is closed or full. Spent buffers are
// recycled first in either case. Nothing is woken here: the caller adds the queue to its HeldWakes
// after a successful push.
bool ConversationQueue::push(quorvel::ip::LinkPacket packet) {
  std::lock_guard lock(mutex);
  for (auto& buffer : spent) recycle_buffer(std::move(buffer));
  spent.clear();
  if (closed || packets.size() >= conversation_queue_packets) return false;
  packets.push_back(std::move(packet));
  return true;
}

void HeldWakes::add(const std::shared_ptr<ConversationQueue>& queue) {
  // A burst goes to few conversations.
  if (std::find(queues_.begin(), queues_.end(), queue) == queues_.end()) queues_.push_back(queue);
}

// Packets pushed during a burst are announced only here, once per queue however many packets it
// got.
void HeldWakes::release() {
  for (const auto& queue : queues_) queue->wake.notify_all();
  queues_.clear();
}

void ConversationQueue::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  // Notified after the mutex is released, so that a woken task can take it at once and see
  // `closed`.
  wake.notify_all();
}

namespace {

// The link's connection as it is now; none while the link is down.
std::shared_ptr<LinkConnection> connection_of(ForwardLink& link) {
  // The copied pointer keeps the connection alive for the caller even if
  // attach_incoming_connection replaces it or end_incoming_connection clears it meanwhile; both
  // write it under the exclusive lock.
  std::shared_lock lock(link.mutex);
  return link.connection;
}

}  // namespace

void send_to_peer(ForwardLink& link, const quorvel::ip::Packet& packet) {
  const auto connection = connection_of(link);
  if (connection) send_on_link(*connection, packet);
}

void send_to_peer(ForwardLink& link, std::vector<quorvel::ip::Packet> packets) {
  if (packets.empty()) return;
  // Read once for the whole batch, so all its packets go to the same connection even if the link
  // is replaced halfway.
  const auto connection = connection_of(link);
  if (!connection) return;
  p2p::DatagramBurst burst;
  for (auto& packet : packets) send_on_link(*connection, std::move(packet), &burst);
  burst.release();
}

// How many packets the link has room for, rounded down: a room of 4000 gives 2 and one of 1000
// gives 0. A link that is down gives 1, not 0.
std::size_t link_send_budget(ForwardLink& link) {
  const auto connection = connection_of(link);
  if (!connection) return 1;
  return connection->conn->datagram_send_room() / 1344;
}

// A third of the open files limit, at most 512: a limit of 1024 gives 341, and 1536 or more gives
// 512, as does no known limit.
std::size_t conversation_permits_for(std::optional<std::uint64_t> open_files_limit) {
  if (!open_files_limit) return 512;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*open_files_limit / 3, 512));
}

Forwarder new_forwarder(std::shared_ptr<Trust> trust, std::shared_ptr<AuditLog> audit,
                        std::shared_ptr<TaskGroup> tasks) {
  std::optional<std::uint64_t> limit;
  rlimit files{};
  // A failed call and an unlimited setting both leave `limit` empty, which yields the full 512
  // permits.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) limit = files.rlim_cur;
  const std::size_t permits = conversation_permits_for(limit);
  Forwarder f;
  f.trust = std::move(trust);
  f.audit = std::move(audit);
  f.tasks = std::move(tasks);
  f.conversation_permits = std::make_shared<Semaphore>(permits);
  f.tcp_permits = std::make_shared<Semaphore>(machine_tcp_conversations);
  f.large_buffer_permits = std::make_shared<Semaphore>(large_buffer_conversations);
  // One peer may hold at most half of the machine's conversations, so it cannot use them all up:
  // 341 permits give a limit of 170.
  f.peer_limit = permits / 2;
  if (f.tasks) f.tasks->spawn(watch_rules_for_conversations(f.trust, f.state), "forwarded conversations' rules");
  return f;
}

bool subnet_rule_allows(const Trust& trust, const proto::EndpointId& peer, const proto::IpAddr& address,
                        std::uint16_t port) {
  auto grant = trust.behind_grant(peer);
  return grant && grant_allows_port(*grant, address, port);
}

// A grant counts here even if none of its rules would allow a flow. revoke_lost_rights and
// drop_service_only_peers rely on this to decide whose connection stays open.
bool may_use_forwarding(const Trust& trust, const proto::EndpointId& peer) {
  return trust.is_exit_user(peer) || trust.behind_grant(peer) != nullptr;
}

// Takes a packet to a running conversation, or checks rules, destination and limits in that order
// and starts a new one. The caller must hold incoming_mutex, which guards `conversations`. Wakes
// are only collected in `wakes`, for the caller to release after its burst.
void admit_forwarded_flow(const Forwarder& forwarder, PeerConversations& conversations, const proto::EndpointId& peer,
                          const quorvel::ip::PrivateAddresses& peer_addresses,
                          const quorvel::ip::FlowSummary& summary, quorvel::ip::LinkPacket packet, bool names_to_self,
                          HeldWakes& wakes) {
  if (!summary.opens) return;
  // A source that is not the peer's own address in that family is dropped without an answer.
  auto own = peer_addresses.of_family(summary.source);
  if (!own || *own != summary.source) return;
  const auto& c = summary.conversation;
  if (c.protocol == FlowProtocol::echo) {
    refuse_packet(packet.bytes(), *conversations.link, Refusal::prohibited);
    return;
  }
  // Read before the rules are looked at, so that a change made meanwhile
  // counts as a change for the next packet.
  const std::uint64_t rules_seen = forwarder.trust->generation().get();
  // The quick path: the rules are not consulted again while their generation is the one this slot
  // was last allowed under. A failed push drops the packet, as a full queue would anywhere on a
  // network path.
  if (auto running = conversations.slots.find(c); running != conversations.slots.end() &&
                                                  running->second.rules == rules_seen &&
                                                  running->second.names_to_self == names_to_self &&
                                                  slot_runs(running->second)) {
    if (running->second.queue->push(std::move(packet))) wakes.add(running->second.queue);
    return;
  }
  const SteadyClockTime now = std::chrono::steady_clock::now();
  const Trust& trust = *forwarder.trust;
  bool allowed = false;
  bool via_exit = false;
  if (names_to_self) {
    via_exit = true;
    allowed = c.to.port == 53 && trust.is_exit_user(peer);
  } else if (subnet_rule_allows(trust, peer, c.to.ip, c.to.port)) {
    allowed = true;
  } else if (trust.is_exit_user(peer) && !exit_destination_problem(c.to.ip)) {
    allowed = true;
    via_exit = true;
  }

  if (allowed) {
    // The rules changed since the slot was last checked but still allow the flow. Storing the new
    // generation lets the next packet take the quick path again.
    auto it = conversations.slots.find(c);
    if (it != conversations.slots.end() && slot_runs(it->second)) {
      it->second.rules = rules_seen;
      it->second.names_to_self = names_to_self;
      if (it->second.queue->push(std::move(packet))) wakes.add(it->second.queue);
      return;
    }
  }
  // Only these three flags are compared, so others may be set beside SYN. SYN with ACK is not an
  // opening, nor is data for a conversation whose slot has ended; with no running slot to take it,
  // such a packet is answered as port unreachable.
  const bool plain_syn = (summary.tcp_flags & (quorvel::ip::tcp_syn | quorvel::ip::tcp_rst | quorvel::ip::tcp_ack)) ==
                         quorvel::ip::tcp_syn;
  if (allowed && c.protocol == FlowProtocol::tcp && !plain_syn) {
    refuse_packet(packet.bytes(), *conversations.link, Refusal::port_unreachable);
    return;
  }
  if (!allowed) return refuse_with_reason(forwarder, conversations, peer, summary, packet.bytes(), no_rule_allows, now);
  // A DNS question to this machine goes to its own address, so the destination checks are left out
  // for it. The exit's own networks are closed to exit traffic only; a subnet rule may still lead
  // into them.
  if (!names_to_self) {
    if (via_exit && in_exit_networks(forwarder, c.to.ip))
      return refuse_with_reason(forwarder, conversations, peer, summary, packet.bytes(), in_exit_network, now);
    if (auto problem = forward_destination_problem(forwarder, c.to.ip))
      return refuse_with_reason(forwarder, conversations, peer, summary, packet.bytes(), *problem, now);
  }

  // Limits.
  if (conversations.slots.size() >= forwarder.peer_limit) drop_ended_slots(conversations);
  const DestinationKey key{c.to, c.protocol};
  // Counted again, since dropping ended slots may have made room.
  bool too_many = conversations.slots.size() >= forwarder.peer_limit;
  const bool known = conversations.destinations.contains(key);
  // A destination holds its place until the sweep removes it, not just while a conversation runs.
  // New conversations to a known one are not held back by this limit, and exit traffic has no such
  // limit.
  if (!via_exit && !known && conversations.destinations.size() >= peer_destination_limit) too_many = true;
  std::vector<Semaphore::Permit> permits;
  if (!too_many) {
    if (c.protocol == FlowProtocol::tcp) {
      auto machine = forwarder.tcp_permits->try_acquire();
      // The peer's permit is tried only once the machine's is in hand. If it fails, the machine's
      // permit goes back when this block ends.
      auto own_permit = machine ? conversations.tcp_permits->try_acquire() : std::nullopt;
      if (machine && own_permit) {
        permits.push_back(std::move(*machine));
        permits.push_back(std::move(*own_permit));
      } else {
        too_many = true;
      }
    }
    if (!too_many) {
      if (auto any = forwarder.conversation_permits->try_acquire()) {
        permits.push_back(std::move(*any));
      } else {
        too_many = true;
      }
    }
  }
  if (too_many) {
    // TCP permits may already be held when the general one ran out; they are given back before the
    // refusal is sent.
    permits.clear();
    log().debug("too many conversations through this machine at once peer={}", crypto::format_endpoint_id(peer));
    refuse_packet(packet.bytes(), *conversations.link, Refusal::host_unreachable);
    return;
  }

  Usage* usage = nullptr;
  if (via_exit) {
    if (!conversations.exit) {
      append_audit_record(*forwarder.audit, peer, proto::audit_event::ExitUse{proto::outcome::Ok{}});
      conversations.exit.emplace();
    }
    usage = &*conversations.exit;
  } else {
    // `known` was read before the entry is created below, so a destination gets one opening record
    // until the sweep has ended it.
    if (!known)
      append_audit_record(*forwarder.audit, peer,
                          proto::audit_event::SubnetUse{c.to, c.protocol == FlowProtocol::udp, proto::outcome::Ok{}});
    usage = &conversations.destinations[key];
  }
  usage->last_active = now;
  usage->counters->conversations.fetch_add(1);

  auto queue = std::make_shared<ConversationQueue>();
  remember_queue(*forwarder.state, queue);
  // The first packet travels with the task itself and does not pass through the queue. The permits
  // move in too, so they stay taken as long as the task holds them.
  ForwardTask task{forwarder, peer, c, std::move(packet), queue, conversations.link,
                   usage->counters, std::move(permits), names_to_self, via_exit};
  // Stored before the task starts, so the next packet of the flow finds the queue. This also
  // replaces an ended slot of the same conversation.
  conversations.slots[c] = ConversationSlot{queue, via_exit, rules_seen, names_to_self};
  // If the task cannot be started, marking the queue ended makes slot_runs false, so the next
  // packet may try afresh and the slot can be cleared away.
  if (!forwarder.tasks->spawn(run_forward_task(std::move(task)), "forwarded conversation")) queue->ended = true;
}

void sweep_peer_conversations(const Forwarder& forwarder, PeerConversations& conversations,
                              const proto::EndpointId& peer, SteadyClockTime now) {
  // Must come first, or ended conversations would keep their destinations and the exit looking
  // active.
  drop_ended_slots(conversations);
  std::set<DestinationKey> live;
  bool exit_live = false;
  for (const auto& [c, slot] : conversations.slots) {
    if (slot.via_exit) {
      exit_live = true;
    } else {
      live.insert({c.to, c.protocol});
    }
  }
  if (conversations.exit) {
    if (exit_live) {
      // Idle time is thus counted from the last sweep that saw a running conversation, not from
      // its last packet.
      conversations.exit->last_active = now;
    } else if (now - conversations.exit->last_active >= forward_idle_end) {
      // Tasks may still share these counters; exchange reads and zeroes each in one step, so no
      // count is lost between the two.
      auto& counters = *conversations.exit->counters;
      append_audit_record(*forwarder.audit, peer,
                          proto::audit_event::ExitEnd{counters.conversations.exchange(0), counters.received.exchange(0),
                                                      counters.sent.exchange(0)});
      conversations.exit.reset();
    }
  }
  if (conversations.exit_refused_at && now - *conversations.exit_refused_at >= forward_idle_end)
    conversations.exit_refused_at.reset();
  for (auto it = conversations.destinations.begin(); it != conversations.destinations.end();) {
    // Renewed before the idle test, so a destination in use shows an idle time of zero and stays.
    if (live.contains(it->first)) it->second.last_active = now;
    if (now - it->second.last_active >= forward_idle_end) {
      auto& counters = *it->second.counters;
      const auto n = counters.conversations.exchange(0), received = counters.received.exchange(0),
                 sent = counters.sent.exchange(0);
      if (n || received || sent)
        append_audit_record(*forwarder.audit, peer,
                            proto::audit_event::SubnetEnd{it->first.first, it->first.second == FlowProtocol::udp, n,
                                                          received, sent});
      it = conversations.destinations.erase(it);
    } else {
      ++it;
    }
  }
  // Once its entry is gone, a destination refused again gets a new audit record.
  std::erase_if(conversations.refused, [&](const auto& entry) { return now - entry.second >= forward_idle_end; });
}

void end_peer_conversations(const Forwarder& forwarder, PeerConversations& conversations,
                            const proto::EndpointId& peer) {
  // Each task holds its own pointer to its queue, so clearing the slots does not destroy a queue
  // still in use.
  for (auto& [c, slot] : conversations.slots) slot.queue->close();
  conversations.slots.clear();
  // With no slots left nothing counts as live, and a time moved ahead by forward_idle_end makes
  // every entry look idle for at least that long. The sweep therefore writes all closing records
  // now and forgets past refusals too.
  sweep_peer_conversations(forwarder, conversations, peer, std::chrono::steady_clock::now() + forward_idle_end);
}

}  // namespace quorvel::daemon
