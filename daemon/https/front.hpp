#pragma once
// The HTTPS front of `quorveld run`. Every few seconds the runner works out
// what the machine serves (served_fronts.hpp), keeps one listener on port
// 443 of each of the machine's private addresses while anything is served,
// writes serving.json and tells the control plane. Each accepted connection
// (at most 512 at once) completes TLS with the machine certificate, picks
// its front by the name the client asked for, and passes every request on
// over plain HTTP/1.1 to the front's local service, on a connection of its
// own, with the forwarded headers; upgrades (WebSocket) are joined end to end.
// Connections run on the front's own threads (FrontWorkers).

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/semaphore.hpp"
#include "base/stream.hpp"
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

// The front's own threads, each running an io_context of its own: a
// connection lives on one of them, so its reads, writes and timers complete
// on the thread that waits for them, with no hand-over to another thread
// (on the daemon's shared io_context nearly every operation of a connection
// woke another thread). Made when the front first listens; the destructor
// stops them, joins them and ends the connections still open. Never let go
// of the last reference on one of its own threads.
class FrontWorkers {
 public:
  explicit FrontWorkers(std::size_t threads);
  ~FrontWorkers();
  FrontWorkers(const FrontWorkers&) = delete;
  FrontWorkers& operator=(const FrontWorkers&) = delete;
  // The next worker's executor, in turn.
  boost::asio::any_io_executor next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t front_threads = 2;

// Accepts until the acceptor is closed; each connection runs on one of
// `workers`.
Task<void> accept_front_connections(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<FrontState> state, std::shared_ptr<FrontWorkers> workers);

struct FrontInputs {
  std::filesystem::path state_dir;
  std::shared_ptr<mesh::rules::Keeper> keeper;
  // This machine's private addresses while the private network is up.
  Watch<std::vector<proto::IpAddr>> own;
  // To the control plane, as this machine.
  mesh::RulesClient client;
};

// Returns only when the front cannot start.
Task<void> run_https_front(FrontInputs inputs);

}  // namespace quorvel::daemon::https
