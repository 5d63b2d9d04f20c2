#pragma once
// The network services' own framing as the tests speak it (one question on
// a stream of its own, a watch read answer by answer), and the devices of
// the services' test world.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <memory>
#include <string>
#include <vector>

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
#include "control/world/world.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/body.hpp"
#include "proto/frame.hpp"

namespace quorvel::services::testing {

using quorvel::testing::hang_guard;
using quorvel::testing::must;
using quorvel::testing::run;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;

// One question on its own stream: the request frame, then one answer frame.
inline Task<std::vector<std::uint8_t>> ask(p2p::Connection& conn, std::vector<std::uint8_t> body) {
  auto opened = co_await conn.open_bi_stream();
  auto stream = must(std::move(opened));
  auto wrote = co_await proto::write_frame(*stream.send, body);
  EXPECT_TRUE(wrote);
  auto read = proto::read_frame(*stream.recv, proto::MAX_FRAME_LEN);
  auto answer = co_await with_timeout(hang_guard, std::move(read));
  if (!answer || !*answer) {
    ADD_FAILURE() << "no answer";
    co_return std::vector<std::uint8_t>{};
  }
  co_return std::move(**answer);
}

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
  p2p::QuicBiStream stream;
};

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

template <class Request>
Task<Watch> open_watch(p2p::Connection& conn, const Request& request) {
  auto opened = co_await conn.open_bi_stream();
  Watch w{must(std::move(opened))};
  const std::vector<std::uint8_t> body = proto::encode_body(request);
  auto wrote = co_await proto::write_frame(*w.stream.send, body);
  EXPECT_TRUE(wrote);
  co_return w;
}

// The services' networks let nothing through until their rules say so.
inline quorvel::testing::WorldOptions deny_all() {
  quorvel::testing::WorldOptions options;
  options.policy = store::InitialPolicy::DenyAll;
  return options;
}

// A device of `net` (the first network when empty) that joins with a key
// of its own; a client is a new person's, with the key's role.
inline Task<quorvel::testing::WorldDevice> join_peer(quorvel::testing::World& w, proto::DeviceKind kind,
                                                     proto::Role role = proto::Role::Member, std::string net = {},
                                                     std::string name = {}) {
  const std::size_t n = w.stored_devices(net).size() + 1;
  quorvel::testing::JoinAs as;
  as.kind = kind;
  as.role = role;
  as.network = net;
  as.host = name.empty() ? "dev" + std::to_string(n) : name;
  as.version = "1.0.0";
  if (kind == proto::DeviceKind::Client) {
    const std::string email = "p" + std::to_string(n) + "@example.com";
    w.add_person(email, role, std::nullopt, net);
    as.person = email;
  }
  co_return co_await w.join(std::move(as));
}

}  // namespace quorvel::services::testing
