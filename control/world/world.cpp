/*
 * Runs a control plane for tests: a store in a temporary folder, an endpoint with its router,
 * relays if wanted, and devices that join with tickets or are written straight into the store. The
 * constructor opens the store, starts the relay, then the control endpoint, and last creates the
 * first network; the ticket, join and enrol methods work on what it built. Store calls run under
 * lock_store(). Access keys, join keys and tickets are noted in secrets_ as they are made, and
 * stop() takes the parts down and then searches the started programs' output for them.
 */
#include "control/world/world.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "control/cli/control_endpoint.hpp"
#include "control/cli/protocol_names.hpp"
#include "control/cli/served_services.hpp"
#include "control/server/caller.hpp"
#include "control/server/watch.hpp"
#include "control/services/door.hpp"
#include "control/services/network_server.hpp"
#include "control/store/connection_map.hpp"
#include "control/store/people.hpp"
#include "control/store/rules.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/trust.hpp"
#include "control/updates/release_key.hpp"
#include "crypto/encoding.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/control/join_network.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/rules/first_version.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/protocol.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/router.hpp"
#include "relay/access_keys.hpp"

namespace quorvel::testing {
namespace {

// A world that cannot be built is a broken test, not a result: must()
// throws, and the test's run time reports the throw as the test's failure.

p2p::EndpointOptions loopback() {
  p2p::EndpointOptions o;
  o.bind = p2p::SocketAddr::loopback_v4(0);
  return o;
}

// An id that decodes to fewer bytes would leave zeros at the end of the array and a longer one
// would be copied past it, so a wrong length throws.
proto::Bytes32 bytes_of(const std::string& hex) {
  proto::Bytes32 out{};
  const auto bytes = must(crypto::from_hex(hex));
  if (bytes.size() != out.size())
    throw std::runtime_error("a network id of " + std::to_string(bytes.size()) + " bytes");
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Made outside a coroutine: g++ 12 may leave default member initializers of
// a coroutine's locals unapplied.
p2p::relay::RelayServerConfig relay_config(const std::string& key, const std::string& address) {
  p2p::relay::RelayServerConfig config;
  config.http_bind = address.empty() ? p2p::SocketAddr::loopback_v4(0) : must(p2p::SocketAddr::parse(address + ":0"));
  // On an address of its own (a namespace's) the relay also answers address
  // discovery on its usual port, which devices behind NATs need to meet
  // directly.
  if (!address.empty()) {
    const std::string port = std::to_string(p2p::relay::default_discovery_port);
    config.discovery_bind = must(p2p::SocketAddr::parse(address + ":" + port));
  }
  if (!key.empty()) config.access = std::make_shared<relay::KeyAccess>(std::vector<std::string>{key});
  return config;
}

}  // namespace

Ran RunningProgram::wait() {
  // Past the guard it is stopped: a hung command fails its test.
  const auto until = std::chrono::steady_clock::now() + hang_guard;
  while (program->running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return stop();
}

Ran RunningProgram::stop() {
  Ran r;
  // The program is stopped before its outputs are read, so they include what it wrote while
  // ending.
  r.status = program->stop(hang_guard);
  r.out = program->out();
  r.err = program->err();
  return r;
}

// The relay door as `run` keeps it: the control plane's endpoint id and
// services on every relay that a network names for itself, so that the
// devices of such a network reach the control plane there.
struct WorldDoors {
  explicit WorldDoors(boost::asio::io_context& io) : tasks(io) {}
  TaskGroup tasks;
  // Guards `routers`, filled by the callback that serves a new door and emptied by
  // stop_control_parts().
  std::mutex mutex;
  std::vector<std::shared_ptr<p2p::Router>> routers;
};

// The order matters: start_control() needs server_, and the relay must be running before its
// address can be given to the control endpoint. programs_from_ keeps the number of programs
// started so far, so that stop() looks only at later ones. If a must() throws in here the
// destructor does not run, and only the members built so far are destroyed.
World::World(boost::asio::any_io_executor executor, WorldOptions options)
    : executor_(std::move(executor)), options_(std::move(options)), programs_from_(StartedPrograms::count()) {
  open_server();
  std::vector<std::string> relays;
  if (options_.relay) {
    if (options_.relay_address.empty()) relay_key_ = must(relay::new_access_key());
    secrets_.push_back({"the world relay's access key", relay_key_});
    relay_ = must(p2p::relay::RelayServer::start(executor_, relay_config(relay_key_, options_.relay_address)));
    relays.push_back(relay_text());
  }
  start_control(relays, crypto::SecretKey::generate());
  {
    auto locked = server_->lock_store();
    must(store::store_set_relays(locked, relays));
    std::vector<std::string> relay_urls;
    if (has_relay()) relay_urls.push_back(relay_url());
    must(store::store_save_control_addrs(locked, relay_urls, {control_addr().text()}));
  }
  if (!options_.network.empty()) {
    network = create_network(options_.network, options_.policy);
    // The same id as bytes: keeper() uses it for a device that has no network id of its own.
    net = bytes_of(network);
  }
}

// The options hold only a pointer, so a test's clock has to outlive the world that runs on it.
Clock& World::server_clock() const { return options_.clock ? *options_.clock : real_clock(); }

// Used by the constructor and by restart_control(). Both open the same file in dir_, so networks,
// devices and rules outlast a restart, while the server object is new and needs its hooks
// installed again.
void World::open_server() {
  server_.emplace(must(server::open_control_server(*dir_ / "control.db", server_clock())));
  control::install_server_hooks(*server_, must(control::stored_sign_in_options(*server_)));
}

// Needs an open server_. It replaces the endpoint, update server, router and doors together, so
// after a restart references to the former ones must not be used.
void World::start_control(const std::vector<std::string>& relays, crypto::SecretKey key) {
  std::vector<std::string> protocols = options_.protocols;
  if (protocols.empty()) protocols = control::owned_protocol_names();
  const p2p::EndpointOptions endpoint_options = options_.control_endpoint.value_or(loopback());
  control_ = relays.empty() ? must(p2p::Endpoint::bind(executor_, key, protocols, endpoint_options))
                            : must(p2p::endpoint_with_relays(executor_, protocols, relays, key, endpoint_options));
  server_->inner().endpoint.set(control_);

  const crypto::EndpointId release_key =
      options_.release_key ? *options_.release_key : must(updates::parse_release_key(updates::default_release_key_hex));
  update_ = std::make_shared<updates::UpdateServer>(*server_, *dir_ / "updates", release_key, options_.update_limits);
  router_ = std::make_unique<p2p::Router>(executor_, control_);
  // make() gets a world that is still being built: server_ and control_ are ready, but on the
  // first start doors_ is unset and the first network is not created yet. Handlers and services
  // are added before start(), so the router does not begin with part of its protocols missing.
  for (const auto& [protocol, make] : options_.handlers) router_->add(protocol, make(*this));
  control::register_services(*router_, *server_, update_);
  router_->start();

  // The cast is not checked: the executor has to belong to an io_context, which the task group of
  // the doors needs.
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor_, boost::asio::execution::context));
  doors_ = std::make_shared<WorldDoors>(io);
  // Binds a further endpoint with the control plane's own key and protocols, so it has the same
  // id, but on one given relay. The captures are copies because the task that calls this can
  // outlast the World object. A relay text that does not parse or a failed bind is returned to
  // run_door() instead of thrown.
  services::OpenDoor open_door = [executor = executor_, key = control_->secret_key(), protocols, endpoint_options](
                                     const std::string& relay) -> Result<std::shared_ptr<p2p::Endpoint>> {
    auto setting = p2p::relay::parse_relay_address(relay);
    if (!setting) return fail(mesh::endpoint_error(setting.error()));
    p2p::EndpointOptions options = endpoint_options;
    options.relays = {*setting};
    auto bound = p2p::Endpoint::bind(executor, key, protocols, std::move(options));
    if (!bound) return fail(mesh::endpoint_error(bound.error()));
    return bound;
  };
  // Weak, because the task group inside WorldDoors runs the coroutine that holds this callback; a
  // shared pointer would make the doors keep themselves alive.
  const std::weak_ptr<WorldDoors> doors = doors_;
  services::ServeDoor serve_door = [executor = executor_, server = *server_, update = update_,
                                    doors](std::shared_ptr<p2p::Endpoint> endpoint) {
    auto door = std::make_shared<p2p::Router>(executor, std::move(endpoint));
    control::register_services(*door, server, update);
    door->start();
    if (auto kept = doors.lock()) {
      std::lock_guard lock(kept->mutex);
      kept->routers.push_back(door);
    }
    return door;
  };
  // The door keeps time by the server's clock: a world on a test clock,
  // whose tests count that clock's sleepers, opens none.
  if (&server_clock() == &real_clock())
    doors_->tasks.spawn(services::run_door(std::move(open_door), *server_, std::move(serve_door)), "relay door");
}

namespace {
WorldOptions on_clock(Clock& clock) {
  WorldOptions options;
  options.clock = &clock;
  return options;
}
}  // namespace

World::World(boost::asio::any_io_executor executor, Clock& clock) : World(std::move(executor), on_clock(clock)) {}

namespace {

// The control plane's doors, its router and its endpoint; its handlers get
// to finish.
Task<void> stop_control_parts(WorldDoors& doors, p2p::Router& router, server::ControlServer& server,
                              p2p::Endpoint& control) {
  // Joining the tasks first makes the list final: after this no relay door task is left to add a
  // router.
  doors.tasks.close();
  co_await doors.tasks.join();
  std::vector<std::shared_ptr<p2p::Router>> open;
  {
    std::lock_guard lock(doors.mutex);
    // Swapped out under the lock and shut down without it, as a std::mutex held across co_await
    // could stall the io_context's threads or be unlocked on another thread.
    open.swap(doors.routers);
  }
  for (auto& door : open) {
    auto closing = door->shutdown(std::chrono::milliseconds(200));
    (void)co_await std::move(closing);
    co_await door->endpoint()->close();
  }
  // Handlers that wait on the store rather than on their connection (the
  // watches) notice the closed endpoint only at their next wake: they get a
  // short grace and are cancelled, as `run` cancels them after its own.
  auto down = router.shutdown(std::chrono::milliseconds(200));
  (void)co_await std::move(down);
  // A cancelled handler or watch may still be writing to the store with the
  // test's clock (a slow disk, a sanitizer build): wait until they are done.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The wait has a limit, so a handler that does not end cannot hang it; past hang_guard the
  // endpoint is closed anyway.
  const auto give_up = std::chrono::steady_clock::now() + hang_guard;
  while ((router.running() > 0 || server.inner().presence.size() > 0) && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_await control.close();
}

// The world's stop: devices first, then the control plane, then the relays.
Task<void> stop_parts(const std::vector<std::shared_ptr<p2p::Endpoint>>& devices, WorldDoors& doors,
                      p2p::Router& router, server::ControlServer& server, p2p::Endpoint& control,
                      const std::vector<std::shared_ptr<p2p::relay::RelayServer>>& relays) {
  // Devices close first, while the control plane is still up; relays stop last because the
  // closings before may still travel through them.
  for (auto& e : devices) co_await e->close();
  co_await stop_control_parts(doors, router, server, control);
  for (const auto& relay : relays)
    if (relay) (void)co_await relay->stop();
}

}  // namespace

// A world the test did not stop (it failed first) is stopped before it
// goes: its handlers, holding devices online, would otherwise be destroyed
// with the io_context and announce the devices going offline to watchers
// that can no longer be woken. A world on a run time that a fixture keeps is
// destroyed on the test's own thread while the run time's threads still
// run: it stops here, and the destructor waits for it. One destroyed on a
// thread of its io_context (a coroutine body's local) cannot wait there for
// its own stop and leaves it to run(), which does it after the body.
World::~World() {
  if (stopped_ || !router_ || !server_ || !control_ || !doors_) return;
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor_, boost::asio::execution::context));
  // An io_context that was stopped is treated like its own thread: the spawned stop() would not
  // run there, and waiting for it would block for good.
  if (!io.get_executor().running_in_this_thread() && !io.stopped()) {
    std::promise<void> done;
    std::exception_ptr failure;
    // The handler may use these locals by reference because the wait below holds this frame until
    // it has run. `failure` is written before set_value(), so it can be read after the wait.
    boost::asio::co_spawn(executor_, stop(), [&](std::exception_ptr e) {
      failure = e;
      done.set_value();
    });
    done.get_future().wait();
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the world's stop failed: " << e.what();
      }
    }
    return;
  }
  // Owns what stop_parts() needs, since the World is gone when the teardown runs. Members are
  // destroyed from last to first, so the folder with the store's file goes after the server that
  // uses it.
  struct Left {
    std::shared_ptr<TempDir> dir;
    server::ControlServer server;
    std::vector<std::shared_ptr<p2p::relay::RelayServer>> relays;
    std::shared_ptr<p2p::Endpoint> control;
    std::shared_ptr<updates::UpdateServer> update;
    std::unique_ptr<p2p::Router> router;
    std::vector<std::shared_ptr<p2p::Endpoint>> devices;
    std::shared_ptr<WorldDoors> doors;
  };
  auto left =
      std::make_shared<Left>(Left{dir_, std::move(*server_), all_relays(), std::move(control_), std::move(update_),
                                  std::move(router_), std::move(devices_), std::move(doors_)});
  // This way only takes the parts down; the search for secrets in the programs' output belongs to
  // stop() and is not run here.
  p2p::testing::at_teardown([left]() -> Task<void> {
    co_await stop_parts(left->devices, *left->doors, *left->router, left->server, *left->control, left->relays);
  });
}

