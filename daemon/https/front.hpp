#pragma once
// The HTTPS front of `quorveld run`. Every few seconds the runner works out
// what the machine serves (served_fronts.hpp), keeps one listener on port
// 443 of each of the machine's private addresses while anything is served,
// writes serving.json and tells the control plane. Each accepted connection
// (at most 512 at once) completes TLS with the machine certificate, picks
// its front by the name the client asked for, and passes every request on
// over plain HTTP/1.1 to the front's local service, on a connection of its
// own, with the forwarded headers; upgrades (WebSocket) are joined end to end.
// Interim answers of the service (such as "100 Continue" to a request that
// expects it) reach the client while its body is still being passed on.
// Connections are tasks of the daemon's run time, each on a strand of its own
// on one of the run time's lanes in turn, its whole life on that lane.

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/semaphore.hpp"
#include "base/stream.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "daemon/https/served_fronts.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/ip_addr.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quorvel::daemon::https {

inline constexpr std::size_t front_connections = 512;
inline constexpr std::uint16_t front_port = 443;

struct FrontState {
  std::shared_ptr<boost::asio::ssl::context> tls;
  Semaphore permits{front_connections};
  mutable std::shared_mutex mutex;
  std::vector<ServedFront> served;
};

// "127.0.0.1:3100", "10.0.0.2:80", "[fd00::1]:80", "nas.lan:80".
std::string front_target_text(const mesh::rules::FrontTarget& target);

// Accepts until the acceptor is closed or `connections` closes; each
// connection is a task of `connections`, on the next lane of the run time.
Task<void> accept_front_connections(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<FrontState> state, std::shared_ptr<TaskGroup> connections);

struct FrontInputs {
  std::filesystem::path state_dir;
  std::shared_ptr<mesh::rules::Keeper> keeper;
  // This machine's private addresses while the private network is up.
  Watch<std::vector<proto::IpAddr>> own;
  // To the control plane, as this machine.
  mesh::RulesClient client;
  // The daemon's tasks, which the accepted connections join.
  std::shared_ptr<TaskGroup> tasks;
};

// Returns only when the front cannot start.
Task<void> run_https_front(FrontInputs inputs);

}  // namespace quorvel::daemon::https
