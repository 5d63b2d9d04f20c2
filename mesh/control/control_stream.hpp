#pragma once
// The two tasks beside a device's watch loop on its watch stream to the
// control server: the reader hands every message the server sends, in order,
// to the watch loop through a channel of 8; the writer sends the halves of
// this device's connections (mesh/halves.hpp) whenever the network has
// reports on. The sending half is shared with the watch loop behind a lock
// held for exactly one frame.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/notifier.hpp"
#include "base/semaphore.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/halves.hpp"
#include "proto/control_stream.hpp"
#include "proto/half.hpp"

namespace quorvel::mesh {

inline constexpr std::size_t control_stream_items = 8;
inline constexpr std::size_t watch_message_kinds = 5;

// One message of the server, or the failure text that ends the stream.
using ControlStreamItem = Result<proto::WatchEvent>;

// The sending half of the watch stream and its lock.
struct SharedSend {
  explicit SharedSend(std::unique_ptr<SendStream> s) : stream(std::move(s)) {}
  Semaphore lock{1};
  std::unique_ptr<SendStream> stream;
};

// Writes one frame under the lock.
Task<Result<void>> send_locked(SharedSend& send, std::span<const std::uint8_t> body);

// Reads until the stream ends or fails; a message of a kind this device does
// not know (index 5 and above) is skipped. The last item is the failure.
// Closes `items` when it ends.
Task<void> control_stream_reader(std::unique_ptr<RecvStream> recv, Channel<ControlStreamItem> items);

// Whether reports are on: the server's setting must be known; the signed
// rules' setting, when the keeper gives one, is the one in force.
bool reports_on(const std::optional<proto::Reports>& server, const std::optional<bool>& rules);

// Sends the registry's due halves while reports are on; a half that comes
// due while they are off at the time of writing is dropped. Ends when the
// server's setting is closed, or on the first failure to write; it leaves
// the registry then.
Task<void> control_stream_writer(std::shared_ptr<SharedSend> send, ServerReports server, RulesReports rules,
                                 std::shared_ptr<HalvesRegistry> registry);

}  // namespace quorvel::mesh