// Lets callers leave the id empty to mean the world's first network. A world without one throws
// here instead of handing the store an empty id.
std::string World::network_or_first(const std::string& network_id) const {
  if (!network_id.empty()) return network_id;
  if (network.empty()) throw std::runtime_error("this world has no network");
  return network;
}

std::string World::create_network(const std::string& name, store::InitialPolicy policy) {
  auto locked = server_->lock_store();
  return must(store::store_create_network(locked, name, policy, std::nullopt, server_->now_ms()));
}

void World::add_person(const std::string& email, proto::Role role, std::optional<std::string> display_name,
                       const std::string& network_id) {
  auto locked = server_->lock_store();
  must(store::store_add_user(locked, network_or_first(network_id), email, role, display_name, server_->now_ms()));
}

// ---- the control plane and the relay ----

proto::EndpointId World::control_id() const { return control_->id(); }
p2p::SocketAddr World::control_addr() const { return control_->local_addr(); }

// Route::direct gives only the direct address, Route::relay only the relay's URL, and any other
// route both. In a world without a relay, Route::relay leaves both lists empty.
proto::DeviceAddrs World::control_addrs(Route route) const {
  proto::DeviceAddrs addrs;
  if (route != Route::relay) addrs.direct = {control_addr().text()};
  if (route != Route::direct && has_relay()) addrs.relays = {relay_url()};
  return addrs;
}

