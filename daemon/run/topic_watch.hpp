#pragma once
// Opening a watch on quorvel/network/1: one request on a new stream whose
// send half stays open while the watch runs, and a reader task that hands
// every answer to the consumer (mesh/network_watch.hpp). The connection is
// the consumer's to close.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

#include "mesh/control/trust_client.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/network_watch.hpp"
#include "proto/frame.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::daemon {

inline constexpr auto watch_connect_limit = std::chrono::seconds(30);

template <class Answer>
struct OpenTopicWatch {
  std::shared_ptr<p2p::Connection> conn;
  mesh::WatchChannel<Answer> answers = mesh::make_watch_channel<Answer>();
};

template <class Answer>
Task<Result<OpenTopicWatch<Answer>>> open_topic_watch(const mesh::RulesClient& client, proto::NetworkRequest request) {
  mesh::names::Link link{client, client.control};
  auto conn = co_await mesh::names::connect_topic(link, mesh::names::network_topic, watch_connect_limit);
  if (!conn) co_return fail(std::move(conn).error());
  (*conn)->set_keep_alive(mesh::watch_keep_alive);
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) {
    (*conn)->close(0, "done");
    co_return fail(std::move(stream).error().context("opening stream"));
  }
  auto sent = co_await proto::send_frame(*stream->send, request);
  if (!sent) {
    (*conn)->close(0, "done");
    co_return fail(sent.error().to_error());
  }
  OpenTopicWatch<Answer> open;
  open.conn = *conn;
  std::unique_ptr<RecvStream> recv = std::move(stream->recv);
  // The send half stays open while the watch runs; the reader holds it.
  auto reader = [](std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv,
                   mesh::WatchChannel<Answer> answers) -> Task<void> {
    co_await mesh::run_watch_reader<Answer>(std::move(recv), std::move(answers));
  }(std::move(stream->send), std::move(recv), open.answers);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(reader), boost::asio::detached);
  co_return open;
}

}  // namespace quorvel::daemon
