/*
 * Puts both sides of the control protocols in one process, so a test can act through a device's
 * client and then look straight into the server's store. The constructor brings up the server,
 * fills the store and enrols the three devices; a step that fails throws, so a constructed fixture
 * is complete. A client's request travels over its device's endpoint to the router, which picks
 * the handler by protocol name. Signed rules exist only after sign() has been awaited, and stop()
 * comes last, since it closes every endpoint made here.
 */
#pragma once
// A real control server on 127.0.0.1 that serves quorvel/control/4 and
// quorvel/trust/1 on one endpoint, its store in a temporary folder: the
// network "office" with Alice (admin) and Carol (member), Alice's and
// Carol's laptops and the machine "nas", each device with an endpoint and a
// client of its own. sign() turns the signed rules on from Alice's laptop.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "control/server/control_server.hpp"
#include "control/server/dispatcher.hpp"
#include "control/signed/tests/trust_fixture.hpp"
#include "control/signed/trust_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/rules.hpp"
#include "control/store/trust.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/next_version.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::testing {

using p2p::testing::must;
using p2p::testing::run;

// Overload for the store's own result type, next to the one brought in from the p2p harness. A
// failed store call becomes an exception with the store's text, so set-up code needs no checks of
// its own.
template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  // A void result has no value to move out, so this line must vanish at compile time for it.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline proto::DeviceInfo info_of(std::string host) { return {std::move(host), "linux", "x86_64", "0.5.0"}; }

// The text of an outcome: the value's, or the error's.
template <class T, class F>
std::string outcome(const Result<T>& r, F text) {
  // `text` is called only on success, so it may use the value without checking.
  return r ? text(*r) : r.error().text();
}

// `endpoint` and `client.endpoint` point to the same endpoint, so the id given here is the one the
// server sees when the client connects.
struct Device {
  std::shared_ptr<p2p::Endpoint> endpoint;
  RulesClient client;
  proto::EndpointId id() const { return endpoint->id(); }
};

// quorvel/control/4 of a control plane that makes join keys for members'
// devices of a network with signed rules (the control server here makes
// none while the rules are signed): CreateJoinKey gets a key that lapses
// after `key_life_ms` (never when 0); every other request goes to the
// control server.
class MemberKeys final : public p2p::ProtocolHandler {
 public:
  MemberKeys(server::ControlServer server, proto::EndpointId control,
             std::shared_ptr<std::atomic<std::uint64_t>> key_life_ms)
      : server_(std::move(server)), control_(control), key_life_ms_(std::move(key_life_ms)) {}

  // Serves one request per connection. A missing stream, an unreadable frame or a request that
  // does not decode ends the call without an answer; a request the control server refuses does get
  // one, as an Error.
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto accepting = conn->accept_bi_stream();
    auto stream = co_await std::move(accepting);
    if (!stream) co_return;
    auto reading = proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    auto body = co_await std::move(reading);
    if (!body) co_return;
    auto request = proto::decode_control_request(*body);
    if (!request) co_return;
    proto::ControlAnswer answer;
    if (const auto* key = std::get_if<proto::control_request::CreateJoinKey>(&request->request)) {
      proto::control_answer::JoinKey made;
      // Counts up before use, so the keys are "qvk-member-1", "qvk-member-2" and so on. The
      // counter is atomic because connections can be served at the same time.
      made.key = "qvk-member-" + std::to_string(++made_);
      // The life is loaded once, so the test for 0 and the sum use the same value even if a test
      // changes it meanwhile. With 0 `expires_ms` stays unset; with 60000 it is one minute after
      // the server's present time.
      if (const std::uint64_t life = key_life_ms_->load(); life != 0) made.expires_ms = server_.now_ms() + life;
      made.ticket.control = control_;
      made.ticket.key = made.key;
      answer = std::move(made);
    } else {
      // The caller is taken from the connection, not from the request body, so the control server
      // judges the request by the device that really connected.
      auto answered = server::handle_control_request(server_, conn->remote_id(), request->request);
      answer = answered ? std::move(*answered) : proto::ControlAnswer(proto::control_answer::Error{answered.error()});
    }
    const auto bytes = proto::encode_control_answer(answer);
    auto writing = proto::write_frame(*stream->send, bytes);
    (void)co_await std::move(writing);
    auto finishing = stream->send->finish();
    (void)co_await std::move(finishing);
    // Holds the connection until the other side closes it, so the answer can still be read; after
    // five seconds it gives up on a peer that never does.
    auto closing = conn->closed();
    (void)co_await with_timeout(real_clock(), std::chrono::seconds(5), std::move(closing));
  }

 private:
  server::ControlServer server_;
  proto::EndpointId control_;
  std::shared_ptr<std::atomic<std::uint64_t>> key_life_ms_;
  std::atomic<int> made_{0};
};