std::string World::relay_url() const {
  if (!relay_) throw std::runtime_error("this world has no relay");
  return "http://" + relay_->http_addr().text() + "/";
}
// The URL followed by '#' and the access key when there is one. Devices, tickets and the stored
// relay list get this form, because a relay with a key refuses callers that come with the bare
// URL.
std::string World::relay_text() const { return relay_key_.empty() ? relay_url() : relay_url() + "#" + relay_key_; }

p2p::relay::RelayServer& World::relay() {
  if (!relay_) throw std::runtime_error("this world has no relay");
  return *relay_;
}

// Has to be awaited before anybody depends on the relay alone, as join_with() does: until the
// control plane is in at the relay, it cannot be reached there. Throws when hang_guard runs out.
Task<void> World::ready() {
  if (!relay_) co_return;
  control::BoundEndpoint bound;
  bound.relays = {relay_text()};
  bound.endpoint = control_;
  if (auto reached = co_await bound.wait_for_relay(hang_guard); !reached)
    throw std::runtime_error("the control plane never reached its relay");
}

std::vector<std::shared_ptr<p2p::relay::RelayServer>> World::all_relays() const {
  // relay_ goes in even when it is null, so users of the list check each entry, as stop_parts()
  // does.
  std::vector<std::shared_ptr<p2p::relay::RelayServer>> out{relay_};
  out.insert(out.end(), more_relays_.begin(), more_relays_.end());
  return out;
}

