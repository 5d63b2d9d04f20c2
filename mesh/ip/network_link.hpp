#pragma once
// The daemon's long-lived link to quorvel-net's pipe (ip/net_pipe.hpp), as
// the caller role Machine. One task keeps a connection: it introduces
// itself, agrees on a version (ip/net_pipe_client.hpp) and runs one pump per
// connection, which
//
//   reader     frames from quorvel-net: tunnel packets to the packet taker,
//              AdapterState, RouteList and ExitState published on the
//              Adapter, Ping answered by Pong; the taker's answers are
//              written by the reader itself once it has used up what it read
//              from the pipe, and what the taker held goes on before it waits
//   announcer  the inputs as messages: UseAuthorities when the list changed
//              (version 2 and later), then UseAddresses and UseNames, and
//              UseNetworks and UseExit once the caller has decided them, at
//              the start of every connection and after every change
//   writer     the outgoing queue (1024 items) to the pipe, batching frames
//              into writes of up to 48 KiB; a burst's holder may write a
//              batch in its place while nobody else writes (write_now)
//
// and ends with the first of them. Then the link publishes why ("quorvel-net
// stopped" when nothing failed), waits 5 seconds and
// connects again; it ends only when the settings input's writer is gone.
//
// IPv4 packets cross between the network's /20 block and the block the
// tunnel uses on this computer (AdapterState's `here`): packets from the
// tunnel move from here to the network's block, packets for the tunnel back.
// Packets for the tunnel are never waited for: while the link is down, not
// ready (no AdapterState since the settings were sent) or its queue is full,
// they are dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "ip/link_datagram.hpp"
#include "ip/net_pipe.hpp"
#include "ip/packet.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorvel::mesh::ip {

using quorvel::ip::AdapterSettings;
using quorvel::ip::Packet;

// A taker that takes in pieces (LinkInputs::taken_in_pieces) hears that the
// burst goes on after at most this many packets from the tunnel, and then
// gets its turn at them.
inline constexpr std::size_t held_packets_limit = 16;
inline constexpr std::size_t outgoing_queue_capacity = 1024;
inline constexpr std::size_t write_batch_bytes = 49152;
inline constexpr auto link_retry_delay = std::chrono::seconds(5);

inline constexpr std::string_view link_stopped_text = "quorvel-net stopped";

// What quorvel-net last reported of the adapter, or why the link is down.
struct LinkFailure {
  std::string text;
  bool operator==(const LinkFailure&) const = default;
};
using AdapterStatus = std::variant<quorvel::ip::net_message::AdapterState, LinkFailure>;
// quorvel-net is out of reach: a try to reach it failed, or its pipe ended,
// and the link is not up again. Before its first try (the link waits for
// its settings) nothing is known of it yet.
inline bool out_of_reach(const AdapterStatus& status) {
  const auto* failure = std::get_if<LinkFailure>(&status);
  return failure && !failure->text.empty();
}

// One item for the pipe: a message, or a packet whose bytes start `at`
// bytes into its buffer (one left where its link's datagram put it).
struct OutgoingItem {
  OutgoingItem(quorvel::ip::CallerItem i, std::size_t from = 0) : item(std::move(i)), at(from) {}
  quorvel::ip::CallerItem item;
  std::size_t at = 0;
};

// The two IPv4 block starts a ready link moves packets between.
struct BlockMapping {
  proto::Ipv4Addr network;
  proto::Ipv4Addr here;
};

// Who writes to one connection's pipe (network_link.cpp).
struct PipeWriting;

// Packets for the tunnel that came before its mapping, kept for it.
inline constexpr std::size_t early_packets_limit = 256;

struct TunnelLink {
  Channel<OutgoingItem> queue;
  // None until quorvel-net reported the adapter for the settings sent.
  std::optional<BlockMapping> mapping;
  // For a burst that is written on its holder's turn (TunnelBurst::
  // write_now).
  std::shared_ptr<PipeWriting> writing;
  // quorvel-net routes the network into the tunnel before it reports the
  // adapter (names and firewall come between): the first answers, a
  // connection's first SYN-ACK among them, come back before the mapping is
  // known, and wait here, in the network's block, until it is (at most
  // early_packets_limit; dropped with the mapping's settings).
  struct Early {
    Packet packet;
    std::size_t at = 0;  // where the packet begins in it
  };
  std::vector<Early> early;
};

struct AdapterShared {
  std::mutex mutex;
  std::optional<TunnelLink> link;
  // Raised, under the mutex, after every change of the link or its mapping:
  // the pipe's reader looks at the mapping again only when this moved.
  std::atomic<std::uint64_t> changes{0};
  void changed() { changes.fetch_add(1, std::memory_order_acq_rel); }
};

struct Adapter {
  std::shared_ptr<AdapterShared> shared = std::make_shared<AdapterShared>();
  Watch<AdapterStatus> state{AdapterStatus(LinkFailure{})};
  Watch<std::vector<quorvel::ip::Route>> routes;
  Watch<std::optional<quorvel::ip::net_message::ExitState>> exit;

  // A link is ready while a connection is up and its mapping is known.
  bool ready() const;
};