struct AdminNetwork {
  // `member_keys`: quorvel/control/4 is MemberKeys, with member_key_life.
  explicit AdminNetwork(boost::asio::any_io_executor ex, bool member_keys = false)
      : executor(ex), server(must(server::open_control_server(dir / "control.db"))) {
    // The endpoint is bound with the same two names the router gets below; a name missing from
    // either place would leave that protocol unserved.
    const std::vector<std::string> protocols{std::string(signed_rules::trust_protocol),
                                             std::string(server::control_protocol)};
    endpoint = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), protocols, p2p::testing::loopback_options()));
    server.inner().endpoint.set(endpoint);
    router = std::make_unique<p2p::Router>(ex, endpoint);
    router->add(std::string(signed_rules::trust_protocol), std::make_shared<signed_rules::TrustServer>(server));
    std::shared_ptr<p2p::ProtocolHandler> control = std::make_shared<server::ControlServer>(server);
    // Both share the `member_key_life` pointer, so a test can change the life of later keys while
    // the server runs.
    if (member_keys) control = std::make_shared<MemberKeys>(server, endpoint->id(), member_key_life);
    router->add(std::string(server::control_protocol), std::move(control));
    router->start();
    {
      // The block ends before the devices are enrolled, because person_app and machine take the
      // store lock themselves.
      auto locked = server.lock_store();
      network = must(store::store_create_network(locked, "office", store::InitialPolicy::AllowAll, std::nullopt,
                                                 server.now_ms()));
      must(store::store_add_user(locked, network, "alice@example.com", proto::Role::Admin, "Alice", server.now_ms()));
      must(store::store_add_user(locked, network, "carol@example.com", proto::Role::Member, "Carol", server.now_ms()));
    }
    // The store calls take the network as hex text and the client calls take its 32 raw bytes, so
    // both forms are kept: 64 hex digits become the bytes of `net`.
    auto bytes = must(crypto::from_hex(network));
    std::copy(bytes.begin(), bytes.end(), net.begin());
    alice = person_app("alice@example.com", "alice-laptop");
    carol = person_app("carol@example.com", "carol-laptop");
    nas = machine("nas");
  }

  // Makes an endpoint with a fresh key, hence a new id, and a client that is given the server's
  // local address directly. It is not enrolled yet; person_app and machine do that. Keeping the
  // endpoint in `endpoints` is what lets stop() close it.
  Device device() {
    Device d{must(p2p::Endpoint::bind(executor, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options())),
             {}};
    endpoints.push_back(d.endpoint);
    d.client.endpoint = d.endpoint;
    d.client.control = endpoint->id();
    d.client.control_direct = {endpoint->local_addr()};
    return d;
  }
  // The person must already be in the network's store, as the enrolment goes by `email`; a refused
  // one throws.
  Device person_app(const std::string& email, const std::string& host, store::EnrolOptions options = {}) {
    Device d = device();
    auto locked = server.lock_store();
    must(store::store_enrol_for_person(locked, network, email, d.id(), info_of(host), options, server.now_ms()));
    return d;
  }
  // Enrols an agent that belongs to no person, so no address is passed, unlike in person_app.
  Device machine(const std::string& host, store::EnrolOptions options = {}) {
    Device d = device();
    auto locked = server.lock_store();
    must(store::store_enrol_device(locked, network, d.id(), info_of(host), proto::DeviceKind::Agent,
                                   proto::Role::Member, std::nullopt, options, server.now_ms()));
    return d;
  }

  // The first version of the rules, signed by Alice's laptop.
  Task<void> sign() {
    // The version is built from what the server's store holds at this moment, so people and
    // devices a test wants in it must be added before.
    const auto version =
        signed_rules::testing::first_version(server, network, alice.id(), alice.endpoint->secret_key());
    const proto::TrustRequest propose = signed_rules::testing::propose_request(version);
    auto asking = ask_trust(alice.client, propose);
    auto answer = must(co_await std::move(asking));
    // A refusal arrives as a normal answer of another kind, which must() lets through, so the kind
    // is checked here.
    if (!std::holds_alternative<proto::trust_answer::Done>(answer)) throw std::runtime_error("first version refused");
  }

  // Gives 0 while the network has no signed rules, which lets a test compare the number before and
  // after an action to see whether a version was added.
  std::uint64_t newest_stored() {
    auto locked = server.lock_store();
    auto known = must(store::store_load_trust(locked, network));
    return known ? known->newest_number() : 0;
  }
  std::vector<proto::JoinKeyInfo> stored_keys() {
    auto locked = server.lock_store();
    return must(store::store_list_join_keys(locked, network, server.now_ms()));
  }
  std::vector<proto::Device> stored_devices() {
    auto locked = server.lock_store();
    return must(store::store_list_devices(locked, network));
  }
  // Looks up the keeper by the device's id and `net`, so this shows the device's side, where
  // newest_stored() shows the server's.
  std::shared_ptr<const rules::CheckedRules> kept(const Device& d) {
    return rules::keeper_rules(*rules::shared_keeper(d.id(), net, std::nullopt));
  }

  Task<void> stop() {
    // Devices go first, which ends the connections that handlers may still be waiting on; then the
    // router stops its handlers, and only then does the endpoint under it close.
    for (auto& e : endpoints) co_await e->close();
    auto down = router->shutdown(std::chrono::milliseconds(2000));
    (void)co_await std::move(down);
    co_await endpoint->close();
    co_await server.clock().sleep_until(server.clock().steady_now() + std::chrono::milliseconds(100));
  }

  boost::asio::any_io_executor executor;
  // Must stay above `server`: members are built in this order and destroyed in reverse, so the
  // folder exists before the database opens in it and outlives the server.
  quorvel::testing::TempDir dir;
  server::ControlServer server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
  proto::Bytes32 net{};
  std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
  // Has its value before the constructor body runs, which hands it to MemberKeys.
  std::shared_ptr<std::atomic<std::uint64_t>> member_key_life = std::make_shared<std::atomic<std::uint64_t>>(0);
  Device alice, carol, nas;
};

}  // namespace quorvel::mesh::testing
