#include "mesh/control/control_stream.hpp"

#include <fmt/format.h>

#include "proto/frame.hpp"

namespace quorvel::mesh {

Task<Result<void>> send_locked(SharedSend& send, std::span<const std::uint8_t> body) {
  auto permit = co_await send.lock.acquire();
  if (!permit) co_return fail(std::move(permit).error());
  auto wrote = co_await proto::write_frame(*send.stream, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return Result<void>{};
}

Task<void> control_stream_reader(std::unique_ptr<RecvStream> recv, Channel<ControlStreamItem> items) {
  for (;;) {
    auto body = co_await proto::read_frame(*recv, proto::MAX_FRAME_LEN);
    if (!body) {
      (void)co_await items.send(fail(body.error().text()));
      break;
    }
    auto message = proto::decode_control_stream_message(*body);
    if (!message) {
      if (proto::is_newer_kind(*body, watch_message_kinds)) continue;
      (void)co_await items.send(fail(fmt::format(
          "decode: {} (the other side runs another version of Quorvel: one of the two needs an update)",
          message.error().text())));
      break;
    }
    auto sent = co_await items.send(std::move(*message));
    if (!sent) break;
  }
  items.close();
}

bool reports_on(const std::optional<proto::Reports>& server, const std::optional<bool>& rules) {
  if (!server) return false;
  return rules ? *rules : server->on;
}

Task<void> control_stream_writer(std::shared_ptr<SharedSend> send, Watch<std::optional<proto::Reports>> server,
                                 Watch<std::optional<bool>> rules, Channel<proto::StreamReport> reports) {
  auto server_reader = server.reader();
  auto rules_reader = rules.reader();
  for (;;) {
    if (!reports_on(server_reader.get(), rules_reader.get())) {
      if (!co_await server_reader.changed()) co_return;
      continue;
    }
    auto report = co_await reports.recv();
    if (!report) co_return;
    if (server.closed()) co_return;
    auto permit = co_await send->lock.acquire();
    if (!permit) co_return;
    // Reports may have been turned off while this one waited.
    if (!reports_on(server.get(), rules.get())) continue;
    auto body = proto::encode_body(*report);
    if (body.size() > proto::MAX_FRAME_LEN) co_return;
    auto wrote = co_await proto::write_frame(*send->stream, body);
    if (!wrote) co_return;
  }
}

}  // namespace quorvel::mesh
