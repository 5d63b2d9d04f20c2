#pragma once
// The reports a device sends on its watch stream: its addresses, audit
// records of machines, halves of its connections. A reader task takes them
// off the stream under size, kind and rate limits and queues them (8 deep)
// for the watch, which handles them one by one.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/notifier.hpp"
#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::server {

inline constexpr std::size_t client_report_frame_limit = 65536;
inline constexpr std::size_t agent_report_frame_limit = 16 * 1024 * 1024;
inline constexpr std::size_t max_half_frame_bytes = 4096;
inline constexpr std::size_t max_audit_batch = 256;
inline constexpr std::size_t report_queue_depth = 8;
inline constexpr std::size_t max_reported_relays = 4;
inline constexpr std::size_t max_reported_relay_bytes = 256;
inline constexpr std::size_t max_reported_direct = 32;

// The reports between the reader and the watch. Every push and the end wake
// the watch's notifier.
class ReportQueue {
 public:
  explicit ReportQueue(std::shared_ptr<Notifier> wake) : wake_(std::move(wake)) {}
  // Waits for room; false when the queue was closed (the watch ended).
  Task<bool> push(proto::StreamReport report);
  std::optional<proto::StreamReport> try_pop();
  // The reader has ended and everything it queued was taken.
  bool done() const;
  // The watch has ended: the reader stops at its next push.
  void close();
  bool closed() const;
  // Called by the reader when it ends.
  void reader_gone();
  // Waits until the reader has ended.
  Task<void> reader_ended();
  // The reader's pause: `d` on the clock, cut short when the queue closes.
  Task<void> pause(Clock& clock, Duration d);

 private:
  mutable std::mutex mutex_;
  std::deque<proto::StreamReport> queue_;
  bool closed_ = false;
  bool reader_gone_ = false;
  Notifier changed_;
  std::shared_ptr<Notifier> wake_;
};

// The reader task; it owns nothing of the stream but the reads, and ends
// when the stream ends or fails, a report does not decode, or the queue closes.
Task<void> read_reports(ControlServer server, RecvStream& recv, EndpointId device, std::string device_name,
                        std::shared_ptr<Limiter> halves, std::size_t frame_limit, std::shared_ptr<ReportQueue> queue);

// Drops the reported addresses of every device that is no longer enrolled.
void forget_addresses_of_the_gone(const ControlServer& server);

// What the watch does with one report; an error ends the watch.
Result<void> handle_report(const ControlServer& server, const Caller& caller, Stream& registration,
                           proto::StreamReport report);

// Asks every watch stream of `device` that has handed in a half to report
// about `end` (none: every connection) at once: Sent; Offline when the
// device has no watch stream; TooOld when none of its streams hands in halves.
proto::AskResult ask_device_report_now(const ControlServer& server, const EndpointId& device,
                                       const std::optional<proto::OtherEnd>& end);

// The addresses of a report that are kept: the first 4 clean relay texts and
// the first 32 socket addresses.
proto::DeviceAddrs kept_addrs(const proto::DeviceAddrs& reported);

}  // namespace quorvel::server
