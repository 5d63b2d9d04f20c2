#pragma once
// Starting a device's watch of its network on quorvel/control/4, on a
// connection the caller made (connect_control):
//
//   device -> control   frame: ControlRequest Watch(info) on a new stream   "opening watch stream"
//   control -> device   frame: the first WatchEvent within the caller's limit
//                              "reading the first watch event", "timed out waiting for the control plane";
//                              an Error event ends the start with its ControlError (ControlRefused)
//   device -> control   frame: StreamReport Addresses(this device's addresses)   "sending addresses"
//
// Then three tasks run beside the caller's watch loop, held with the
// connection: the reader (control_stream_reader) hands every event to the
// loop (next_watch_event), the writer (control_stream_writer) sends this
// device's connection halves while the network has reports on, and a
// follower of the keeper keeps the rules' report setting current and has the
// last state shown again when the signed rules change. Dropping the watch
// stops the three and closes the connection with 0 "bye".

#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/control/watch.hpp"
#include "mesh/halves.hpp"
#include "mesh/rules/keeper.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_stream.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

struct WatchStartArgs {
  // This device's endpoint id, by which it finds itself in the states.
  proto::EndpointId device{};
  proto::DeviceInfo info;
  // This device's own relay and direct addresses, sent after the first event.
  proto::DeviceAddrs addresses;
  Duration first_event_limit = control_answer_wait;
  // This device's keeper of the network's signed rules; none: shown as sent.
  std::shared_ptr<rules::Keeper> keeper;
  // The registry whose halves are reported; none: nothing is reported.
  std::shared_ptr<HalvesRegistry> halves;
  Clock* clock = &real_clock();
};

struct ControlWatch {
  ConnectionHolder holder;
  std::shared_ptr<SharedSend> send;
  // The loop's side: next_watch_event(context).
  WatchContext context;
  // The first event, as apply_watch_event made it.
  proto::WatchEvent first;
};

// The report setting of the signed rules as the keeper gives it: none when
// it knows nothing of the network's signed rules; false when it knows they
// are signed but holds no verified version; else the newest version's.
std::optional<bool> keeper_reports(rules::Keeper& keeper);

// This endpoint's addresses as the watch stream reports them.
proto::DeviceAddrs own_addresses_of(const p2p::Endpoint& endpoint);

Task<Result<ControlWatch>> start_control_watch(std::shared_ptr<p2p::Connection> connection, WatchStartArgs args);

}  // namespace quorvel::mesh
