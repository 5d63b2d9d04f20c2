#pragma once
// The one test world of the end-to-end tests: a network with a control
// plane, a relay and devices, all real and all in this process, plus the
// programs of the build started beside it.
//
//   relay          the relay server core on 127.0.0.1 that lets in only the
//                  holders of its access key; the control plane keeps its
//                  home relay there, and so does every device of the world
//   control plane  a control server on control.db in a temporary folder;
//                  its endpoint on 127.0.0.1 offers every protocol that
//                  `quorvel-control run` serves (or the ones a test names),
//                  with the services `run` registers behind the router and
//                  the relay as the server's relay list
//   networks       "office" unless a test asks for none, more on request
//   devices        endpoints with keys of their own that join with tickets
//                  over quorvel/control/4 the way devices do: ticket_join,
//                  then join_network, which writes control.toml into the
//                  device's own state folder
//   signed rules   off until an admin's device signs the first version
//   programs       quorveld, quorvel-network and the others from the
//                  build's bin/, each with a state folder of its own, and
//                  stopped with SIGTERM
//
// Tickets name the control plane by its direct address, its relay or both,
// so that a device or a program reaches it the way the test wants.
// A test ends with co_await world.stop(): devices first, then the control
// plane, then the relay. A body that fails before it gets there leaves the
// same stop to its run, which does it after the body.

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "base/tests/program.hpp"
#include "base/timeout.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/server/control_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "control/world/log_secrets.hpp"
#include "control/updates/update_server.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/next_version.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/half.hpp"
#include "proto/join_ticket.hpp"
#include "proto/network_overview.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::p2p::relay {
class RelayServer;
}

