/*
 * Lets a test run a control server and its devices in one process and talk to it over real
 * connections. World opens the store and creates two networks; start() then brings up the endpoint
 * and router, and device() enrols a peer straight in the store, without a join over the network.
 * From there a test connects a peer to a protocol and either asks single questions with ask_as or
 * keeps a stream open with open_watch and next_as. start() must come before device() and
 * connect(), which read the control endpoint, and stop() ends the test.
 */
#pragma once
// A control server on a real store in a temp folder, its endpoint on
// loopback serving the network services through the router, and devices
// whose endpoints are enrolled in one network, each a real peer.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <memory>
#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "control/server/control_server.hpp"
#include "control/services/console_views.hpp"
#include "control/services/dns_server.hpp"
#include "control/services/https_server.hpp"
#include "control/services/network_server.hpp"
#include "control/services/subnet_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/body.hpp"
#include "proto/frame.hpp"

namespace quorvel::services::testing {

using p2p::testing::must;
using p2p::testing::run;

// A guard against a hung test only; nothing is timed.
inline constexpr auto hang_guard = std::chrono::seconds(60);

// Copies share one endpoint, so closing it through the copy that World keeps also closes it for
// the test's own.
struct Peer {
  std::shared_ptr<p2p::Endpoint> endpoint;
  proto::EndpointId id() const { return endpoint->id(); }
};

// One question on its own stream: the request frame, then one answer frame.
inline Task<std::vector<std::uint8_t>> ask(p2p::Connection& conn, std::vector<std::uint8_t> body) {
  auto opened = co_await conn.open_bi_stream();
  auto stream = must(std::move(opened));
  auto wrote = co_await proto::write_frame(*stream.send, body);
  EXPECT_TRUE(wrote);
  auto read = proto::read_frame(*stream.recv, proto::MAX_FRAME_LEN);
  auto answer = co_await with_timeout(hang_guard, std::move(read));
  // Two layers can fail: the outer one is the wait, the inner one the read of the frame. Either is
  // recorded as a test failure and gives an empty body, so the caller goes on instead of hanging.
  if (!answer || !*answer) {
    ADD_FAILURE() << "no answer";
    co_return std::vector<std::uint8_t>{};
  }
  co_return std::move(**answer);
}

// On an answer that does not decode, the failure is recorded and a default Answer returned, so
// Answer must be default-constructible. For a variant the default is its first alternative, which
// a test should not mistake for a real reply.
template <class Answer, class Request>
Task<Answer> ask_as(p2p::Connection& conn, const Request& request) {
  std::vector<std::uint8_t> request_body = proto::encode_body(request);
  auto body = co_await ask(conn, std::move(request_body));
  auto decoded = proto::decode_body<Answer>(body);
  EXPECT_TRUE(decoded) << "answer does not decode";
  co_return decoded ? std::move(*decoded) : Answer{};
}

// A watch stream: the request sent, its answers read one at a time.
struct Watch {
  // Holds both directions, so the stream stays open between answers for as long as the Watch
  // lives.
  p2p::QuicBiStream stream;
};

// Each call takes the next frame of the stream, so the calls must follow the order in which
// answers are sent. An ended stream fails the test and gives a default Answer.
template <class Answer>
Task<Answer> next_as(Watch& watch) {
    auto read = proto::read_frame(*watch.stream.recv, proto::MAX_FRAME_LEN);
    auto body = co_await with_timeout(hang_guard, std::move(read));
    if (!body || !*body) {
      ADD_FAILURE() << "the watch ended";
      co_return Answer{};
    }
    auto decoded = proto::decode_body<Answer>(**body);
    EXPECT_TRUE(decoded);
    co_return decoded ? std::move(*decoded) : Answer{};
}

// Returns once the request is written, without waiting for a reply; the first answer is left for
// next_as.
template <class Request>
Task<Watch> open_watch(p2p::Connection& conn, const Request& request) {
  auto opened = co_await conn.open_bi_stream();
  Watch w{must(std::move(opened))};
  const std::vector<std::uint8_t> body = proto::encode_body(request);
  auto wrote = co_await proto::write_frame(*w.stream.send, body);
  EXPECT_TRUE(wrote);
  co_return w;
}

class World {
 public:
  explicit World(boost::asio::any_io_executor ex) : ex_(ex) {
    auto opened = store::store_open(dir_.path() / "control.db");
    // Throws because gtest's ASSERT macros return from the function, which does not work in a
    // constructor.
    if (!opened) throw std::runtime_error(opened.error().display());
    server_.emplace(server::new_control_server(std::move(*opened)));
    auto s = server_->lock_store();
    network = *store::store_create_network(s, "office", store::InitialPolicy::DenyAll, std::nullopt, now());
    other_network = *store::store_create_network(s, "home", store::InitialPolicy::DenyAll, std::nullopt, now());
  }

