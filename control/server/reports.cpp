/*
 * Takes reports off a device's watch stream and acts on them. read_reports filters, limits and
 * decodes the frames and pushes them into a ReportQueue; the watch pops them and gives them to
 * handle_report, which updates the address table, the audit records or the halves. The queue links
 * the two ends: a full queue holds the reader back, close tells the reader that the watch has
 * ended, and reader_gone tells the watch that no more will come. ask_device_report_now goes the
 * other way and asks the streams that have sent a half.
 */
#include "control/server/reports.hpp"

#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "control/store/audit_intake.hpp"
#include "control/store/connection_map.hpp"
#include "control/store/report_cleaning.hpp"
#include "p2p/socket_addr.hpp"
#include "proto/frame.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

// read_reports waits this long after queueing an address report, and the longer time below after
// the limiter drops a frame of a later kind.
constexpr auto pause_after_addrs = std::chrono::seconds(1);
constexpr auto pause_after_later_kind = std::chrono::seconds(2);

// The body's first number, when it is a varint of at most 10 bytes that
// fits in 32 bits.
std::optional<std::uint32_t> first_number(std::span<const std::uint8_t> body) {
  // Seven bits per byte, lowest first: the bytes 0x96 0x01 give 22 + (1 << 7) = 150.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < body.size() && i < 10; ++i) {
    value |= static_cast<std::uint64_t>(body[i] & 0x7F) << (7 * i);
    if (body[i] < 0x80) {
      // A 32-bit number needs at most five bytes, so a longer form is turned down even when its
      // value is small.
      if (i >= 5 || value > 0xFFFFFFFFULL) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

// Finds the ASCII controls, DEL and the two-byte C1 controls, moving on by whole UTF-8 characters.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 32 || lead == 127) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (lead == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    i += utf8_char_bytes(lead);
  }
  return false;
}

bool is_socket_address(std::string_view text) {
  // Host names stay out: only an address with its port.
  if (text.empty()) return false;
  auto parsed = p2p::SocketAddr::parse(text);
  if (!parsed) return false;
  // In a form without brackets only digits and dots may stand before the last colon.
  // "localhost:80" fails on its first letter, and an IPv6 address without brackets fails on the
  // colons that are left.
  if (text.front() != '[') {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    for (char c : text.substr(0, colon)) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
    }
  }
  return true;
}

}  // namespace

// ---- the queue -----------------------------------------------------------------

Task<bool> ReportQueue::push(proto::StreamReport report) {
  for (;;) {
    // The epoch is read before the state is looked at, so that a change between the look and the
    // wait still ends the wait. The mutex is released before the wait, since try_pop and close
    // need it to make that change.
    const auto epoch = changed_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (queue_.size() < report_queue_depth) {
        queue_.push_back(std::move(report));
        break;
      }
    }
    co_await changed_.wait(epoch);
  }
  wake_->notify_all();
  co_return true;
}

// Does not wait: an empty queue gives nothing. Taking a report makes room, so changed_ is notified
// for a push that waits on a full queue.
std::optional<proto::StreamReport> ReportQueue::try_pop() {
  std::optional<proto::StreamReport> out;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
  }
  changed_.notify_all();
  return out;
}

// Both parts matter: the reader may leave while reports are still queued, and those must be taken
// before the watch counts the queue as done.
bool ReportQueue::done() const {
  std::lock_guard lock(mutex_);
  return reader_gone_ && queue_.empty();
}

// Wakes a reader that waits in push or pause. Reports already queued stay and can still be popped.
void ReportQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool ReportQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Two sides wait for this: reader_ended on changed_, and the watch on its own notifier, where it
// can then see done().
void ReportQueue::reader_gone() {
  {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
  }
  changed_.notify_all();
  wake_->notify_all();
}

