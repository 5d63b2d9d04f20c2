#pragma once
// One step of a device's watch of the network on quorvel/control/4. The
// owner (the network link) connects, opens the stream with Watch, starts the
// stream's reader and writer (control_stream.hpp) and calls next_watch_event
// in a loop on a task of its own; when it fails, the owner reconnects.
//
//   reader channel   a message: applied to this device's view and given on
//                    its failure: "control plane closed the connection: {reason}"
//                    when the connection has a close reason, "the control
//                    plane does not answer" when it ended for the control
//                    plane's silence, else "watch stream: {failure}"
//                    its end: "watch stream ended"
//   refresh          the last state again, overlaid with the rules as they
//                    are now (nothing before the first state)
//
// A state's devices are shown as the signed rules show them; its report
// setting goes into the report-settings value that the writer follows.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/notifier.hpp"
#include "base/stream.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/rules/keeper.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::mesh {

// A signal any holder raises; the watch gives one state for any number of
// raises since its last look.
class WatchRefresh {
 public:
  void raise() { notifier_.notify_all(); }
  std::uint64_t epoch() const { return notifier_.epoch(); }
  Task<void> wait(std::uint64_t seen) const { return notifier_.wait(seen); }

 private:
  Notifier notifier_;
};

struct WatchContext {
  std::shared_ptr<p2p::Connection> connection;
  Channel<ControlStreamItem> items{control_stream_items};
  std::shared_ptr<WatchRefresh> refresh = std::make_shared<WatchRefresh>();
  // The refresh epoch already answered.
  std::uint64_t refresh_seen = 0;
  std::optional<proto::watch_event::Snapshot> last_state;
  // This device's keeper of the network's signed rules; none: shown as sent.
  std::shared_ptr<rules::Keeper> keeper;
  // This device's connection halves (the endpoint's registry); none: no
  // halves are asked for again.
  std::shared_ptr<HalvesRegistry> halves;
  ServerReports reports{std::nullopt};
  proto::EndpointId device{};
};

// The device list of a state as the rules show it now: overlaid with the
// newest verified version; every device Pending without access while the
// rules are signed but none is verified yet; as sent without signed rules.
std::vector<proto::Device> devices_as_rules_show(const std::vector<proto::Device>& devices, rules::Keeper* keeper,
                                                 const proto::EndpointId& device);

// The state as this device shows it (see devices_as_rules_show); its own
// record is the rules' one for its id, else the state's.
proto::watch_event::Snapshot processed_state(const proto::watch_event::Snapshot& state, rules::Keeper* keeper,
                                             const proto::EndpointId& device);

// A message of the server as this device takes it: a state is shown as the
// rules show it (and kept, and its report setting followed); a report
// request has the halves it names recorded again.
proto::WatchEvent apply_watch_event(WatchContext& context, proto::WatchEvent event);

// Cancelling it while it waits loses nothing: no message was taken yet.
Task<Result<proto::WatchEvent>> next_watch_event(WatchContext& context);

}  // namespace quorvel::mesh
