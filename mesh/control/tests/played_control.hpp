#pragma once
// The control-plane client's tests: how a device reaches the control plane
// under test, and a control plane on quorvel/control/4 played by a test on a
// real endpoint: for each of its connections, in turn, it reads one request
// and answers it with the next of its answers, then waits for the device to
// close.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "mesh/control/control_client.hpp"
#include "mesh/control/trust_client.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::testing {

// Where a device reaches the control plane under test.
inline RulesClient client_of(std::shared_ptr<p2p::Endpoint> endpoint, const proto::EndpointId& control,
                             p2p::SocketAddr at) {
  RulesClient client;
  client.endpoint = std::move(endpoint);
  client.control = control;
  client.control_direct = {at};
  return client;
}

struct PlayedControl {
  std::shared_ptr<p2p::Endpoint> endpoint;
  // The requests it read, in order (written by its task).
  std::shared_ptr<std::vector<proto::ControlRequest>> requests = std::make_shared<std::vector<proto::ControlRequest>>();
};

inline Task<void> play_control_answers(PlayedControl played, std::vector<proto::ControlAnswer> answers) {
  for (const auto& answer : answers) {
    auto conn = co_await played.endpoint->accept();
    if (!conn) co_return;
    auto stream = co_await (*conn)->accept_bi_stream();
    if (!stream) co_return;
    auto body = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    if (body) {
      if (auto request = proto::decode_control_request(*body)) played.requests->push_back(std::move(*request));
    }
    auto bytes = proto::encode_control_answer(answer);
    (void)co_await proto::write_frame(*stream->send, bytes);
    (void)co_await stream->send->finish();
    (void)co_await (*conn)->closed();
  }
}

// Binds the played control plane on loopback and starts its task.
inline PlayedControl play_control(boost::asio::any_io_executor ex, std::vector<proto::ControlAnswer> answers) {
  PlayedControl played;
  played.endpoint = p2p::testing::must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(),
                                                           {std::string(control_protocol_name)},
                                                           p2p::testing::loopback_options()));
  boost::asio::co_spawn(ex, play_control_answers(played, std::move(answers)), boost::asio::detached);
  return played;
}

}  // namespace quorvel::mesh::testing
