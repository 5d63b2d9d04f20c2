#pragma once
// A control server serving quorvel/trust/1 on 127.0.0.1 with its store in a
// temporary folder, one network "office" with two admins (alice and bob, one
// app each) and a machine "nas", and the devices' own endpoints and clients.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "control/server/control_server.hpp"
#include "control/signed/trust_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/rules.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/next_version.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::signed_rules::testing {

using p2p::testing::must;

template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs a test body as a coroutine on an io_context with two threads.
inline void run(std::function<Task<void>(boost::asio::any_io_executor)> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

inline p2p::EndpointOptions loopback() { return p2p::testing::loopback_options(); }

inline proto::DeviceInfo info_of(std::string host) { return {std::move(host), "linux", "x86_64", "0.5.0"}; }

struct TestDevice {
  std::shared_ptr<p2p::Endpoint> endpoint;
  mesh::RulesClient client;
  proto::EndpointId id() const { return endpoint->id(); }
};

// What a test server serves besides the signed-rules service.
struct ServeOptions {
  // quorvel/control/4 on the same endpoint, as a control server serves it:
  // the rules client asks there whether a network's rules are signed.
  bool control = true;
  // A handler of quorvel/trust/1 in place of the service (it may call the
  // service itself, with handle_trust_request).
  std::function<std::shared_ptr<p2p::ProtocolHandler>(const server::ControlServer&)> trust;
};

// The network "office" as an admin's console shows it, for the first version.
inline proto::Overview stored_overview(server::ControlServer& server, const std::string& network,
                                       const proto::EndpointId& viewer) {
  auto locked = server.lock_store();
  proto::Overview o;
  o.network = "office";
  o.viewer = viewer;
  o.devices = must(store::store_list_devices(locked, network));
  o.users = must(store::store_list_users(locked, network));
  o.rules = must(store::store_rules(locked, network));
  o.port_rules = must(store::store_port_rules(locked, network));
  o.settings = must(store::store_settings_row(locked, network));
  o.dns = must(store::store_dns(locked, network));
  const auto ranges = must(store::store_network_ranges(locked, network));
  o.map.ranges.v4.octets = ranges.v4;
  o.map.ranges.v6.octets = ranges.v6;
  return o;
}

// The first version of the stored network's rules, signed by the admin's
// device `admin` with its key.
inline mesh::rules::NextVersion first_version(server::ControlServer& server, const std::string& network,
                                              const proto::EndpointId& admin, const crypto::SecretKey& key) {
  auto draft = must(mesh::rules::first_signed_rules(stored_overview(server, network, admin), admin,
                                                    mesh::rules::unix_now_ms()));
  auto version = must(mesh::rules::make_next_version(std::move(draft), nullptr, key));
  if (!version) throw std::runtime_error("the first version changes nothing");
  return std::move(*version);
}

inline proto::TrustRequest propose_request(const mesh::rules::NextVersion& v) {
  return proto::trust_request::Propose{proto::RulesVersions{v.headers, v.document, v.directory, v.seals}};
}

struct TrustTestServer {
  explicit TrustTestServer(boost::asio::any_io_executor ex, ServeOptions serve = {})
      : executor(ex), server(must(server::open_control_server(dir / "control.db"))) {
    std::vector<std::string> protocols{std::string(trust_protocol)};
    if (serve.control) protocols.emplace_back(server::control_protocol);
    endpoint = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), protocols, loopback()));
    server.inner().endpoint.set(endpoint);
    router = std::make_unique<p2p::Router>(ex, endpoint);
    std::shared_ptr<p2p::ProtocolHandler> trust =
        serve.trust ? serve.trust(server) : std::make_shared<TrustServer>(server);
    router->add(std::string(trust_protocol), std::move(trust));
    if (serve.control)
      router->add(std::string(server::control_protocol), std::make_shared<server::ControlServer>(server));
    router->start();
    auto locked = server.lock_store();
    network = must(store::store_create_network(locked, "office", store::InitialPolicy::AllowAll, std::nullopt,
                                               server.now_ms()));
    must(store::store_add_user(locked, network, "alice@example.com", proto::Role::Admin, "Alice", server.now_ms()));
    must(store::store_add_user(locked, network, "bob@example.com", proto::Role::Admin, "Bob", server.now_ms()));
  }

  TestDevice device() {
    TestDevice d{must(p2p::Endpoint::bind(executor, crypto::SecretKey::generate(), {}, loopback())), {}};
    device_endpoints.push_back(d.endpoint);
    d.client.endpoint = d.endpoint;
    d.client.control = endpoint->id();
    d.client.control_direct = {endpoint->local_addr()};
    return d;
  }
  TestDevice person_app(const std::string& email, const std::string& host) {
    TestDevice d = device();
    auto locked = server.lock_store();
    must(store::store_enrol_for_person(locked, network, email, d.id(), info_of(host), {}, server.now_ms()));
    return d;
  }
  TestDevice machine(const std::string& host) {
    TestDevice d = device();
    auto locked = server.lock_store();
    must(store::store_enrol_device(locked, network, d.id(), info_of(host), proto::DeviceKind::Agent,
                                   proto::Role::Member, std::nullopt, {}, server.now_ms()));
    return d;
  }

  // The network as an admin's console shows it, for the first version.
  proto::Overview overview(const proto::EndpointId& viewer) { return stored_overview(server, network, viewer); }

  std::uint64_t newest_stored() {
    auto locked = server.lock_store();
    auto known = must(store::store_load_trust(locked, network));
    return known ? known->newest_number() : 0;
  }

  // Closes the devices' endpoints first, so that nothing of theirs still
  // waits on a connection when the test's run time stops.
  Task<void> stop() {
    for (auto& e : device_endpoints) co_await e->close();
    auto down = router->shutdown(std::chrono::milliseconds(2000));
    (void)co_await std::move(down);
    co_await endpoint->close();
    // What the closing woke runs to its end before the run time stops.
    co_await server.clock().sleep_until(server.clock().steady_now() + std::chrono::milliseconds(100));
  }

  boost::asio::any_io_executor executor;
  quorvel::testing::TempDir dir;
  server::ControlServer server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
  std::vector<std::shared_ptr<p2p::Endpoint>> device_endpoints;
};

// The first version of the network's rules, signed by `admin`'s device.
inline mesh::rules::NextVersion first_version_of(TrustTestServer& s, const TestDevice& admin) {
  return first_version(s.server, s.network, admin.id(), admin.endpoint->secret_key());
}

}  // namespace quorvel::signed_rules::testing
