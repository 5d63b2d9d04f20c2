#pragma once
// The Files page's transfers: every upload and download started from the
// page, each a task on the run time that waits for one of three turns, then
// reaches the machine and moves the file, trying again (from where it
// stopped) while the machine does not answer. The window reads each
// transfer's progress under its own lock; a report of a run that was
// cancelled or started again carries an old generation and is dropped.
//
//   Waiting -> Running -> Done | Failed | Exists (asks the person) | Cancelled
//                 ^  |
//                 |  v
//               Retrying

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/semaphore.hpp"
#include "desktop/files/folder_pane.hpp"

namespace quorvel::desktop::files {

enum class ConflictChoice : std::uint8_t { replace = 0, keep_both = 1, skip = 2, none = 255 };

namespace transfer_state {
struct Waiting {};
struct Running {};
struct Retrying {
  std::string reason;
  std::uint32_t attempt = 0;
};
struct Exists {};
struct Skipped {};
struct Done {};
struct Failed {
  std::string message, detail;
};
struct Cancelled {};
}  // namespace transfer_state
using TransferState =
    std::variant<transfer_state::Waiting, transfer_state::Running, transfer_state::Retrying, transfer_state::Exists,
                 transfer_state::Skipped, transfer_state::Done, transfer_state::Failed, transfer_state::Cancelled>;

struct SpeedSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t done = 0;
};

struct TransferProgress {
  std::mutex mutex;
  std::optional<std::uint64_t> total;
  std::deque<SpeedSample> samples;
  TransferState state;
  std::uint64_t bytes_done = 0;
  std::uint64_t resumed_at = 0;
  std::uint64_t generation = 0;
  std::uint32_t keep_both_number = 1;
  bool restarted = true;
  ConflictChoice choice = ConflictChoice::none;
};

struct ConflictAnswer {
  std::mutex mutex;
  ConflictChoice choice = ConflictChoice::none;
};

struct UploadDirection {
  std::filesystem::path local;
  std::string remote_folder;
};
struct DownloadDirection {
  std::string remote;
  std::filesystem::path local_folder;
  std::optional<std::uint64_t> expected_size;
  // The name chosen in a save dialog; empty keeps the remote file's name.
  std::string local_name = {};
};
using Direction = std::variant<UploadDirection, DownloadDirection>;

struct Transfer {
  MachineTarget target;
  Direction direction;
  std::string name;
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  std::shared_ptr<ConflictAnswer> answer = std::make_shared<ConflictAnswer>();
  std::uint64_t id = 0;
  TaskHandle task;
  bool conflict_dismissed = false;
  bool noted = false;
  // Its machine left the network: it no longer takes this device, so
  // nothing can continue the transfer.
  bool machine_left = false;
  bool upload() const { return std::holds_alternative<UploadDirection>(direction); }
};

// Transfers at once; the others wait for a turn.
inline constexpr std::size_t transfer_turns = 3;

struct TransferList {
  std::vector<Transfer> transfers;
  std::uint64_t last_id = 0;
  std::shared_ptr<Semaphore> turns = std::make_shared<Semaphore>(transfer_turns);
};

// Speed in bytes a second over the samples' window, once it spans 100 ms;
// it saturates rather than wrap.
std::optional<std::uint64_t> transfer_speed(const TransferProgress& progress);

// One pass over the list, each transfer's lock taken in turn and never two
// at once. Running holds both under-way states; only the one that moves data
// adds to the rate. Failed holds the transfers that stopped without
// finishing, whether on an error or on the person's cancel.
struct TransferCounts {
  std::uint64_t running = 0;
  std::uint64_t waiting = 0;
  std::uint64_t to_decide = 0;
  std::uint64_t ended = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_per_second = 0;
};
TransferCounts count_transfers(const TransferList& list);
std::string time_left_text(std::uint64_t seconds);
// The row's status text, with the progress locked by the caller.
std::string transfer_status_text(const Transfer& transfer, const TransferProgress& progress);

// Adds one transfer per item, all sharing one conflict answer, and starts them.
void enqueue_transfers(TransferList& list, const JobContext& ctx, const MachineTarget& target,
                       std::vector<Direction> items, ConflictChoice choice = ConflictChoice::none);
void start_transfer(Transfer& transfer, const TransferList& list, const JobContext& ctx);
// Starts the transfer again in its place, with a fresh conflict answer:
// what arrived before stays and the new run goes on from it.
void queue_transfer(TransferList& list, const JobContext& ctx, std::uint64_t id);
void cancel_transfer(TransferList& list, std::uint64_t id);
// Takes an ended transfer off the list; one that left a partial download on
// this computer has it deleted, on the pool for blocking work. A transfer
// that has not ended stays.
void remove_transfer(TransferList& list, const JobContext& ctx, std::uint64_t id);
// Takes every ended transfer off the list, the others keeping their order,
// partial downloads deleted as by remove_transfer.
void clear_finished_transfers(TransferList& list, const JobContext& ctx);
// Live: waiting, running, retrying or asking; the rest have ended.
bool transfer_ended(const TransferState& state);
// For a machine that left the network: stops every transfer with it that
// has not ended, also one that waits for the person's answer on a file that
// exists there, and marks them all as its.
void stop_machine_transfers(TransferList& list, const proto::EndpointId& machine);
// Whether the transfer stopped for good with its machine gone: it keeps
// its row until the person removes it, and offers nothing else.
bool stopped_by_machine_leaving(const Transfer& transfer, const TransferProgress& progress);
// The file a download writes on this computer (its numbered name when the
// person kept both), none for an upload.
std::optional<std::filesystem::path> transfer_local_file(const Transfer& transfer, const TransferProgress& progress);
// A transfer that stopped part way, whose partial file waits for a retry:
// a download's on this computer, an upload's on its machine.
bool left_partial_file(const Transfer& transfer, const TransferProgress& progress);
void apply_conflict_choice(TransferList& list, const JobContext& ctx, std::uint64_t id, ConflictChoice choice,
                           bool to_all);
void set_transfer_admin_password(TransferList& list, const proto::EndpointId& id,
                                 const std::optional<std::string>& password);

// The name a transfer's target gets: with Keep both, numbered.
std::string transfer_target_name(const Transfer& transfer, const TransferProgress& progress);

}  // namespace quorvel::desktop::files
