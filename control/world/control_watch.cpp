/*
 * Opens a control connection for a device, sends a Watch request on a two-way stream and lets a
 * reader feed what arrives into a channel. next() takes from that channel under a time limit, and
 * report() writes on the sending half of the same stream.
 */
#include "control/world/control_watch.hpp"

namespace quorvel::testing {

Task<Result<ControlWatch>> ControlWatch::open(boost::asio::any_io_executor ex, WorldDevice& device,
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
  // Detached: open() returns while the reader goes on filling the channel.
  boost::asio::co_spawn(ex, std::move(reader), boost::asio::detached);
  co_return watch;
}

Task<Result<proto::WatchEvent>> ControlWatch::next() {
  auto receiving = items.recv();
  auto item = co_await with_timeout(real_clock(), hang_guard, std::move(receiving));
  // The outer level is empty when hang_guard runs out, the inner one when the channel gives no
  // item.
  if (!item) co_return fail("no watch message in time");
  if (!*item) co_return fail("the watch ended");
  co_return std::move(**item);
}

Task<Result<void>> ControlWatch::report(proto::StreamReport report) {
  auto body = proto::encode_body(report);
  co_return co_await mesh::send_locked(*send, body);
}

}  // namespace quorvel::testing