namespace quorvel::testing {

// The endpoint tests' harness: must(Result) and the CO_ASSERT macros
// (p2p/tests/harness.hpp).
using p2p::testing::must;

// Runs a test body as a coroutine on an io_context with two threads, as the
// endpoint tests' run() does, but ends the run when the body ends: what the
// world's services leave sleeping after world.stop() (a website console's
// watcher wakes only every 20 seconds) goes with the run time, as it goes
// with a program that exits. A body that throws fails its test.
inline void run(std::function<Task<void>(boost::asio::any_io_executor)> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  p2p::testing::spawn_body(io, body, [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Only a guard against a hung test; nothing waits this long when it works.
inline constexpr auto hang_guard = std::chrono::seconds(60);

class World;

// A handler that stands in for the control plane's own on one protocol (a
// control plane that loses answers, or that makes keys of its own).
using HandlerMaker = std::function<std::shared_ptr<p2p::ProtocolHandler>(World&)>;

// How a ticket says the control plane is reached.
enum class Route { both, direct, relay };

struct WorldOptions {
  // The network the world starts with; none when empty.
  std::string network = "office";
  store::InitialPolicy policy = store::InitialPolicy::AllowAll;
  // Without it there is no relay: everything goes direct.
  bool relay = true;
  // The protocols the control plane's endpoint offers: all that `run`
  // serves when empty.
  std::vector<std::string> protocols;
  // Registered before the control plane's own services, so each stands in
  // for the service of its protocol.
  std::vector<std::pair<std::string, HandlerMaker>> handlers;
  Clock* clock = nullptr;                     // the control server's; the real clock when none
  std::optional<crypto::EndpointId> release_key;  // the update service's; the build's when none
  updates::UpdateTimeLimits update_limits;
  std::optional<p2p::EndpointOptions> control_endpoint;  // 127.0.0.1, any port, when none
  std::optional<p2p::EndpointOptions> device_endpoint;   // the same
  // The IPv4 address the relay listens on; 127.0.0.1 when empty. A relay
  // on another address is open to all (off loopback an access key would
  // need https) and answers address discovery on port 7842 there.
  std::string relay_address;
};

// What a device joins as.
struct JoinAs {
  proto::DeviceKind kind = proto::DeviceKind::Agent;
  proto::Role role = proto::Role::Member;
  std::string host;
  // The person whose device it is; the key then enrols it as theirs.
  std::optional<std::string> person;
  std::string network;  // the world's first network when empty
  Route route = Route::both;
  std::string version = "0.5.0";
};

struct WorldDevice {
  std::shared_ptr<p2p::Endpoint> endpoint;
  // How it reaches the control plane, named as the network names it.
  mesh::RulesClient client;
  // The ticket it joined with (a ticket without a key before it joined).
  proto::JoinTicket ticket;
  // Its own state folder: control.toml and its signed rules once it joined.
  std::filesystem::path state;
  std::string name;     // as the network names it; empty before it joined
  std::string network;  // the network's id in hex; empty before it joined
  proto::DeviceInfo info;
  proto::EndpointId id() const { return endpoint->id(); }

  // One request on quorvel/control/4, on a connection of its own, to the
  // control plane its ticket names.
  Task<Result<proto::ControlAnswer>> ask(const proto::ControlRequestKind& request);
  // The refusal of an Error answer; a failure of the test when the answer
  // is another.
  Task<proto::ControlError> refusal(const proto::ControlRequestKind& request);
};

// The device of that name, or null.
const proto::Device* find_named(const std::vector<proto::Device>& devices, std::string_view name);

// A program of the build, started with `--state-dir` of its own.
struct RunningProgram {
  std::filesystem::path state;
  std::unique_ptr<Program> program;
  // The wait for its end (a one-shot command); the status and both outputs.
  Ran wait();
  // SIGTERM and the wait for its end (a service); the same.
  Ran stop();
};

class World {
 public:
  explicit World(boost::asio::any_io_executor executor, WorldOptions options = {});
  // The control server on `clock` (a test's clock that it moves by hand).
  World(boost::asio::any_io_executor executor, Clock& clock);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  boost::asio::any_io_executor executor() const { return executor_; }
  server::ControlServer& server() { return *server_; }
  // The control plane's state folder: control.db, updates/.
  const std::filesystem::path& dir() const { return dir_->path(); }
  const std::shared_ptr<updates::UpdateServer>& update_server() const { return update_; }

  // The first network: its id in hex and as bytes.
  std::string network;
  proto::Bytes32 net{};

  std::string create_network(const std::string& name, store::InitialPolicy policy = store::InitialPolicy::AllowAll);
  void add_person(const std::string& email, proto::Role role, std::optional<std::string> display_name = {},
                  const std::string& network = {});

  // ---- the control plane and the relay ----
  const std::shared_ptr<p2p::Endpoint>& control_endpoint() const { return control_; }
  proto::EndpointId control_id() const;
  p2p::SocketAddr control_addr() const;
  proto::DeviceAddrs control_addrs(Route route = Route::both) const;
  bool has_relay() const { return relay_ != nullptr; }
  std::string relay_url() const;   // the relay's address
  std::string relay_text() const;  // the address, "#" and the access key
  const std::string& relay_key() const { return relay_key_; }
  p2p::relay::RelayServer& relay();
  // Until the control plane's endpoint is in at its relay (at once without
  // one); a relay ticket is of use from then on.
  Task<void> ready();
  // Another relay on 127.0.0.1 with an access key of its own, stopped with
  // the world: its text, the URL, "#" and the key.
  std::string add_relay();
  // The control plane stops as `quorvel-control run` does (its watches send
  // what a relay change beside it left to tell, and end) and starts again on
  // the same registry and key and the relays the store lists now, on another
  // UDP port; it returns once the endpoint is in at one of them. Handles of
  // the server from before (server()) are of the stopped one.
  Task<void> restart_control();

  // ---- tickets ----
  // A ticket with `key`, naming the control plane by `route`.
  proto::JoinTicket ticket_with(std::string key, Route route = Route::both) const;
  // A ticket with a new key of the network (the first one when empty).
  proto::JoinTicket ticket(const store::JoinKeySpec& spec, Route route = Route::both, const std::string& network = {});
  proto::JoinTicket ticket(proto::DeviceKind kind, proto::Role role, bool reusable = false, Route route = Route::both);
  static std::string text_of(const proto::JoinTicket& ticket);

  // ---- devices ----
  // An endpoint of its own with a state folder, not in any network yet.
  WorldDevice device(Route route = Route::both);
  // A connection of `device` to the control plane on `protocol` (a
  // failure throws).
  Task<std::shared_ptr<p2p::Connection>> connect(const WorldDevice& device, std::string_view protocol);
  // An endpoint the test made itself, closed with the devices'.
  void adopt(std::shared_ptr<p2p::Endpoint> endpoint) { devices_.push_back(std::move(endpoint)); }
  // A new device that joins with a ticket; a refusal throws.
  Task<WorldDevice> join(JoinAs as);
  // `device` joins with `ticket` (the control plane's refusal as an error).
  Task<Result<void>> join_with(WorldDevice& device, proto::JoinTicket ticket, const std::string& host,
                               const std::string& version = "0.5.0");
  // The person's app: a key of the person's role that enrols it as theirs.
  Task<WorldDevice> join_app(const std::string& email, const std::string& host);
  Task<WorldDevice> join_machine(const std::string& host);
  // Devices the store enrols without a join: how the tests make devices in
  // states no join leaves (one that waits for an admin's yes while the
  // network approves at once, one of a person the key does not name).
  WorldDevice enrol_app(const std::string& email, const std::string& host, store::EnrolOptions options = {});
  WorldDevice enrol_machine(const std::string& host, store::EnrolOptions options = {});

  // ---- what the store holds ----
  std::uint64_t newest_stored(const std::string& network = {});
  std::vector<proto::Device> stored_devices(const std::string& network = {});
  std::vector<proto::JoinKeyInfo> stored_keys(const std::string& network = {});
  // The connection map's halves as the devices reported them.
  std::vector<proto::MapConnection> stored_halves(const std::string& network = {});
  std::string name_of(const proto::EndpointId& device);

  // ---- signed rules ----
  // The network as an admin's console shows it, for the first version.
  proto::Overview overview(const proto::EndpointId& viewer, const std::string& network = {});
  // The first version of the stored network's rules, signed by `admin`'s key.
  mesh::rules::NextVersion first_version(const WorldDevice& admin, const std::string& network = {});
  // `admin` proposes the first version: the network's rules are signed
  // from then on (a refusal throws).
  Task<void> sign(const WorldDevice& admin);
  std::shared_ptr<mesh::rules::Keeper> keeper(const WorldDevice& device) const;
  std::shared_ptr<const mesh::rules::CheckedRules> kept(const WorldDevice& device) const;

  // ---- programs ----
  // A program of the build with a fresh state folder: "{state}" in an
  // argument or an environment value stands for the folder, and where none
  // names it, "--state-dir {state}" goes in front of the arguments.
  RunningProgram start_program(const std::string& name, std::vector<std::string> args,
                               std::map<std::string, std::string> env = {});

  // Closes the devices' endpoints, then the control plane (its handlers
  // get to finish), then the relay, so that every task of the test ends.
  // Then the logs of the programs started since the world was made are
  // looked through: a secret of the world or of a program's state folder in
  // any of them fails the test (control/world/log_secrets.hpp).
  Task<void> stop();

 private:
  std::string network_or_first(const std::string& network) const;
  Result<std::shared_ptr<p2p::Endpoint>> bind_device_endpoint();
  Clock& server_clock() const;
  void open_server();
  // The control plane's endpoint with `key` on `relays`, its services and
  // its doors.
  void start_control(const std::vector<std::string>& relays, crypto::SecretKey key);
  std::vector<std::shared_ptr<p2p::relay::RelayServer>> all_relays() const;

  boost::asio::any_io_executor executor_;
  WorldOptions options_;
  // Shared, so that a world a failed body left running is stopped (its
  // folder still there) after the body, while the run time runs.
  std::shared_ptr<TempDir> dir_ = std::make_shared<TempDir>();
  std::optional<server::ControlServer> server_;
  std::shared_ptr<p2p::relay::RelayServer> relay_;
  std::string relay_key_;
  std::vector<std::shared_ptr<p2p::relay::RelayServer>> more_relays_;
  std::shared_ptr<p2p::Endpoint> control_;
  std::shared_ptr<updates::UpdateServer> update_;
  std::unique_ptr<p2p::Router> router_;
  std::vector<std::shared_ptr<p2p::Endpoint>> devices_;
  // The relay door, as `run` keeps it.
  std::shared_ptr<struct WorldDoors> doors_;
  int folders_ = 0;
  bool stopped_ = false;
  // What the world handed out that no log may show, and where the programs
  // started since it was made begin in the list of started programs.
  std::vector<Secret> secrets_;
  std::size_t programs_from_ = 0;
};

// The cast most tests share: Alice (admin) and Carol (member) with a laptop
// each, and the machine nas, all joined with tickets.
struct Office {
  WorldDevice alice, carol, nas;
};
Task<Office> office(World& world);

inline proto::DeviceInfo info_of(std::string host, std::string version = "0.5.0") {
  return proto::DeviceInfo{std::move(host), "linux", "x86_64", std::move(version)};
}

// The text of an outcome: the value's, or the error's.
template <class T, class F>
std::string outcome(const Result<T>& r, F text) {
  return r ? text(*r) : r.error().text();
}

// The stored network as an admin's console shows it to `viewer`: what the
// first version of its signed rules is made from.
proto::Overview stored_overview(server::ControlServer& server, const std::string& network,
                                const proto::EndpointId& viewer);
// The first version of that network's signed rules, signed by `admin` with
// `key`: for tests of a control server that has no world around it.
mesh::rules::NextVersion stored_first_version(server::ControlServer& server, const std::string& network,
                                              const proto::EndpointId& admin, const crypto::SecretKey& key);

// The first version as a proposal.
proto::TrustRequest propose_request(const mesh::rules::NextVersion& version);

}  // namespace quorvel::testing
