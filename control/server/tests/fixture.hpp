#pragma once
// A real control server for the tests: its store in a temporary folder, its
// endpoint on 127.0.0.1 behind a router, one network with the keys the test
// asks for, and devices that reach it the way devices do (the control-plane
// client over their own endpoints).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "control/server/control_server.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/control_request.hpp"

namespace quorvel::server::testing {

// Only a guard against a hung test; nothing waits this long when it works.
inline constexpr auto hang_guard = std::chrono::seconds(60);

// The endpoint tests' harness: must(Result), run() on two threads, the
// CO_ASSERT macros.
using p2p::testing::must;
using p2p::testing::run;

template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

inline p2p::EndpointOptions loopback() { return p2p::testing::loopback_options(); }

struct TestServer {
  explicit TestServer(boost::asio::any_io_executor ex, Clock& clock = real_clock())
      : server(must(open_control_server(dir / "control.db", clock))) {
    endpoint = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(control_protocol)}, loopback()));
    server.inner().endpoint.set(endpoint);
    router = std::make_unique<p2p::Router>(ex, endpoint);
    router->add(std::string(control_protocol), std::make_shared<ControlServer>(server));
    router->start();
    auto locked = server.lock_store();
    network = must(store::store_create_network(locked, "office", store::InitialPolicy::AllowAll, std::nullopt,
                                               server.now_ms()));
  }

  // A ticket with a new key of the network.
  proto::JoinTicket ticket(proto::DeviceKind kind, proto::Role role, bool reusable = false) {
    auto locked = server.lock_store();
    store::JoinKeySpec spec;
    spec.kind = kind;
    spec.role = role;
    spec.reusable = reusable;
    if (role == proto::Role::Admin) spec.lifetime_secs = 3600;
    auto made = must(store::store_create_join_key(locked, network, spec, store::KeyMaker{}, server.now_ms()));
    return ticket_with(made.key);
  }
  proto::JoinTicket ticket_with(std::string key) const {
    proto::JoinTicket t;
    t.control = endpoint->id();
    t.control_addrs.direct = {endpoint->local_addr().text()};
    t.key = std::move(key);
    return t;
  }

  // Closes the devices' endpoints, then the server's, so that every task
  // of the test ends and the io_context runs out of work.
  Task<void> stop() {
    for (auto& e : devices) co_await e->close();
    auto down = router->shutdown(std::chrono::milliseconds(200));
    (void)co_await std::move(down);
    // A cancelled handler or watch may still be writing to the store (a slow
    // disk, a sanitizer build) with the test's clock: wait until they are done.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + hang_guard;
    while ((router->running() > 0 || server.inner().presence.size() > 0) &&
           std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  quorvel::testing::TempDir dir;
  ControlServer server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
  std::vector<std::shared_ptr<p2p::Endpoint>> devices;
};

inline proto::DeviceInfo info_of(std::string host) { return proto::DeviceInfo{std::move(host), "linux", "x86_64", "0.5.0"}; }

// A device with its own endpoint.
struct TestDevice {
  TestDevice(boost::asio::any_io_executor ex, TestServer& s)
      : endpoint(must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback()))),
        ticket(s.ticket_with("")) {
    s.devices.push_back(endpoint);
  }

  // One request on a connection of its own.
  Task<Result<proto::ControlAnswer>> ask(const proto::ControlRequestKind& request) {
    proto::ControlRequest full{proto::control_protocol_version, request};
    co_return co_await mesh::control_request(real_clock(), *endpoint, ticket, std::move(full));
  }
  // The refusal of an Error answer (a failed test when the answer is another).
  Task<proto::ControlError> refusal(const proto::ControlRequestKind& request) {
    auto answer = co_await ask(request);
    if (!answer) {
      if (const auto* refused = mesh::control_refusal(answer.error())) co_return *refused;
      ADD_FAILURE() << answer.error().text();
      co_return proto::ControlError{};
    }
    auto* error = proto::answer_error(*answer);
    if (!error) {
      ADD_FAILURE() << "no refusal";
      co_return proto::ControlError{};
    }
    co_return *error;
  }

  std::shared_ptr<p2p::Endpoint> endpoint;
  proto::JoinTicket ticket;
};

// A device's watch stream: the reader's items come through `items`.
struct TestWatch {
  std::shared_ptr<p2p::Connection> conn;
  std::shared_ptr<mesh::SharedSend> send;
  Channel<mesh::ControlStreamItem> items{mesh::control_stream_items};

  static Task<Result<TestWatch>> open(boost::asio::any_io_executor ex, TestDevice& device,
                                      const proto::DeviceInfo& info) {
    co_return co_await open(ex, *device.endpoint, device.ticket, info);
  }
  static Task<Result<TestWatch>> open(boost::asio::any_io_executor ex, p2p::Endpoint& endpoint,
                                      const proto::JoinTicket& ticket, const proto::DeviceInfo& info) {
    auto conn = co_await mesh::connect_control(real_clock(), endpoint, ticket);
    if (!conn) co_return fail(std::move(conn).error());
    auto stream = co_await (*conn)->open_bi_stream();
    if (!stream) co_return fail(std::move(stream).error());
    TestWatch watch;
    watch.conn = *conn;
    watch.send = std::make_shared<mesh::SharedSend>(std::move(stream->send));
    proto::ControlRequest request{proto::control_protocol_version, proto::control_request::Watch{info}};
    auto body = proto::encode_control_request(request);
    auto sent = co_await mesh::send_locked(*watch.send, body);
    if (!sent) co_return fail(std::move(sent).error());
    auto reader = mesh::control_stream_reader(std::move(stream->recv), watch.items);
    boost::asio::co_spawn(ex, std::move(reader), boost::asio::detached);
    co_return watch;
  }

  Task<Result<proto::WatchEvent>> next() {
    auto receiving = items.recv();
    auto item = co_await with_timeout(real_clock(), hang_guard, std::move(receiving));
    if (!item) co_return fail("no watch message in time");
    if (!*item) co_return fail("the watch ended");
    co_return std::move(**item);
  }

  // Reads until a state passes `pred`.
  template <class Pred>
  Task<Result<proto::watch_event::Snapshot>> until(const Pred& pred) {
    for (;;) {
      auto event = co_await next();
      if (!event) co_return fail(std::move(event).error());
      if (auto* state = std::get_if<proto::watch_event::Snapshot>(&*event); state && pred(*state)) co_return *state;
    }
  }

  Task<Result<void>> report(proto::StreamReport report) {
    auto body = proto::encode_body(report);
    co_return co_await mesh::send_locked(*send, body);
  }

  void end() { conn->close(0, "done"); }
};

inline const proto::Device* find_named(const std::vector<proto::Device>& devices, std::string_view name) {
  for (const auto& d : devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace quorvel::server::testing
