#pragma once
// A device's watch stream on quorvel/control/4, as the test reads it: the
// Watch request sent on a connection of its own, the stream's items read one
// at a time, reports sent back on the same stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "base/channel.hpp"
#include "base/timeout.hpp"
#include "control/world/world.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/control/sign_in_client.hpp"

namespace quorvel::testing {

struct ControlWatch {
  std::shared_ptr<p2p::Connection> conn;
  std::shared_ptr<mesh::SharedSend> send;
  Channel<mesh::ControlStreamItem> items{mesh::control_stream_items};

  static Task<Result<ControlWatch>> open(boost::asio::any_io_executor ex, WorldDevice& device,
                                         const proto::DeviceInfo& info) {
    auto conn = co_await mesh::connect_control(real_clock(), *device.endpoint, device.ticket);
    if (!conn) co_return fail(std::move(conn).error());
    auto stream = co_await (*conn)->open_bi_stream();
    if (!stream) co_return fail(std::move(stream).error());
    ControlWatch watch;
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

}  // namespace quorvel::testing