// Starts one more relay on the loopback with a key of its own and returns its URL with the key.
// Neither the store nor the control plane hears of it here; the test has to name it to them.
// stop() also stops it, through all_relays().
std::string World::add_relay() {
  const auto key = must(relay::new_access_key());
  secrets_.push_back({"a relay's access key", key});
  more_relays_.push_back(must(p2p::relay::RelayServer::start(executor_, relay_config(key, ""))));
  return "http://" + more_relays_.back()->http_addr().text() + "/#" + key;
}

Task<void> World::restart_control() {
  // As `run` stops: the watches hear of relays that were set beside it
  // since its door last looked, and end; then its doors, its router and its
  // endpoint go.
  co_await server::end_watches(*server_);
  co_await stop_control_parts(*doors_, *router_, *server_, *control_);
  // As it starts again: the same registry and key, the relays the store
  // lists now, in at one of them before it is called running.
  const auto key = control_->secret_key();
  open_server();
  // Read in a lambda so that the lock is gone before start_control() builds on the server.
  auto relays = [&] {
    auto locked = server_->lock_store();
    return must(store::store_relays(locked));
  }();
  // The kept key keeps the endpoint id, so tickets and clients made earlier still name this
  // control plane. Its port can change, because the default options bind port 0 again.
  start_control(relays, key);
  if (relays.empty()) co_return;
  control::BoundEndpoint bound;
  bound.relays = relays;
  bound.endpoint = control_;
  if (auto reached = co_await bound.wait_for_relay(hang_guard); !reached)
    throw std::runtime_error("the control plane never reached one of its relays");
  // What its address keeper stores, for the tickets printed from now on.
  auto locked = server_->lock_store();
  must(store::store_save_control_addrs(locked, {control_->own_addresses().relay}, {control_addr().text()}));
}

