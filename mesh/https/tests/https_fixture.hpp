/*
 * Runs a control server inside the test process and hands out devices that reach it over loopback.
 * The constructor starts the router before it fills the store, and the devices come later through
 * person_app and machine, which write the enrolment straight into the store instead of joining
 * over the network. Both build on device(), which records each endpoint so that stop() can close
 * it. sign_rules has to run, with an admin's device, before anything that needs signed rules. The
 * server object is used directly for the store and through the router for requests, so both must
 * see the same state.
 */
#pragma once
// A real control server serving quorvel/control/4, quorvel/trust/1 and
// quorvel/https/1 on 127.0.0.1, its store in a temporary folder, one network
// "office" with Alice (an admin) and Carol (a member), one app each, and the
// machines nas and web; each device with its own endpoint, rules client and
// state folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/tests/temp_dir.hpp"
#include "control/server/control_server.hpp"
#include "control/services/https_server.hpp"
#include "control/signed/tests/trust_fixture.hpp"
#include "control/signed/trust_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/rules.hpp"
#include "control/store/trust.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/https/actions.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/next_version.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh::https::testing {

using p2p::testing::must;
using p2p::testing::run;

// Unwraps a store result beside the p2p overload of the same name. A failure becomes an exception,
// which ends the test at the failing step; for void there is nothing to return, so the move is
// compiled only for other types.
template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct TestDevice {
  std::shared_ptr<p2p::Endpoint> endpoint;
  HttpsContext context;
  // Owns the temporary folder, so the device's state lasts as long as the device. The unique_ptr
  // also makes TestDevice movable but not copyable.
  std::unique_ptr<quorvel::testing::TempDir> state;
  rules::Bytes32 id() const { return endpoint->id(); }
  const RulesClient& client() const { return context.client; }
  std::shared_ptr<rules::Keeper> keeper() const { return rules::shared_keeper(id(), context.network, std::nullopt); }
  std::shared_ptr<const rules::CheckedRules> rules_held() const { return rules::keeper_rules(*keeper()); }
};

struct HttpsTestServer {
  explicit HttpsTestServer(boost::asio::any_io_executor ex)
      : executor(ex), server(must(server::open_control_server(dir / "control.db"))) {
    // The protocols offered here and the handlers added to the router below must match; a new
    // protocol needs an entry in both. Before "::" the name server means the namespace, although a
    // member has the same name.
    endpoint = must(p2p::Endpoint::bind(
        ex, crypto::SecretKey::generate(),
        {std::string(server::control_protocol), std::string(signed_rules::trust_protocol),
         std::string(services::https_protocol)},
        p2p::testing::loopback_options()));
    // Set before the router starts, so no request is handled while the server lacks its endpoint.
    server.inner().endpoint.set(endpoint);
    router = std::make_unique<p2p::Router>(ex, endpoint);
    router->add(std::string(server::control_protocol), std::make_shared<server::ControlServer>(server));
    router->add(std::string(signed_rules::trust_protocol), std::make_shared<signed_rules::TrustServer>(server));
    router->add(std::string(services::https_protocol), std::make_shared<services::HttpsServer>(server));
    router->start();
    auto locked = server.lock_store();
    network = must(store::store_create_network(locked, "office", store::InitialPolicy::AllowAll, std::nullopt,
                                               server.now_ms()));
    must(store::store_add_user(locked, network, "alice@example.com", proto::Role::Admin, "Alice", server.now_ms()));
    must(store::store_add_user(locked, network, "carol@example.com", proto::Role::Member, "Carol", server.now_ms()));
    // The store names the network by hex text, while the client's context and the rules use the
    // bytes. Both forms are kept, and they have to stay the same id.
    auto bytes = must(crypto::from_hex(network));
    std::copy(bytes.begin(), bytes.end(), network_id.begin());
  }

  // Makes a device that the server does not know yet. Its endpoint offers no protocols, as it only
  // dials out, and it gets the server's id and local address to dial directly.
  TestDevice device() {
    TestDevice d{must(p2p::Endpoint::bind(executor, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options())),
                 {},
                 std::make_unique<quorvel::testing::TempDir>()};
    device_endpoints.push_back(d.endpoint);
    d.context.client.endpoint = d.endpoint;
    d.context.client.control = endpoint->id();
    d.context.client.control_direct = {endpoint->local_addr()};
    d.context.network = network_id;
    d.context.state_dir = d.state->path() / "state";
    return d;
  }
  TestDevice person_app(const std::string& email, const std::string& host) {
    TestDevice d = device();
    auto locked = server.lock_store();
    // The person must already be in the network, as the two from the constructor are; a refusal by
    // the store throws through must.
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

  // The admin's first version: the network's rules become signed.
  Task<void> sign_rules(const TestDevice& admin) {
    const auto version =
        signed_rules::testing::first_version(server, network, admin.id(), admin.endpoint->secret_key());
    // The version is signed with the admin's own endpoint key, proposed over the trust protocol,
    // and then synced back. Without the sync rules_held() would not have the version that the
    // server just took.
    proto::TrustRequest propose = signed_rules::testing::propose_request(version);
    auto answer = must(co_await ask_trust(admin.client(), std::move(propose)));
    if (!std::holds_alternative<proto::trust_answer::Done>(answer)) throw std::runtime_error("first version refused");
    auto keeper = admin.keeper();
    must(co_await sync_signed_rules(admin.client(), *keeper));
  }

  // Gives 0 when the store has no signed rules yet, so a test can tell that state from a first
  // version.
  std::uint64_t newest_stored() {
    auto locked = server.lock_store();
    auto known = must(store::store_load_trust(locked, network));
    return known ? known->newest_number() : 0;
  }

  Task<void> stop() {
    // Devices close first so that they send nothing more while the router shuts down; the server's
    // endpoint closes after the router has finished with it.
    for (auto& e : device_endpoints) co_await e->close();
    auto down = router->shutdown(std::chrono::milliseconds(2000));
    (void)co_await std::move(down);
    co_await endpoint->close();
    co_await server.clock().sleep_until(server.clock().steady_now() + std::chrono::milliseconds(100));
  }

  static proto::DeviceInfo info_of(std::string host) { return {std::move(host), "linux", "x86_64", "0.5.0"}; }

  boost::asio::any_io_executor executor;
  // Must stay above server: members are initialised in the order of declaration, and the
  // initialiser of server opens control.db in this folder. Destruction runs the other way, so the
  // store is gone before the folder is.
  quorvel::testing::TempDir dir;
  server::ControlServer server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
  rules::Bytes32 network_id{};
  std::vector<std::shared_ptr<p2p::Endpoint>> device_endpoints;
};

}  // namespace quorvel::mesh::https::testing
