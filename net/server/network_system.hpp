#pragma once
// What the network server has made of the machine, and what its callers
// want of it. Every request of a caller changes what that caller wants;
// then one pass brings the machine to what all callers want together, step
// by step, each step written to the journal before it is made:
//
//   1. the tunnel device, while any caller has addresses
//   2. the callers' addresses on it
//   3. the routes of the network's ranges (metric 4000), with the network
//      service's address as their source where it has one
//   4. the guard table over those ranges
//   5. the name settings of the network service (resolv.conf)
//   6. its subnets, each checked against the machine's own routes and name
//      servers, and the strict-subnets table
//   7. the kill switch and the exit's routes and rules
//
// A step that fails is reported to the callers (a problem of AdapterState, a
// route's SettingsFailed, ExitState's problem); the later steps still run.
// Only the network service (role Client) may change routes and names; the
// daemon (role Machine) has its addresses. The exit choice is not a
// caller's: it stays when the network service leaves (its routes go with
// the tunnel, the kill switch stays) until a Client withdraws it.
//
// One lock over all of it: the methods block while system programs run, so
// the server calls them on the blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ip/net_pipe.hpp"
#include "net/journal.hpp"
#include "net/networks.hpp"
#include "net/server/outbox.hpp"
#include "net/system/resolver.hpp"
#include "net/system/tunnel_device.hpp"

namespace quorvel::net {

// Where a caller's packets for the tunnel go: the device and the addresses
// the caller may deliver to. The caller's reader uses it for every packet,
// without the server's lock.
class CallerLink {
 public:
  // Writes the packets to the tunnel, in one go, those for one of the
  // caller's own addresses; drops the others.
  void deliver(std::span<const std::span<const std::uint8_t>> packets);
  void set(std::shared_ptr<TunnelDevice> tunnel, std::vector<proto::IpAddr> own);

 private:
  std::mutex mutex_;
  std::shared_ptr<TunnelDevice> tunnel_;
  std::vector<proto::IpAddr> own_;
};

struct NetworkSystemOptions {
  std::string tunnel = std::string(proto::private_network_tunnel);
  std::string resolv_conf = "/etc/resolv.conf";
};

class NetworkSystem {
 public:
  explicit NetworkSystem(Journal journal, NetworkSystemOptions options = {});
  ~NetworkSystem();
  NetworkSystem(const NetworkSystem&) = delete;
  NetworkSystem& operator=(const NetworkSystem&) = delete;

  // A caller that has introduced itself. A Client hears the exit's state at once.
  std::shared_ptr<CallerLink> add_caller(std::uint64_t key, ip::CallerRole role, std::shared_ptr<Outbox> outbox);
  // Each gives the refusal's text, or none when the request was taken (its
  // outcome then reaches the caller's outbox).
  std::optional<std::string> handle(std::uint64_t key, const ip::CallerMessage& message);
  // Everything that was the caller's goes.
  void remove_caller(std::uint64_t key);
  // The end of the server: every change undone but the kill switch, which
  // stays in the journal for the next start.
  void stop();

 private:
  struct Caller;
  struct Applied;

  std::optional<std::string> check_addresses(const Caller& caller, const ip::AdapterSettings& settings) const;
  Caller* find(std::uint64_t key);
  Caller* client();
  // The caller whose request started the pass hears what it asked about
  // even when nothing changed.
  struct Asked {
    std::optional<std::uint64_t> key;
    bool adapter = false, routes = false, exit = false;
  };
  void reconcile(Asked asked);
  void report(Caller& caller, bool adapter, bool routes, bool exit);

  void step_tunnel();
  void step_addresses();
  void step_range_routes();
  void step_guard();
  void step_names();
  void step_subnets();
  void step_exit();
  void close_tunnel();

  std::mutex mutex_;
  Journal journal_;
  NetworkSystemOptions options_;
  std::map<std::uint64_t, Caller> callers_;
  std::optional<ip::ExitChoice> exit_;
  // Until a network service chooses, a kill switch kept from the last run
  // stays as it is, and no exit is routed.
  bool exit_decided_ = false;
  std::unique_ptr<Applied> applied_;
};

}  // namespace quorvel::net
