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
                                         const proto::DeviceInfo& info);

  Task<Result<proto::WatchEvent>> next();

  // Reads until a state passes `pred`.
  template <class Pred>
  Task<Result<proto::watch_event::Snapshot>> until(const Pred& pred) {
    for (;;) {
      auto event = co_await next();
      if (!event) co_return fail(std::move(event).error());
      if (auto* state = std::get_if<proto::watch_event::Snapshot>(&*event); state && pred(*state)) co_return *state;
    }
  }

  Task<Result<void>> report(proto::StreamReport report);

  void end() { conn->close(0, "done"); }
};

}  // namespace quorvel::testing
