#pragma once
// Which way a benchmark's streams went: the selected path of an endpoint's
// open connections to a peer, read on the endpoint's strand (where its set
// of connections lives). A benchmark that means the direct path reports it
// and fails when its connections went through the relay, since a relayed
// run measures the relay instead.

#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/core.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/on_strand.hpp"

namespace quorvel::p2p::bench {

struct PathUsed {
  bool direct = false;
  bool relayed = false;
  // "direct 127.0.0.1:4000 -> 192.0.2.2:5000", "relayed via <url>", or
  // several of them joined by ", " when the connections took different ways;
  // " in machine packets" after a direct one made in the large packets of
  // a connection within this machine.
  std::string text;
};

inline std::string path_text(const PathInfo& path, const SocketAddr& local, bool within_machine) {
  if (path.kind == PathKind::relay) return "relayed via " + path.remote;
  return "direct " + local.text() + " -> " + path.remote + (within_machine ? " in machine packets" : "");
}

// The paths of `endpoint`'s connections to `peer` that are open now.
inline Task<PathUsed> path_used(Endpoint& endpoint, const EndpointId& peer) {
  auto core = endpoint.core();
  using Found = std::vector<std::shared_ptr<ConnCore>>;
  auto find = [core, peer]() -> Task<Result<Found>> {
    Found out;
    for (const auto& c : core->conns) {
      std::lock_guard lock(c->mu);
      if (c->remote_id == peer && !c->close_reason) out.push_back(c);
    }
    co_return out;
  };
  auto found = co_await on_strand<Found>(core->strand, std::move(find));
  PathUsed used;
  if (!found) co_return used;
  const SocketAddr local = endpoint.local_addr();
  for (const auto& c : *found) {
    const bool within_machine = [&] {
      std::lock_guard lock(c->mu);
      return c->within_machine;
    }();
    for (const PathInfo& path : c->path_info()) {
      if (!path.selected) continue;
      (path.kind == PathKind::relay ? used.relayed : used.direct) = true;
      const std::string text = path_text(path, local, within_machine);
      if (used.text.find(text) != std::string::npos) continue;
      used.text += (used.text.empty() ? "" : ", ") + text;
    }
  }
  if (used.text.empty())
    used.text = found->empty() ? "no open connection" : "no path chosen: every packet goes to each known address";
  co_return used;
}

// The direct path that a benchmark's connections to `peer` took; throws
// when one of them went through the relay, or none is open.
inline Task<std::string> direct_path_used(Endpoint& endpoint, const EndpointId& peer) {
  const PathUsed used = co_await path_used(endpoint, peer);
  if (used.relayed || !used.direct)
    throw std::runtime_error("a direct run did not go directly: " + used.text);
  co_return used.text;
}

}  // namespace quorvel::p2p::bench

