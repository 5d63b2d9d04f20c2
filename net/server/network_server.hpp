#pragma once
// The network server of `quorvel-net run` on /run/quorvel-net/pipe
// (conversation in ip/net_pipe.hpp). At start it undoes what an earlier run
// left (keeping a kill switch), takes out the authorities it had added, and
// binds the pipe for root and the --allow users; the first of those is the
// network service's account, the only one besides root that may take the
// Client role.
//
// Each caller has 10 seconds to introduce itself; one that says something
// else ("the caller does not say who it is"), asks for a version the server
// does not speak (it hears PipeVersion 3 first: "the caller has another
// version") or claims the Client role without being the network service
// ("only the network service may connect as the client") is closed. While a
// caller is connected its addresses, names, routes and authorities are in
// force; when it leaves they go. The server pings each caller every 20
// seconds and closes one that has said nothing for 60. It serves at most 64
// callers at once of root and the network service's account, and 64 of the
// other users; when a kind's places are full, a caller that has said
// nothing for a second is dropped to make room, and without one the
// newcomer hears PipeRefusal "quorvel-net has too many callers; try again
// later" and is closed.

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "crypto/authority_check.hpp"
#include "net/server/network_system.hpp"

namespace quorvel::net {

struct ServerConfig {
  std::filesystem::path pipe;
  std::vector<std::string> allow;
  std::filesystem::path state_dir;
  // The server ends when this becomes true.
  Watch<bool> stop{false};
  NetworkSystemOptions system;
  std::vector<crypto::AnchorStore> stores = crypto::system_anchor_stores();
};

// Serves until the stop value is set; an error when it cannot go on (the
// pipe cannot be bound: "opening <path>").
Task<Result<void>> run_server(ServerConfig config);

}  // namespace quorvel::net
