#pragma once
// The watch stream of the control protocol: one long-lived bidirectional
// stream a device keeps to the control server, one message a frame.
//
//   device  -> control   ControlRequest Watch(info)      the stream's first frame
//   control -> device    WatchEvent                      the first within the caller's time limit
//   device  -> control   StreamReport Addresses(addrs)   right after the first event
//   control -> device    WatchEvent ...                  the network's state and every change
//   device  -> control   StreamReport Half / AuditRecords as they arise
//
//   WatchEvent    0 Snapshot{network, device, devices[], relays[], fallback[]~, policy~, reports?~}
//                 1 AuditPosition{log, seq, flag~}  2 Gone  3 Error(ControlError)
//                 4 ReportConnections{other?}  5 Twins{twins[]}
//   StreamReport  0 Addresses(DeviceAddrs)  1 AuditRecords(SignedRecord[])  2 Half(Half)
//   Twin          device(32) served refused
//
// Fields marked ~ are read leniently (an older server stops before them). An
// event that does not decode but whose kind number is 5 or more comes from a
// newer server and is dropped (so does a Twins an older reader does not
// know); any other failure ends the watch.
//
// Twins: the devices this watch shows whose key runs on two computers at
// once (a state folder copied with a disk or a VM image): the control plane
// serves the watch from the place `served` (an address, or a relay's URL)
// and refuses the one from `refused`. Sent whenever the list changes, the
// empty list once none is left. The refused device's watch gets an Error
// of code Forbidden whose message starts with key_in_use_elsewhere_text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/audit.hpp"
#include "proto/body.hpp"
#include "proto/control_answer.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

namespace watch_event {
// The whole picture; each Snapshot replaces the one before.
struct Snapshot {
  std::string network;
  Device device;  // this device as the network knows it
  std::vector<Device> devices;
  std::vector<std::string> relays;
  std::vector<std::string> fallback;
  std::vector<std::uint8_t> policy;  // the run-as policy in its stored form
  std::optional<Reports> reports;
  QV_RECORD(Snapshot, network, device, devices, relays, fallback, policy, reports)
  QV_LENIENT_FROM(4)
};
// Where the control server stands with this device's audit records: `seq`
// is one past the newest record it holds (log 0, seq 1 when it holds none).
struct AuditPosition {
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  bool flag = false;
  QV_RECORD(AuditPosition, log, seq, flag)
  QV_LENIENT_FROM(2)
};
// This device no longer belongs to the network.
struct Gone {
  QV_RECORD(Gone)
};
struct Error {
  ControlError error;
  QV_TUPLE(Error, error)
};
// Report the connections to `other` again now (absent: all of them).
struct ReportConnections {
  std::optional<OtherEnd> other;
  QV_RECORD(ReportConnections, other)
};
struct Twin {
  EndpointId device{};
  std::string served;
  std::string refused;
  QV_RECORD(Twin, device, served, refused)
};
struct Twins {
  std::vector<Twin> twins;
  QV_TUPLE(Twins, twins)
};
}  // namespace watch_event

inline constexpr std::string_view key_in_use_elsewhere_text = "this device's key is in use on another computer";
// What to do about the key of a device of `kind` named `name` in `network`
// (by the network's name) that runs on two computers at once: "one of the
// two computers runs a copy of the other's state folder ...: keep the
// computer that should be nas and join the other one as a machine of its
// own: on it, ...". Which one is the copy only a person can tell: the one
// that ran first may be the copy, started while the original was down.
std::string join_copy_advice(DeviceKind kind, std::string_view name, std::string_view network);

using WatchEvent = std::variant<watch_event::Snapshot, watch_event::AuditPosition, watch_event::Gone,
                                watch_event::Error, watch_event::ReportConnections, watch_event::Twins>;

// The kinds of the first version of the watch stream: one of a later kind
// that does not decode is dropped.
inline constexpr std::size_t first_watch_event_kinds = 5;

namespace stream_report {
struct Addresses {
  DeviceAddrs addrs;
  QV_TUPLE(Addresses, addrs)
};
struct AuditRecords {
  std::vector<SignedRecord> records;
  QV_TUPLE(AuditRecords, records)
};
struct Half {
  proto::Half half;
  QV_TUPLE(Half, half)
};
}  // namespace stream_report

using StreamReport = std::variant<stream_report::Addresses, stream_report::AuditRecords, stream_report::Half>;

Decoded<WatchEvent> decode_control_stream_message(std::span<const std::uint8_t> body);

// One frame body of the watch stream as the reader treats it: the event; no
// event for a kind only a newer server sends (drop it and read on); or the
// decode error that ends the watch.
Decoded<std::optional<WatchEvent>> read_watch_event(std::span<const std::uint8_t> body);

}  // namespace quorvel::proto