// Takes each packet from the tunnel, moved into the network's block, at once
// on the reader's turn; its answers for the tunnel (in the network's block
// too) are appended to `answers`. It must never wait.
using PacketTaker = std::function<void(Packet packet, std::vector<Packet>& answers)>;

// The subnets and the exit that the network service routes into the tunnel.
struct ClientRoutes {
  std::vector<proto::Subnet> subnets;
  std::optional<quorvel::ip::ExitChoice> exit;
  bool operator==(const ClientRoutes&) const = default;
};

struct LinkInputs {
  // Absent: no adapter is wanted, and no connection is made.
  Watch<std::optional<AdapterSettings>>::Reader settings;
  // The network's HTTPS authorities (DER) that this computer should trust.
  Watch<std::vector<std::vector<std::uint8_t>>>::Reader authorities;
  // What this computer asks the private network's name server (the
  // network service only); sent after the addresses and on every change.
  std::optional<Watch<quorvel::ip::caller_message::UseNames>::Reader> names = std::nullopt;
  // The network service's routes; none sent while the value is absent, so
  // that a kill switch kept from an earlier run stays until it decides.
  std::optional<Watch<std::optional<ClientRoutes>>::Reader> routes = std::nullopt;
  // Required. The packet path never waits, so it takes every packet here,
  // on the thread that read it, instead of each being handed over to a task
  // of its own.
  PacketTaker take_packet = nullptr;
  // Called once the taker took packets and what the pipe's last read
  // brought is used up, before the reader waits: what the taker held for
  // the burst goes on together.
  std::function<void()> taken_burst = nullptr;
  // For a taker that shares the reader's thread with the work its packets
  // start (the network service's engine, whose links' readers bring the
  // answers): the burst also goes on after every held_packets_limit packets
  // it took, and the reader lets the thread's other work run before it
  // takes more.
  bool taken_in_pieces = false;
  // Where the link's tasks run (a lane of the run time): the pipe's reads
  // and writes and the taker's work then go on beside the connections that
  // carry the packets. None: the group's own io_context.
  boost::asio::io_context* lane = nullptr;
};

// Starts the link task in `tasks` and returns the Adapter at once: the
// given one, which a packet taker may already hold, or a new one.
Adapter start_network_link(TaskGroup& tasks, std::string pipe_path, quorvel::ip::CallerRole role, LinkInputs inputs,
                           Adapter adapter = Adapter());

// Hands one packet for this machine's private addresses to the tunnel;
// never waits. False when it was dropped.
bool deliver_to_tunnel(const Adapter& adapter, Packet packet);
// Packets for the tunnel from a caller that hands over a burst (the packets
// of one read of a link): held here, and handed to the pipe's writer
// together at release, with one look at the link and its queue and one wake
// of the writer, so that the burst goes to the pipe in one write and
// quorvel-net writes it to the tunnel as one. As with deliver_to_tunnel, the
// link as it is at release takes them, and those past the room of its
// queue are dropped. For one thread at a time.
class TunnelBurst {
 public:
  void hold(Packet packet);
  // For a packet that stays where its link's datagram left it: its bytes
  // are copied once, into the pipe's write, and never moved.
  void hold(quorvel::ip::LinkPacket packet);
  // Hands what is held to `adapter`'s pipe writer and wakes it; the number
  // dropped (all while the link is not ready).
  std::size_t release(const Adapter& adapter);
  // As release, but while nobody else writes to the pipe the caller writes
  // the burst itself, behind what waits in the queue, instead of waking the
  // writer, whose turn may come only after all the thread has queued
  // before it (for a reader of a link's answers, on the thread of the
  // pipe's reader). The caller waits for the pipe then, as the writer
  // would: only while the pipe is full.
  Task<std::size_t> write_now(const Adapter& adapter);
  bool empty() const { return held_.empty(); }

 private:
  struct Held {
    Packet packet;
    std::size_t at = 0;
  };
  struct ReadyLink;
  // The link while it is ready, with the pipe held for `to_write` when it
  // is free.
  static std::optional<ReadyLink> ready_link(const Adapter& adapter, bool to_write);
  // Puts what is held into the link's queue (none: the link is not ready),
  // waking its writer or not; the number dropped.
  std::size_t hand_over(ReadyLink* link, bool wake);
  // For a link that is not ready: what is held waits for the mapping of a
  // link that is up; the number dropped.
  std::size_t keep_early(const Adapter& adapter);
  std::vector<Held> held_;
  std::vector<OutgoingItem> items_;  // kept for its room
};

// A reader that hands the tunnel what arrived on a link takes at most this
// many datagrams a turn: fewer than the writer sends to the pipe in one
// write (write_batch_bytes), so that the writer keeps up whenever the
// thread does.
inline constexpr std::size_t link_read_batch = 32;
// Called by such a reader after it released a whole batch: while the queue
// to the pipe holds a batch or more, it goes behind the pipe's writer that
// the release woke, so that the writer takes them before the reader hands
// on more. Without the turn, a reader with a long burst waiting handed on
// more than the queue holds before the writer ran, and the rest was
// dropped. A batch that went elsewhere (to the forwarder) costs no turn.
Task<void> let_tunnel_writer_run(const Adapter& adapter);

}  // namespace quorvel::mesh::ip