// ---- tickets ----

proto::JoinTicket World::ticket_with(std::string key, Route route) const {
  proto::JoinTicket t;
  t.control = control_id();
  t.control_addrs = control_addrs(route);
  if (has_relay() && route != Route::direct) t.relays = {relay_text()};
  t.key = std::move(key);
  return t;
}

proto::JoinTicket World::ticket(const store::JoinKeySpec& spec, Route route, const std::string& network_id) {
  auto locked = server_->lock_store();
  auto made = must(
      store::store_create_join_key(locked, network_or_first(network_id), spec, store::KeyMaker{}, server_->now_ms()));
  auto made_ticket = ticket_with(made.key, route);
  secrets_.push_back({"a join key of the world", made.key});
  secrets_.push_back({"a ticket of the world", text_of(made_ticket)});
  return made_ticket;
}

proto::JoinTicket World::ticket(proto::DeviceKind kind, proto::Role role, bool reusable, Route route) {
  store::JoinKeySpec spec;
  spec.kind = kind;
  spec.role = role;
  spec.reusable = reusable;
  // An admin key gets one hour (3600 seconds); other keys keep the default of the spec. The store
  // refuses a key that is both admin and reusable, and must() then throws.
  if (role == proto::Role::Admin) spec.lifetime_secs = 3600;
  return ticket(spec, route);
}

std::string World::text_of(const proto::JoinTicket& ticket) { return mesh::encode_join_ticket(ticket); }

// ---- devices ----

Result<std::shared_ptr<p2p::Endpoint>> World::bind_device_endpoint() {
  const p2p::EndpointOptions endpoint_options = options_.device_endpoint.value_or(loopback());
  if (!relay_) return p2p::Endpoint::bind(executor_, crypto::SecretKey::generate(), {}, endpoint_options);
  return p2p::endpoint_with_relays(executor_, {}, {relay_text()}, crypto::SecretKey::generate(), endpoint_options);
}

// Makes a device that is in no network yet: an endpoint with a fresh key, a folder path and a
// ticket with an empty join key. join_with() or one of the enrol methods gives it a name and a
// network.
WorldDevice World::device(Route route) {
  WorldDevice d;
  d.endpoint = must(bind_device_endpoint());
  // Kept so that stop() can close the endpoint and search the logs for its secret key.
  devices_.push_back(d.endpoint);
  d.ticket = ticket_with("", route);
  // Only the path is chosen here. start_program() counts with the same folders_, so numbers do not
  // repeat: "device-1", then a program's folder ending in "-2".
  d.state = *dir_ / ("device-" + std::to_string(++folders_));
  d.client.endpoint = d.endpoint;
  d.client.control = control_id();
  if (route != Route::relay) d.client.control_direct = {control_addr()};
  return d;
}

