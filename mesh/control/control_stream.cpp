/*
 * Runs the two directions of a watch stream as separate coroutines: the reader turns frames into
 * channel items, the writer turns due halves into frames. Each pass of the writer works out
 * whether reports are on, tells the registry, then waits for a setting to change or a half to fall
 * due. Both send_locked and the writer take the lock in SharedSend, so that their frames cannot
 * mix on the stream.
 */
#include "mesh/control/control_stream.hpp"

#include <fmt/format.h>

#include "proto/frame.hpp"

namespace quorvel::mesh {

Task<Result<void>> send_locked(SharedSend& send, std::span<const std::uint8_t> body) {
  // The permit lives until the return, so the lock also covers the time in which the write is
  // suspended.
  auto permit = co_await send.lock.acquire();
  if (!permit) co_return fail(std::move(permit).error());
  auto wrote = co_await proto::write_frame(*send.stream, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return Result<void>{};
}

Task<void> control_stream_reader(std::unique_ptr<RecvStream> recv, Channel<ControlStreamItem> items) {
  for (;;) {
    auto read = co_await proto::read_frame_or_end(*recv, proto::MAX_FRAME_LEN);
    if (!read) {
      ControlStreamItem failed = fail(read.error().text());
      (void)co_await items.send(std::move(failed));
      break;
    }
    // A clean end of the stream: the channel closes ("watch stream ended").
    if (!*read) break;
    const std::vector<std::uint8_t>& body = **read;
    auto message = proto::decode_control_stream_message(body);
    if (!message) {
      // Only a kind beyond the known ones is passed over; a known kind that does not decode goes
      // on to the failure below and ends the reader.
      if (proto::is_newer_kind(body, watch_message_kinds)) continue;
      ControlStreamItem failed = fail(fmt::format(
          "decode: {} (the other side runs another version of Quorvel: one of the two needs an update)",
          message.error().text()));
      (void)co_await items.send(std::move(failed));
      break;
    }
    auto sent = co_await items.send(std::move(*message));
    if (!sent) break;
  }
  // Each break above leads here, so a failure item is sent before the channel closes.
  items.close();
}

// Server on with rules off gives off, server off with rules on gives on, and an unknown server
// setting gives off whatever the rules say.
bool reports_on(const std::optional<proto::Reports>& server, const std::optional<bool>& rules) {
  if (!server) return false;
  return rules ? *rules : server->on;
}

Task<void> control_stream_writer(std::shared_ptr<SharedSend> send, ServerReports server, RulesReports rules,
                                 std::shared_ptr<HalvesRegistry> registry) {
  auto server_reader = server.reader();
  auto rules_reader = rules.reader();
  bool rules_watched = true;
  bool first_pass = true;
  // The wish goes with the writer however it ends, cancelled included.
  struct Leave {
    // A plain reference is enough: this local is destroyed before the shared_ptr parameter that
    // keeps the registry alive.
    HalvesRegistry& registry;
    std::uint64_t writer;
    ~Leave() { registry.remove_wish(writer); }
  } leave{*registry, registry->new_writer()};
  const auto writer = leave.writer;
  for (;;) {
    const bool on = reports_on(server_reader.get(), rules_reader.get());
    const bool switched = registry->set_wish(writer, on);
    // The flag is cleared only by a pass with reports on, so a writer that starts while they are
    // off still makes this check when they first come on.
    if (on) {
      // Another stream may have had every half already: this one needs them too.
      if (first_pass && !switched) registry->report_again(std::nullopt);
      first_pass = false;
    }
    auto waited = co_await next_report_event(*registry, server_reader, rules_reader, rules_watched, on);
    if (auto* changed = std::get_if<report_event::SettingChanged>(&waited)) {
      if (changed->gone) break;
      continue;
    }
    auto* due = std::get_if<report_event::HalfDue>(&waited);
    if (!due) continue;
    // The permit belongs to this pass of the loop, so every continue or break below gives the lock
    // back.
    auto permit = co_await send->lock.acquire();
    if (!permit) break;
    // Reports may have been turned off while this one waited for the lock.
    if (!reports_on(server.get(), rules.get())) continue;
    const proto::StreamReport report = proto::stream_report::Half{std::move(due->half)};
    const auto body = proto::encode_body(report);
    if (body.size() > proto::MAX_FRAME_LEN) break;
    auto wrote = co_await proto::write_frame(*send->stream, body);
    if (!wrote) break;
  }
}

}  // namespace quorvel::mesh
