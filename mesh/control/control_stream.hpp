#pragma once
// The two tasks beside a device's watch loop on its watch stream to the
// control server: the reader hands every message the server sends, in order,
// to the watch loop through a channel of 8; the writer sends the halves of
// this device's connections whenever the network has reports on. The sending
// half is shared with the watch loop behind a lock held for exactly one frame.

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

// The halves of this device's connections as their source samples them, and
// which of them are due to be reported. Reporting is on while at least one
// writer has reports on; while it is off the registry keeps no halves, so
// that nothing stale is sent once it comes back on. Safe from any thread.
class HalfRegistry {
 public:
  // A fresh id for a writer.
  std::uint64_t new_writer();
  // Registers or updates a writer; whether this changed the combined setting.
  bool set_writer(std::uint64_t writer, bool on);
  // Whether this turned reporting off.
  bool remove_writer(std::uint64_t writer);
  bool reporting() const;

  // Every half kept now is due once more (a new stream needs the whole state).
  void mark_all_due();
  // The halves `other` names are due once more: with no `other` every half;
  // a device, the halves of connections to that device; any other kind, the
  // halves whose other end is of that kind.
  void mark_due(const std::optional<proto::OtherEnd>& other);

  // A fresh sample of a connection's half. It is due when the connection is
  // new or when it differs enough (half_changed) from the half last reported.
  // Ignored while reporting is off.
  void update(const proto::Half& half);
  // The connection is gone.
  void remove(std::uint64_t connection);

  // One due half, which counts as reported from now on; none when none is due.
  std::optional<proto::Half> take_due();

  // For waiting until a half may be due: read the epoch, try take_due(), wait.
  std::uint64_t epoch() const { return notifier_.epoch(); }
  Task<void> wait(std::uint64_t seen) const { return notifier_.wait(seen); }

 private:
  struct Entry {
    proto::Half current;
    std::optional<proto::Half> reported;
    bool due = true;
  };
  bool combined_locked() const;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, bool> writers_;
  std::map<std::uint64_t, Entry> halves_;
  bool reporting_ = false;
  std::uint64_t next_writer_ = 1;
  Notifier notifier_;
};

// The registry of this process's connections.
std::shared_ptr<HalfRegistry> half_registry();

namespace halves_wait {
struct Changed {};
struct Gone {};
// The rules input's sender is gone; stop watching it.
struct RulesGone {};
struct Report {
  proto::Half half;
};
}  // namespace halves_wait
using HalvesWait = std::variant<halves_wait::Changed, halves_wait::Gone, halves_wait::RulesGone, halves_wait::Report>;

using ServerReports = Watch<std::optional<proto::Reports>>;
using RulesReports = Watch<std::optional<bool>>;

// Waits, over its branches in a random order, until the server's setting
// changed (Changed) or its sender is gone (Gone), the rules input changed
// (Changed; RulesGone once its sender is gone; not watched when `rules` is
// null), or, when `want_report`, a half is due (Report).
Task<HalvesWait> run_halves_reporter(HalfRegistry& registry, ServerReports::Reader& server,
                                     RulesReports::Reader* rules, bool want_report);

// Sends the registry's due halves while reports are on; a half that comes
// due while they are off at the time of writing is dropped. Ends when the
// server's setting is closed, or on the first failure to write; it leaves
// the registry then.
Task<void> control_stream_writer(std::shared_ptr<SharedSend> send, ServerReports server, RulesReports rules,
                                 std::shared_ptr<HalfRegistry> registry);

}  // namespace quorvel::mesh