Task<std::shared_ptr<p2p::Connection>> World::connect(const WorldDevice& device, std::string_view protocol) {
  // Named first: an awaited call's argument temporaries die too early with g++ 12.
  const proto::EndpointId control = control_id();
  std::string name(protocol);
  auto connecting = device.endpoint->connect(control, std::move(name));
  co_return must(co_await std::move(connecting));
}

Task<Result<void>> World::join_with(WorldDevice& device, proto::JoinTicket ticket, const std::string& host,
                                    const std::string& version) {
  if (ticket.control_addrs.direct.empty()) co_await ready();
  device.info = info_of(host, version);
  auto joining = mesh::ticket_join(real_clock(), *device.endpoint, ticket, device.info);
  auto answer = co_await std::move(joining);
  if (!answer) co_return fail(std::move(answer).error().error);
  mesh::TicketControl control{ticket.control, ticket.control_addrs, ticket.trust};
  auto completing = mesh::join_network(proto::ControlAnswer(*answer), control, device.state, device.endpoint);
  auto joined = co_await std::move(completing);
  if (!joined) co_return fail(std::move(joined).error());
  // Reached only after a complete join: a failed one leaves ticket, name and network as they were,
  // though device.info is already changed.
  device.ticket = std::move(ticket);
  device.name = joined->device.name;
  device.network = joined->network;
  device.client.name = device.name;
  co_return Result<void>{};
}

// The device and its ticket get the same route, so a relay-only join finds no direct address in
// either. A refused join throws; a test that expects a refusal uses join_with(), which returns it.
Task<WorldDevice> World::join(JoinAs as) {
  store::JoinKeySpec spec;
  spec.kind = as.kind;
  spec.role = as.role;
  spec.person = as.person;
  if (as.role == proto::Role::Admin) spec.lifetime_secs = 3600;
  WorldDevice d = device(as.route);
  proto::JoinTicket t = ticket(spec, as.route, as.network);
  auto joining = join_with(d, std::move(t), as.host, as.version);
  must(co_await std::move(joining));
  co_return d;
}

// The role comes from the person stored in the first network, so add_person() has to run before;
// an unknown address keeps Role::Member. The lookup has a block of its own because join() takes
// the store lock again for the ticket.
Task<WorldDevice> World::join_app(const std::string& email, const std::string& host) {
  proto::Role role = proto::Role::Member;
  {
    auto locked = server_->lock_store();
    for (const auto& user : must(store::store_list_users(locked, network)))
      if (user.email == email) role = user.role;
  }
  JoinAs as;
  as.kind = proto::DeviceKind::Client;
  as.role = role;
  as.host = host;
  as.person = email;
  co_return co_await join(std::move(as));
}

Task<WorldDevice> World::join_machine(const std::string& host) {
  JoinAs as;
  as.host = host;
  co_return co_await join(std::move(as));
}

WorldDevice World::enrol_app(const std::string& email, const std::string& host, store::EnrolOptions options) {
  WorldDevice d = device();
  d.info = info_of(host);
  auto locked = server_->lock_store();
  auto stored = must(store::store_enrol_for_person(locked, network, email, d.id(), d.info, options, server_->now_ms()));
  d.name = stored.device.name;
  d.network = network;
  d.client.name = d.name;
  return d;
}

WorldDevice World::enrol_machine(const std::string& host, store::EnrolOptions options) {
  WorldDevice d = device();
  d.info = info_of(host);
  auto locked = server_->lock_store();
  auto stored = must(store::store_enrol_device(locked, network, d.id(), d.info, proto::DeviceKind::Agent,
                                               proto::Role::Member, std::nullopt, options, server_->now_ms()));
  d.name = stored.device.name;
  d.network = network;
  d.client.name = d.name;
  return d;
}

Task<Result<proto::ControlAnswer>> WorldDevice::ask(const proto::ControlRequestKind& request) {
  proto::ControlRequest full{proto::control_protocol_version, request};
  auto asking = mesh::control_request(real_clock(), *endpoint, ticket, std::move(full));
  co_return co_await std::move(asking);
}

