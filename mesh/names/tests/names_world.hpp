/*
 * Builds a small running network in its constructor and leaves the parts open for a test to drive.
 * The server opens its store first, then an endpoint is bound with the protocol names, and a
 * router with a handler for each of those names starts before any device exists. People and
 * devices are then written straight into the store under its lock rather than enrolled over the
 * wire, and sign() is the one helper here that asks the control plane a question. Await stop()
 * before letting the object go, since closing endpoints and the router needs a coroutine, which a
 * destructor cannot be.
 */
#pragma once
// A real control server on 127.0.0.1 serving the control, signed-rules, DNS,
// network and subnet protocols on one endpoint, its store in a temp folder:
// the network "office" with Alice (admin) and Carol (member), their laptops
// and the machines "nas" and "gw". sign() turns the signed rules on from
// Alice's laptop; link() gives a device's link to the network.

#include "control/services/dns_server.hpp"
#include "control/services/network_server.hpp"
#include "control/services/subnet_server.hpp"
#include "mesh/control/tests/admin_fixture.hpp"
#include "mesh/names/topic.hpp"

namespace quorvel::mesh::names::testing {

using namespace mesh::testing;

struct NamesNetwork {
  // `topics` false: the control plane serves only its control and signed-rules protocols.
  explicit NamesNetwork(boost::asio::any_io_executor ex, bool topics = true)
      : executor(ex), server(must(server::open_control_server(dir / "control.db"))) {
    // The names given to bind and the handlers added to the router must agree, which is why
    // `topics` is tested twice. A new protocol needs an entry in both places.
    std::vector<std::string> protocols{std::string(signed_rules::trust_protocol),
                                       std::string(server::control_protocol)};
    if (topics) {
      for (auto p : {services::dns_protocol, services::network_protocol, services::subnet_protocol})
        protocols.emplace_back(p);
    }
    endpoint = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), protocols, p2p::testing::loopback_options()));
    // The server is built before the endpoint exists, so it receives it here, ahead of
    // router->start(), and no handler runs without it.
    server.inner().endpoint.set(endpoint);
    router = std::make_unique<p2p::Router>(ex, endpoint);
    router->add(std::string(signed_rules::trust_protocol), std::make_shared<signed_rules::TrustServer>(server));
    router->add(std::string(server::control_protocol), std::make_shared<server::ControlServer>(server));
    if (topics) {
      router->add(std::string(services::dns_protocol), std::make_shared<services::DnsServer>(server));
      router->add(std::string(services::network_protocol), std::make_shared<services::NetworkServer>(server));
      router->add(std::string(services::subnet_protocol), std::make_shared<services::SubnetServer>(server));
    }
    router->start();
    {
      // This scope gives the lock back before person_app() and machine() run, because both lock
      // the store themselves.
      auto locked = server.lock_store();
      network = must(store::store_create_network(locked, "office", store::InitialPolicy::AllowAll, std::nullopt,
                                                 server.now_ms()));
      must(store::store_add_user(locked, network, "alice@example.com", proto::Role::Admin, "Alice", server.now_ms()));
      must(store::store_add_user(locked, network, "carol@example.com", proto::Role::Member, "Carol", server.now_ms()));
    }
    // The store names the network in hex while links carry raw bytes, so `net` is the decoded form
    // of `network`. The copy relies on the name decoding to no more than the 32 bytes of `net`.
    auto bytes = must(crypto::from_hex(network));
    std::copy(bytes.begin(), bytes.end(), net.begin());
    alice = person_app("alice@example.com", "alice-laptop");
    carol = person_app("carol@example.com", "carol-laptop");
    nas = machine("nas");
    gw = machine("gw");
  }

  // Gives a device that can reach the control plane by id and loopback address but is not
  // enrolled. Its endpoint is also kept in `endpoints`, so stop() closes it even when the caller
  // has dropped the Device.
  Device device() {
    Device d{must(p2p::Endpoint::bind(executor, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options())),
             {}};
    endpoints.push_back(d.endpoint);
    d.client.endpoint = d.endpoint;
    d.client.control = endpoint->id();
    d.client.control_direct = {endpoint->local_addr()};
    return d;
  }
  // Enrols a fresh device under the person's address; the constructor adds both people to the
  // store before it calls this.
  Device person_app(const std::string& email, const std::string& host) {
    Device d = device();
    auto locked = server.lock_store();
    must(store::store_enrol_for_person(locked, network, email, d.id(), info_of(host), {}, server.now_ms()));
    return d;
  }
  // Enrols a fresh device as an Agent with the Member role; unlike person_app(), it passes no
  // person's address.
  Device machine(const std::string& host) {
    Device d = device();
    auto locked = server.lock_store();
    must(store::store_enrol_device(locked, network, d.id(), info_of(host), proto::DeviceKind::Agent,
                                   proto::Role::Member, std::nullopt, {}, server.now_ms()));
    return d;
  }
  Link link(const Device& d) const { return Link{d.client, net}; }

  // Signs the first version with Alice's key and proposes it from her laptop. An answer other than
  // Done throws, so a test cannot carry on with an unsigned network by mistake.
  Task<void> sign() {
    const auto version =
        signed_rules::testing::first_version(server, network, alice.id(), alice.endpoint->secret_key());
    const proto::TrustRequest propose = signed_rules::testing::propose_request(version);
    auto asking = ask_trust(alice.client, propose);
    auto answer = must(co_await std::move(asking));
    if (!std::holds_alternative<proto::trust_answer::Done>(answer)) throw std::runtime_error("first version refused");
  }

  // Gives 0 when the store holds no signed rules. Reading it before and after a call shows whether
  // that call stored a new version.
  std::uint64_t newest_stored() {
    auto locked = server.lock_store();
    auto known = must(store::store_load_trust(locked, network));
    return known ? known->newest_number() : 0;
  }

  // Devices close first, then the router gets up to two seconds to finish its handlers, and the
  // endpoint beneath it closes last.
  Task<void> stop() {
    for (auto& e : endpoints) co_await e->close();
    auto down = router->shutdown(std::chrono::milliseconds(2000));
    (void)co_await std::move(down);
    co_await endpoint->close();
  }

  boost::asio::any_io_executor executor;
  // Must stay declared before `server`: the constructor opens control.db inside this folder while
  // it initialises `server`, and on destruction the server goes before the folder does.
  quorvel::testing::TempDir dir;
  server::ControlServer server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
  proto::Bytes32 net{};
  std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
  Device alice, carol, nas, gw;
};

}  // namespace quorvel::mesh::names::testing