  server::ControlServer& server() { return *server_; }
  // The update service whose releases the console lists; after start().
  const updates::UpdateServer& updates() const { return *updates_; }
  std::uint64_t now() const { return real_clock().now_ms(); }

  // The control endpoint with the four services; call once, in the body.
  void start() {
    // The endpoint must accept the same protocols that get a handler on the router below; a new
    // service has to be added in both places.
    control_ = must(p2p::Endpoint::bind(ex_, crypto::SecretKey::generate(),
                                        {std::string(network_protocol), std::string(dns_protocol),
                                         std::string(subnet_protocol), std::string(https_protocol),
                                         std::string(signin::console_protocol)},
                                        p2p::testing::loopback_options()));
    router_ = std::make_unique<p2p::Router>(ex_, control_);
    router_->add(std::string(network_protocol), std::make_shared<NetworkServer>(*server_));
    router_->add(std::string(dns_protocol), std::make_shared<DnsServer>(*server_));
    router_->add(std::string(subnet_protocol), std::make_shared<SubnetServer>(*server_));
    router_->add(std::string(https_protocol), std::make_shared<HttpsServer>(*server_));
    // Must exist before the console service, whose views are built from it.
    updates_.emplace(*server_, dir_.path() / "updates", release_key.public_key());
    router_->add(std::string(signin::console_protocol),
                 std::make_shared<signin::ConsoleServer>(*server_, console_views(*updates_)));
    // Comes after all handlers are added, so the first connection already finds its service.
    router_->start();
  }

  // A device of `net` (the office when empty), enrolled with its own endpoint.
  Peer device(proto::DeviceKind kind, proto::Role role = proto::Role::Member, std::string net = {},
              std::string name = {}) {
    if (net.empty()) net = network;
    // Bound before the join, because the store enrols the device under this endpoint's id.
    Peer p{must(p2p::Endpoint::bind(ex_, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()))};
    // Gives the peer the control endpoint's loopback address directly, so connecting needs no
    // lookup.
    p.endpoint->add_addresses(control_->id(), {control_->local_addr()});
    auto s = server_->lock_store();
    store::JoinKeySpec spec{.kind = kind, .role = role};
    if (kind == proto::DeviceKind::Client) {
      const std::string email = "p" + std::to_string(++people_) + "@example.com";
      (void)store::store_add_user(s, net, email, role, std::nullopt, now());
      spec.person = email;
      // Admin keys are given a lifetime of 3600 seconds, one hour; for other roles the field keeps
      // its default.
      if (role == proto::Role::Admin) spec.lifetime_secs = 3600;
    }
    auto key = store::store_create_join_key(s, net, spec, {}, now());
    if (!key) throw std::runtime_error(key.error().display());
    // Only unnamed devices move the counter, so the first of them is dev1 however many named ones
    // came before.
    if (name.empty()) name = "dev" + std::to_string(++devices_);
    auto joined = store::store_join(s, key->key, p.id(), {name, "linux", "x86_64", "1.0.0"}, now());
    if (!joined) throw std::runtime_error(joined.error().display());
    peers_.push_back(p);
    return p;
  }

  Task<std::shared_ptr<p2p::Connection>> connect(const Peer& p, std::string_view protocol) {
    // Copied, so the name does not depend on the caller's view staying valid while the connect is
    // under way.
    std::string name(protocol);
    auto connected = co_await p.endpoint->connect(control_->id(), std::move(name));
    co_return must(std::move(connected));
  }

  proto::EndpointId control_id() const { return control_->id(); }
  p2p::SocketAddr control_addr() const { return control_->local_addr(); }

  std::string name_of(const Peer& p) {
    auto s = server_->lock_store();
    return (*store::store_get_device(s, p.id()))->device.name;
  }

  // Closes the peers first and then the router. It needs start() to have run, as it uses the
  // router without a check.
  Task<void> stop() {
    for (auto& p : peers_) co_await p.endpoint->close();
    must(co_await router_->shutdown());
  }

  std::string network;
  std::string other_network;
  // The key of the releases that the console lists.
  crypto::SecretKey release_key = crypto::SecretKey::generate();

 private:
  boost::asio::any_io_executor ex_;
  // Declared before server_, so it is built first and destroyed after it: the store is closed
  // before its folder goes.
  quorvel::testing::TempDir dir_;
  std::optional<server::ControlServer> server_;
  std::optional<updates::UpdateServer> updates_;
  std::shared_ptr<p2p::Endpoint> control_;
  std::unique_ptr<p2p::Router> router_;
  std::vector<Peer> peers_;
  int people_ = 0;
  int devices_ = 0;
};

}  // namespace quorvel::services::testing