Task<proto::ControlError> WorldDevice::refusal(const proto::ControlRequestKind& request) {
  auto answer = co_await ask(request);
  // A refusal comes in one of two forms: a failed result that holds a ControlError, or an answer
  // that is itself an error. Another outcome fails the test and returns a default ControlError, so
  // that the caller can go on.
  if (!answer) {
    if (const auto* refused = mesh::control_refusal(answer.error())) co_return *refused;
    ADD_FAILURE() << answer.error().text();
    co_return proto::ControlError{};
  }
  const auto* error = proto::answer_error(*answer);
  if (!error) {
    ADD_FAILURE() << "no refusal";
    co_return proto::ControlError{};
  }
  co_return *error;
}

// The result points into `devices` and is valid only as long as that vector is unchanged, so do
// not keep it from a temporary. Null when no device has the name; the first one wins when several
// do.
const proto::Device* find_named(const std::vector<proto::Device>& devices, std::string_view name) {
  for (const auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

// ---- what the store holds ----

std::uint64_t World::newest_stored(const std::string& network_id) {
  auto locked = server_->lock_store();
  auto known = must(store::store_load_trust(locked, network_or_first(network_id)));
  // 0 stands for a network without a signed version.
  return known ? known->newest_number() : 0;
}

std::vector<proto::Device> World::stored_devices(const std::string& network_id) {
  auto locked = server_->lock_store();
  return must(store::store_list_devices(locked, network_or_first(network_id)));
}

std::vector<proto::MapConnection> World::stored_halves(const std::string& network_id) {
  auto locked = server_->lock_store();
  return must(store::store_list_halves(locked, network_or_first(network_id)));
}

std::vector<proto::JoinKeyInfo> World::stored_keys(const std::string& network_id) {
  auto locked = server_->lock_store();
  return must(store::store_list_join_keys(locked, network_or_first(network_id), server_->now_ms()));
}

std::string World::name_of(const proto::EndpointId& device) {
  auto locked = server_->lock_store();
  auto stored = must(store::store_get_device(locked, device));
  if (!stored) throw std::runtime_error("no such device");
  return stored->device.name;
}

// ---- signed rules ----

proto::Overview stored_overview(server::ControlServer& server, const std::string& network,
                                const proto::EndpointId& viewer) {
  proto::Overview o;
  store::NetworkRanges ranges;
  {
    auto locked = server.lock_store();
    o.network = must(store::store_network_name(locked, network)).value_or("");
    o.viewer = viewer;
    o.devices = must(store::store_list_devices(locked, network));
    o.users = must(store::store_list_users(locked, network));
    o.rules = must(store::store_rules(locked, network));
    o.port_rules = must(store::store_port_rules(locked, network));
    o.settings = must(store::store_settings_row(locked, network));
    o.dns = must(store::store_dns(locked, network));
    ranges = must(store::store_network_ranges(locked, network));
  }
  // The viewer's own map, as the console's overview carries it: the first
  // signed version numbers every device from its address there.
  if (auto caller = server::caller_device(server, viewer))
    if (auto map = services::network_map_for(server, *caller)) o.map = std::move(*map);
  // Set after the viewer's map was moved into o.map, which would overwrite them. Without a caller
  // or a map the ranges are still filled in.
  o.map.ranges.v4.octets = ranges.v4;
  o.map.ranges.v6.octets = ranges.v6;
  return o;
}

proto::Overview World::overview(const proto::EndpointId& viewer, const std::string& network_id) {
  return stored_overview(*server_, network_or_first(network_id), viewer);
}

// Builds and signs the version from what the store holds now, but stores and sends nothing. The
// null predecessor marks it as the first; an empty result throws, so callers get a version or an
// exception.
mesh::rules::NextVersion stored_first_version(server::ControlServer& server, const std::string& network,
                                              const proto::EndpointId& admin, const crypto::SecretKey& key) {
  auto draft =
      must(mesh::rules::first_signed_rules(stored_overview(server, network, admin), admin, mesh::rules::unix_now_ms()));
  auto version = must(mesh::rules::make_next_version(std::move(draft), nullptr, key));
  if (!version) throw std::runtime_error("the first version changes nothing");
  return std::move(*version);
}

mesh::rules::NextVersion World::first_version(const WorldDevice& admin, const std::string& network_id) {
  return stored_first_version(*server_, network_or_first(network_id), admin.id(), admin.endpoint->secret_key());
}

// Proposes through the admin's own client instead of writing to the store, and throws unless the
// answer is Done. It builds a first version; changes after that go through propose_next_rules().
Task<void> World::sign(const WorldDevice& admin) {
  const proto::TrustRequest propose = propose_request(first_version(admin));
  auto asking = mesh::ask_trust(admin.client, propose);
  auto answer = must(co_await std::move(asking));
  if (!std::holds_alternative<proto::trust_answer::Done>(answer)) throw std::runtime_error("first version refused");
}

// A device made by device() and not joined yet has no network id; it gets the keeper for the
// world's first network.
std::shared_ptr<mesh::rules::Keeper> World::keeper(const WorldDevice& device) const {
  const proto::Bytes32 id = device.network.empty() ? net : bytes_of(device.network);
  return mesh::rules::shared_keeper(device.id(), id, std::nullopt);
}

std::shared_ptr<const mesh::rules::CheckedRules> World::kept(const WorldDevice& device) const {
  return mesh::rules::keeper_rules(*keeper(device));
}

// ---- programs ----

RunningProgram World::start_program(const std::string& name, std::vector<std::string> args,
                                    std::map<std::string, std::string> env) {
  RunningProgram p;
  p.state = *dir_ / (name + "-" + std::to_string(++folders_));
  std::filesystem::create_directories(p.state);
  std::filesystem::permissions(p.state, std::filesystem::perms::owner_all);
  constexpr std::string_view placeholder = "{state}";
  bool named = false;
  // Puts the state folder wherever an argument or an environment value says {state}, and notes
  // that it did. With QUORVEL_RELAY_DIR set to {state}, no --state-dir is added below.
  auto fill = [&](std::string& text) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
      text.replace(at, placeholder.size(), p.state.string());
      named = true;
    }
  };
  for (auto& a : args) fill(a);
  for (auto& [key, value] : env) fill(value);
  // Without a placeholder the folder goes in front: "--dev" becomes "--state-dir", the path,
  // "--dev". secrets_in_logs() later reads the folder back from these arguments or the
  // environment.
  if (!named) args.insert(args.begin(), {"--state-dir", p.state.string()});
  p.program = std::make_unique<Program>(p.state, std::move(args), env, name);
  return p;
}

