#pragma once
// The packet engine of quorvel-network: it carries this computer's private
// network traffic between the tunnel (through quorvel-net's pipe, as the
// caller Client) and the network's machines, one quorvel/ip/1 connection a
// machine (ip/link_datagram.hpp frames the packets as datagrams).
//
//   tunnel -> engine   a packet for a machine's private address: admitted by
//                      the link's flow table against the machine's port
//                      ranges, then sent on its link (connected on demand);
//                      refused with a TCP reset or an ICMP error otherwise
//   tunnel -> subnet   a packet for an address in a subnet route of the
//                      rules: to the route's machine (a connected one
//                      first), which forwards it into its network; a
//                      machine that answered "network unreachable" for the
//                      address is passed over for 60 s while another
//                      offers the route (that answer never reaches the
//                      program: its next try goes to the other machine)
//   tunnel -> exit     any other address on the internet, while an exit is
//                      chosen: to the exit machine; refused while none can
//                      be used (host unreachable)
//   link -> tunnel     only answers to flows this computer opened: a
//                      computer opens conversations, it never accepts them
//   tunnel -> names    UDP to port 53 of the name server's addresses: the
//                      name server (network/names.hpp) answers at once or in
//                      a task of its own, at most 256 waiting at a time
//
// One task, the engine loop, owns the peer map and every link's state; the
// link tasks (connecting, reading a connection, retry timers) carry only a
// machine's id and tell the loop through link events. A link's shared part
// (flow table and addresses) has its own lock, taken by the loop for packets
// out and by the link's reader for packets in.
//
// The packet work (the pipe link, the loop, the link tasks) runs on one
// thread, a lane of its own beside the endpoint's connections. The pipe's
// reader routes each of the tunnel's packets on its own turn, with the
// loop's state: the connection of every link a burst went to hears of its
// datagrams every 16 packets and at its end, so that the first ones are
// encrypted while the reader routes the rest, and the lane's other work
// (the links' readers with the answers) runs between those pieces.
//
// A link lives through these states:
//
//   Idle -> Connecting (up to 64 packets wait; 15 s to answer)
//        -> Connected  -> (closed) Idle, or Down for 3 s when the peer
//                         refused (403: prohibited, next try in 60 s)
//        -> Down 3 s, host unreachable, back-off 30 s doubling to 300 s
//
// and goes when a new map no longer gives the machine a port range: its
// connection is closed with 403 "no rule", at once.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "mesh/ip/network_link.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/names/map_follower.hpp"
#include "mesh/rules/keeper.hpp"
#include "network/names.hpp"
#include "network/relay_addresses.hpp"
#include "network/routes.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::network {

using mesh::names::PublishedMap;

inline constexpr std::string_view ip_protocol = "quorvel/ip/1";
inline constexpr auto link_connect_limit = std::chrono::seconds(15);
inline constexpr auto link_idle_timeout = std::chrono::seconds(15);
inline constexpr auto link_keep_alive = std::chrono::seconds(5);
inline constexpr auto link_down_time = std::chrono::seconds(3);
// What the log says of a machine that did not answer a connection attempt,
// or fell silent on its link.
inline constexpr std::string_view no_answer_text = "it does not answer";
// A link whose machine left a packet unanswered this long counts as not
// answering, before the connection's own limit ends it; the exit's state
// is looked at again this often for that.
inline constexpr auto link_answer_wait = std::chrono::seconds(2);
inline constexpr auto answer_check_period = std::chrono::milliseconds(500);
inline constexpr auto refused_retry_time = std::chrono::seconds(60);
inline constexpr std::size_t max_waiting_packets = 64;
inline constexpr std::uint64_t no_rule_code = 403;
inline constexpr std::string_view no_rule_reason = "no rule";
inline constexpr auto peer_link_idle_time = std::chrono::seconds(300);

struct EngineArgs {
  std::shared_ptr<p2p::Endpoint> endpoint;
  // The control plane and the network, for the map.
  mesh::names::Link link;
  std::filesystem::path state_dir;
  std::filesystem::path net_pipe;
  Duration idle_time = peer_link_idle_time;
  // The TLS settings and tables of the upstream name servers; the system's
  // certificate store when none are given.
  std::shared_ptr<Upstreams> upstreams;
  // The network's signed rules, whose DNS settings win over the control
  // plane's; none without signed rules.
  std::shared_ptr<mesh::rules::Keeper> keeper;
  // Whether the network's DNS settings are used on this computer.
  Watch<bool> names_switch{true};
  // The person's choices of subnets and exit.
  Watch<SubnetChoice> subnets{SubnetChoice::not_chosen};
  Watch<ExitSetting> exit{ExitSetting{}};
  // Where the packet work runs (a lane of the run time): the pipe link,
  // the loop and the links' readers. None: `run_engine`'s io_context, which
  // must then be run by one thread.
  boost::asio::io_context* lane = nullptr;
};

// A running engine; dropping it stops every task of the engine.
struct EngineHandle {
  Watch<PublishedMap> map;
  // The relays' addresses, which subnet routes and exit routing keep out of
  // the tunnel.
  Watch<RelayAddresses> relays;
  mesh::ip::Adapter adapter;
  std::shared_ptr<NameServerState> names;
  Watch<proto::dns::DnsState> dns{proto::dns::DnsState{}};
  Watch<SystemNameSettings> system_names{SystemNameSettings{}};
  // What quorvel-net routes into the tunnel; none until the engine decided.
  Watch<std::optional<mesh::ip::ClientRoutes>> routes{std::nullopt};
  Watch<ExitRouting> exit_routing{ExitRouting{}};
  // The reports of the subnets and the exit, for the service's status.
  Watch<RunningSubnets> subnets{RunningSubnets{}};
  Watch<RunningExit> exit{RunningExit{}};
  std::unique_ptr<TaskGroup> tasks;
};

std::unique_ptr<EngineHandle> run_engine(boost::asio::io_context& io, EngineArgs args);

// The back-off after the n-th failed connection in a row (n from 0): 30 s
// doubling, at most 300 s.
Duration connect_backoff(std::uint32_t failures);
// The sweep period of idle links: a tenth of the idle time, at least 50 ms.
Duration sweep_period(Duration idle_time);

}  // namespace quorvel::network