// changed_ also fires when a report is popped, so each wake looks at the clock again and waits for
// what is left. A pause of 1 s woken after 300 ms goes on for 700 ms.
Task<void> ReportQueue::pause(Clock& clock, Duration d) {
  const auto until = clock.steady_now() + d;
  for (;;) {
    const auto epoch = changed_.epoch();
    if (closed()) co_return;
    const auto now = clock.steady_now();
    if (now >= until) co_return;
    auto waiting = changed_.wait(epoch);
    (void)co_await with_timeout(clock, until - now, std::move(waiting));
  }
}

// Looks only at the reader's flag; reports may still be in the queue when it returns.
Task<void> ReportQueue::reader_ended() {
  for (;;) {
    const auto epoch = changed_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (reader_gone_) co_return;
    }
    co_await changed_.wait(epoch);
  }
}

// ---- the reader ------------------------------------------------------------------

Task<void> read_reports(ControlServer server, RecvStream& recv, EndpointId device, std::string device_name,
                        std::shared_ptr<Limiter> halves, std::size_t frame_limit, std::shared_ptr<ReportQueue> queue) {
  for (;;) {
    if (queue->closed()) break;
    auto body = co_await proto::read_frame(recv, frame_limit);
    // The queue may have closed while the read was waiting; a frame that arrived meanwhile is
    // dropped.
    if (!body || queue->closed()) break;
    // The kind is read before decoding, so that a kind this program does not know can be skipped.
    // Decoding it would fail and end the reader. Kinds 0 and 1 pass the limiter by.
    const auto kind = first_number(*body);
    if (kind && *kind >= 2) {
      if (!halves->allow(device, true, server.clock().steady_now())) {
        log().debug("too many halves, one dropped device={}", device_name);
        // A dropped half costs no wait, but a later kind over the limit holds up the next read for
        // two seconds.
        if (*kind >= 3) co_await queue->pause(server.clock(), pause_after_later_kind);
        continue;
      }
      // Within the limit, a frame of kind 3 or more, or a half of more than 4096 bytes, is dropped
      // and the stream goes on.
      if (*kind >= 3 || body->size() > max_half_frame_bytes) {
        log().debug("a frame dropped: of a later version, or too large device={} bytes={}", device_name,
                    body->size());
        continue;
      }
    }
    auto report = proto::decode_body<proto::StreamReport>(*body);
    if (!report) break;
    // Asked before the report is moved into the queue.
    const bool addrs = std::holds_alternative<proto::stream_report::Addresses>(*report);
    if (auto queued = co_await queue->push(std::move(*report)); !queued) break;
    if (addrs) co_await queue->pause(server.clock(), pause_after_addrs);
  }
  // Every way out of the loop leads here. Without this call reader_ended would wait on and done()
  // would stay false.
  queue->reader_gone();
}

// ---- handling --------------------------------------------------------------------

void forget_addresses_of_the_gone(const ControlServer& server) {
  auto& table = server.inner().addrs;
  const auto ids = table.ids();
  std::vector<EndpointId> gone;
  {
    auto locked = server.lock_store();
    for (const auto& id : ids) {
      auto found = store::store_get_device(locked, id);
      // Only a lookup that succeeded and found no device counts as gone; after a store error the
      // addresses stay.
      if (found && !*found) gone.push_back(id);
    }
  }
  for (const auto& id : gone) table.erase(id);
  table.looked();
}

// Entries that fail a check do not use up a place: of five relays whose second holds a control
// character, the first, third, fourth and fifth are kept.
proto::DeviceAddrs kept_addrs(const proto::DeviceAddrs& reported) {
  proto::DeviceAddrs out;
  for (const auto& relay : reported.relays) {
    if (out.relays.size() == max_reported_relays) break;
    if (relay.size() > max_reported_relay_bytes || has_control_character(relay)) continue;
    out.relays.push_back(relay);
  }
  for (const auto& direct : reported.direct) {
    if (out.direct.size() == max_reported_direct) break;
    if (is_socket_address(direct)) out.direct.push_back(direct);
  }
  return out;
}