Task<void> World::stop() {
  if (stopped_) co_return;
  // Set before the first co_await, so that a second stop() or the destructor does not take the
  // parts down again, even when this one throws.
  stopped_ = true;
  co_await stop_parts(devices_, *doors_, *router_, *server_, *control_, all_relays());
  auto secrets = secrets_;
  // control_ and devices_ are closed by now but still held, so their secret keys can be read for
  // the search.
  for (auto& s : key_forms("the control plane's key", control_->secret_key().seed())) secrets.push_back(std::move(s));
  for (const auto& device : devices_)
    for (auto& s : key_forms("the key of device " + crypto::to_hex(device->id()), device->secret_key().seed()))
      secrets.push_back(std::move(s));
  for (const auto& found : secrets_in_logs(StartedPrograms::since(programs_from_), std::move(secrets)))
    ADD_FAILURE() << "a secret in a log: " << found;
}

// ---- the cast ----

Task<Office> office(World& world) {
  // People come before devices because join_app() reads their role from the store.
  world.add_person("alice@example.com", proto::Role::Admin, "Alice");
  world.add_person("carol@example.com", proto::Role::Member, "Carol");
  Office o;
  o.alice = co_await world.join_app("alice@example.com", "alice-laptop");
  o.carol = co_await world.join_app("carol@example.com", "carol-laptop");
  o.nas = co_await world.join_machine("nas");
  co_return o;
}

proto::TrustRequest propose_request(const mesh::rules::NextVersion& v) {
  return proto::trust_request::Propose{proto::RulesVersions{v.headers, v.document, v.directory, v.seals}};
}

}  // namespace quorvel::testing