// An unexpected audit shipment is the one report that returns an error and so ends the watch.
// Store failures are logged and the stream goes on.
Result<void> handle_report(const ControlServer& server, const Caller& caller, Stream& registration,
                           proto::StreamReport report) {
  const auto& device = caller.device;
  if (auto* addrs = std::get_if<proto::stream_report::Addresses>(&report)) {
    auto kept = kept_addrs(addrs->addrs);
    // Read before set replaces the entry, so that the network hears only of a first report or of
    // addresses that differ after cleaning.
    auto before = server.inner().addrs.get(device.id);
    if (server.inner().addrs.set(device.id, kept)) forget_addresses_of_the_gone(server);
    if (!before || !(*before == kept)) announce_device_change(server, caller.network, device.id);
    return {};
  }
  if (auto* audit = std::get_if<proto::stream_report::AuditRecords>(&report)) {
    if (device.kind == proto::DeviceKind::Client || audit->records.size() > max_audit_batch) {
      return fail(fmt::format("unexpected audit shipment from {}", device.name));
    }
    // The lambda keeps the store lock to this one call; it is released before the audit entries
    // below are written.
    store::StoreResult<store::AuditIntake> taken = [&] {
      auto locked = server.lock_store();
      return store::store_take_audit_records(locked, caller.network, device.id, audit->records);
    }();
    if (!taken) {
      log().warn("storing audit records: {} device={}", taken.error().display(), device.name);
      return {};
    }
    // One batch can have several of these faults, so the three checks stand side by side and each
    // writes its own audit entry.
    if (taken->bad_sig != 0) {
      log().warn("refused audit records with bad signatures device={} count={}", device.name, taken->bad_sig);
      record_audit(server, caller.network, std::nullopt,
                   fmt::format("refused {} audit record(s) from {} that are not signed with its key", taken->bad_sig,
                               device.name));
    }
    if (taken->oversized != 0) {
      log().warn("refused oversized audit records device={} count={}", device.name, taken->oversized);
      record_audit(server, caller.network, std::nullopt,
                   fmt::format("refused {} oversized audit record(s) from {}", taken->oversized, device.name));
    }
    if (!taken->differ.empty()) {
      const auto seqs = fmt::format("[{}]", fmt::join(taken->differ, ", "));
      log().warn("audit records differ from the stored copies device={} seqs={}", device.name, seqs);
      record_audit(server, caller.network, std::nullopt,
                   fmt::format("{} sent audit record(s) {} again with different content; the copies stored first "
                               "are kept",
                               device.name, seqs));
    }
    return {};
  }
  // The other two kinds have returned by now; a new kind of report needs its own branch above, or
  // this get throws.
  auto& half = std::get<proto::stream_report::Half>(report).half;
  log().debug("a half of a connection device={} connection={}", device.name, half.connection);
  // From now on ask_device_report_now counts this stream as one it can ask, even if storing the
  // half fails below.
  registration.sent_half = true;
  {
    auto locked = server.lock_store();
    auto kept = store::store_save_half(locked, caller.network, device.id, registration.id, half, server.now_ms());
    if (!kept) log().warn("keeping a half of a connection: {}", kept.error().display());
  }
  // Sent on in its cleaned form, whether or not the store kept it.
  server.inner().halves.send(HalfReport{device.id, store::clean_half(half)});
  return {};
}

// Offline means no stream at all. With two streams of which one has sent a half, only that one is
// asked and the answer is Sent.
proto::AskResult ask_device_report_now(const ControlServer& server, const EndpointId& device,
                                       const std::optional<proto::OtherEnd>& end) {
  const auto streams = server.inner().streams.of_device(device);
  if (streams.empty()) return proto::AskResult::Offline;
  bool asked = false;
  for (const auto& stream : streams) {
    if (!stream->sent_half) continue;
    stream->asks.ask(end);
    asked = true;
  }
  return asked ? proto::AskResult::Sent : proto::AskResult::TooOld;
}

}  // namespace quorvel::server
