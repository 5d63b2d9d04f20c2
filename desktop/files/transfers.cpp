#include "desktop/files/transfers.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/overload.hpp"
#include "desktop/files/file_changes.hpp"
#include "desktop/files/file_names.hpp"
#include "desktop/files/remote_path.hpp"
#include "desktop/ui/texts.hpp"
#include "base/timeout.hpp"
#include "mesh/file_client.hpp"

namespace quorvel::desktop::files {

namespace {

namespace ts = transfer_state;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A machine that stops answering is asked again every second, each time
// for a few seconds only, so that one that comes back (a restarted service,
// a computer woken) is reached within seconds and a new try takes the
// addresses it answers on now; each attempt goes on from where the last one
// stopped. After this long without an answer the transfer fails.
constexpr auto away_limit = std::chrono::minutes(3);
constexpr auto retry_reach_limit = std::chrono::seconds(4);
constexpr auto retry_pause = std::chrono::seconds(1);
// A machine that is gone without a word (killed, its power lost) leaves a
// connection that this side holds open until QUIC's idle limit, half a
// minute: bytes that stand still this long make the transfer ask the
// machine something small on the same connection, and no answer within the
// probe's limit ends the attempt. A slow link answers and goes on.
constexpr auto stall_limit = std::chrono::seconds(2);
constexpr auto probe_limit = std::chrono::seconds(2);
constexpr auto sample_every = std::chrono::milliseconds(200);
constexpr auto speed_window = std::chrono::seconds(4);

struct TransferRun {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<Repainter> repaint;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<ConflictAnswer> answer;
  std::shared_ptr<Semaphore> turns;
  MachineTarget target;
  Direction direction;
  std::string name;
  std::uint64_t generation = 0;
};

// Applies a change to the progress when it belongs to this run; false when
// the run was cancelled or started again since.
template <class F>
bool update(const TransferRun& run, F&& change) {
  bool repaint = false;
  {
    std::lock_guard lock(run.progress->mutex);
    if (run.progress->generation != run.generation) return false;
    repaint = change(*run.progress);
  }
  if (repaint && run.repaint) run.repaint->request_repaint();
  return true;
}

void set_state(const TransferRun& run, TransferState state) {
  update(run, [&](TransferProgress& p) {
    p.state = std::move(state);
    return true;
  });
}

void on_bytes(const TransferRun& run, std::uint64_t done, std::uint64_t total) {
  update(run, [&](TransferProgress& p) {
    p.state = ts::Running{};
    p.bytes_done = done;
    p.total = total;
    const auto now = Clock::now();
    bool pushed = false;
    if (p.restarted) {
      p.restarted = false;
      p.resumed_at = done;
      p.samples.clear();
      p.samples.push_back({now, done});
      pushed = true;
    } else if (p.samples.empty() || (now >= p.samples.back().at && now - p.samples.back().at >= sample_every)) {
      p.samples.push_back({now, done});
      pushed = true;
      while (p.samples.size() >= 3 && now - p.samples.front().at > speed_window) p.samples.pop_front();
    }
    return pushed || done == total;
  });
}

ConflictChoice current_choice(const TransferRun& run) {
  {
    std::lock_guard lock(run.progress->mutex);
    if (run.progress->choice != ConflictChoice::none) return run.progress->choice;
  }
  std::lock_guard lock(run.answer->mutex);
  return run.answer->choice;
}

std::uint32_t keep_both_number(const TransferRun& run) {
  std::lock_guard lock(run.progress->mutex);
  return run.progress->keep_both_number;
}

void next_keep_both_number(const TransferRun& run) {
  std::lock_guard lock(run.progress->mutex);
  ++run.progress->keep_both_number;
}

enum class Step { done, exists, again, failed };

struct StepOutcome {
  Step step = Step::done;
  std::optional<Error> error;
};

// The local targets downloads are writing at this moment, each with the
// transfer that writes it: a partial file is not to be deleted under
// another transfer.
class WritingSet {
 public:
  // False when another transfer holds the path.
  bool claim(const std::string& path, const void* owner) {
    std::lock_guard lock(mutex_);
    auto [it, added] = paths_.emplace(path, owner);
    return added || it->second == owner;
  }
  void release(const std::string& path, const void* owner) {
    std::lock_guard lock(mutex_);
    if (auto it = paths_.find(path); it != paths_.end() && it->second == owner) paths_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, const void*> paths_;
};

WritingSet& writing() {
  static WritingSet set;
  return set;
}

struct Claim {
  std::string path;
  const void* owner;
  bool held;
  Claim(std::string p, const void* o) : path(std::move(p)), owner(o), held(writing().claim(path, owner)) {}
  ~Claim() {
    if (held) writing().release(path, owner);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
};

fs::path download_target(const DownloadDirection& d, const std::string& name, std::uint32_t keep_both) {
  return d.local_folder / local_file_name(mesh::numbered_file_name(name, keep_both), false);
}

Task<StepOutcome> download_once(const TransferRun& run, p2p::Connection& conn, const DownloadDirection& d,
                                const mesh::FileRequestOptions& options) {
  const ConflictChoice choice = current_choice(run);
  fs::path target;
  for (;;) {
    target = download_target(d, run.name, keep_both_number(run));
    std::error_code ec;
    // A partial file of our own is no conflict: the download goes on from it.
    if (!fs::exists(target, ec) || choice == ConflictChoice::replace) break;
    if (choice == ConflictChoice::keep_both) {
      next_keep_both_number(run);
      continue;
    }
    co_return StepOutcome{Step::exists, std::nullopt};
  }
  const Claim claim(target.string(), run.progress.get());
  auto got = co_await mesh::download_file(
      conn, d.remote, target, options, [&run](std::uint64_t done, std::uint64_t total) { on_bytes(run, done, total); });
  if (!got) co_return StepOutcome{Step::failed, std::move(got.error())};
  on_bytes(run, got->size, got->size);
  co_return StepOutcome{};
}

Task<StepOutcome> upload_once(const TransferRun& run, p2p::Connection& conn, const UploadDirection& u,
                              const mesh::FileRequestOptions& options) {
  for (;;) {
    const ConflictChoice choice = current_choice(run);
    mesh::UploadTarget target;
    target.remote = join_remote_path(u.remote_folder, "");
    if (!target.remote.ends_with('/')) target.remote += '/';
    target.name = mesh::numbered_file_name(run.name, keep_both_number(run));
    target.overwrite = choice == ConflictChoice::replace;
    auto sent =
        co_await mesh::upload_file(conn, u.local, target, options,
                                   [&run](std::uint64_t done, std::uint64_t total) { on_bytes(run, done, total); });
    if (sent) {
      on_bytes(run, sent->size, sent->size);
      co_return StepOutcome{};
    }
    const auto* body = mesh::agent_error_body(sent.error());
    if (!body || body->code != proto::ErrorCode::AlreadyExists)
      co_return StepOutcome{Step::failed, std::move(sent.error())};
    if (choice != ConflictChoice::keep_both) co_return StepOutcome{Step::exists, std::nullopt};
    next_keep_both_number(run);
  }
}

// Ends once the machine no longer answers on `conn` while the run's bytes
// stand still; runs for as long as the attempt otherwise.
Task<void> until_machine_gone(const TransferRun& run, p2p::Connection& conn, std::string probe_path,
                              mesh::FileRequestOptions options) {
  auto moved_bytes = [&run] {
    std::lock_guard lock(run.progress->mutex);
    return run.progress->bytes_done;
  };
  auto last = moved_bytes();
  auto moved = Clock::now();
  for (;;) {
    co_await real_clock().sleep(std::chrono::milliseconds(500));
    // Still also while all is sent and the machine checks what arrived:
    // the probe tells a machine at work from one that is gone.
    if (const auto done = moved_bytes(); done != last) {
      last = done;
      moved = Clock::now();
      continue;
    }
    if (Clock::now() - moved < stall_limit) continue;
    auto answered = co_await with_timeout(probe_limit, mesh::stat_remote_path(conn, probe_path, options));
    // Any answer, a refusal too, is the machine there.
    if (!answered && !mesh::agent_error_body(answered.error())) co_return;
    moved = Clock::now();
  }
}

Task<void> run_transfer(TransferRun run) {
  auto permit = co_await run.turns->acquire();
  if (!permit) co_return;
  if (!update(run, [](TransferProgress& p) {
        p.state = ts::Running{};
        p.restarted = true;
        p.samples.clear();
        return true;
      }))
    co_return;
  const bool upload = std::holds_alternative<UploadDirection>(run.direction);
  const std::string shown_path = std::visit(Overload{[](const UploadDirection& u) { return u.remote_folder; },
                                                     [](const DownloadDirection& d) { return d.remote; }},
                                            run.direction);
  const FileOp op = upload ? FileOp::write : FileOp::read;
  std::optional<Clock::time_point> away_since;
  for (std::uint32_t attempt = 0;; ++attempt) {
    StepOutcome outcome;
    auto conn = co_await reach_machine(run.endpoint, run.target.id,
                                       away_since ? std::chrono::milliseconds(retry_reach_limit) : reach_limit);
    if (!conn) {
      outcome = {Step::failed, std::move(conn.error())};
    } else {
      away_since.reset();
      // A person's file keeps its mode both ways, as a copy does.
      const mesh::FileRequestOptions options{run.target.admin_password, true};
      auto step = [&]() -> Task<void> {
        if (upload)
          outcome = co_await upload_once(run, **conn, std::get<UploadDirection>(run.direction), options);
        else
          outcome = co_await download_once(run, **conn, std::get<DownloadDirection>(run.direction), options);
      };
      if (!co_await quorvel::detail::race_first(step(), until_machine_gone(run, **conn, shown_path, options)))
        outcome = {
            Step::failed,
            Error(fmt::format("no progress for {} s and no answer from the machine",
                              std::chrono::duration_cast<std::chrono::seconds>(stall_limit + probe_limit).count()),
                  ErrorKind::timed_out)};
      (*conn)->close(0, "done");
    }
    if (outcome.step == Step::done) {
      set_state(run, ts::Done{});
      co_return;
    }
    if (outcome.step == Step::exists) {
      set_state(run, ts::Exists{});
      co_return;
    }
    const auto text = describe_agent_error(*outcome.error, op, run.target.name, shown_path);
    if (text.remedy == Remedy::unreachable) {
      if (!away_since) away_since = Clock::now();
      if (Clock::now() - *away_since < away_limit) {
        update(run, [&](TransferProgress& p) {
          p.state = ts::Retrying{outcome.error->text(), attempt + 1};
          p.restarted = true;
          return true;
        });
        co_await real_clock().sleep(retry_pause);
        continue;
      }
    }
    set_state(run, ts::Failed{agent_error_line(text), outcome.error->text()});
    co_return;
  }
}

}  // namespace

std::optional<std::uint64_t> transfer_speed(const TransferProgress& p) {
  if (p.samples.empty()) return std::nullopt;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.samples.front().at).count();
  if (elapsed < 100) return std::nullopt;
  const auto newest = p.samples.back().done, oldest = p.samples.front().done;
  const std::uint64_t moved = newest > oldest ? newest - oldest : 0;
  // Worked out wide so that a huge count saturates instead of wrapping round.
  const auto rate = static_cast<unsigned __int128>(moved) * 1000 / static_cast<std::uint64_t>(elapsed);
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return rate > most ? most : static_cast<std::uint64_t>(rate);
}

TransferCounts count_transfers(const TransferList& list) {
  namespace ts = transfer_state;
  TransferCounts c;
  for (const auto& t : list.transfers) {
    const std::lock_guard lock(t.progress->mutex);
    const auto& s = t.progress->state;
    if (std::holds_alternative<ts::Running>(s)) {
      ++c.running;
      const auto rate = transfer_speed(*t.progress).value_or(0);
      const auto most = std::numeric_limits<std::uint64_t>::max();
      c.bytes_per_second = rate > most - c.bytes_per_second ? most : c.bytes_per_second + rate;
    } else if (std::holds_alternative<ts::Retrying>(s)) {
      // Its samples are from before it stopped and tell nothing now.
      ++c.running;
    } else if (std::holds_alternative<ts::Waiting>(s)) {
      ++c.waiting;
    } else if (std::holds_alternative<ts::Exists>(s)) {
      ++c.to_decide;
    } else if (std::holds_alternative<ts::Skipped>(s) || std::holds_alternative<ts::Done>(s)) {
      ++c.ended;
    } else {
      ++c.failed;
    }
  }
  return c;
}

std::string time_left_text(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s left", s);
  if (s < 3600) return fmt::format("{} min left", (s + 59) / 60);
  return fmt::format("{} h {} min left", s / 3600, (s / 60) % 60);
}

std::string transfer_status_text(const Transfer& t, const TransferProgress& p) {
  if (stopped_by_machine_leaving(t, p))
    return p.bytes_done > 0
               ? fmt::format("Stopped at {}: {} left the network", byte_size_text(p.bytes_done), t.target.name)
               : fmt::format("Stopped: {} left the network", t.target.name);
  return std::visit(
      Overload{
          [&](const ts::Waiting&) {
            return p.total ? fmt::format("Waiting · {}", byte_size_text(*p.total)) : std::string("Waiting");
          },
          [&](const ts::Running&) {
            if (p.total && p.bytes_done == *p.total)
              return fmt::format("{} · checking that it arrived intact\u2026", byte_size_text(*p.total));
            if (p.bytes_done == 0 || !p.total) return std::string("Starting\u2026");
            std::string out = fmt::format("{} of {}", byte_size_text(p.bytes_done), byte_size_text(*p.total));
            if (auto speed = transfer_speed(p); speed && *speed > 0) {
              const std::uint64_t left = *p.total > p.bytes_done ? *p.total - p.bytes_done : 0;
              out += fmt::format(" · {}/s · {}", byte_size_text(*speed), time_left_text((left + *speed - 1) / *speed));
            }
            if (p.resumed_at > 0) out += fmt::format(" · resumed at {}", byte_size_text(p.resumed_at));
            return out;
          },
          [&](const ts::Retrying& r) {
            return fmt::format("{} is not answering, trying again (attempt {})\u2026", t.target.name, r.attempt);
          },
          [](const ts::Exists&) { return std::string("Already exists. Replace it or keep both?"); },
          [](const ts::Skipped&) { return std::string("Skipped"); },
          [&](const ts::Done&) {
            std::string out = byte_size_text(p.total.value_or(p.bytes_done));
            if (p.resumed_at > 0) out += fmt::format(" · resumed at {}", byte_size_text(p.resumed_at));
            return out;
          },
          [](const ts::Failed& f) { return f.message; },
          [&](const ts::Cancelled&) {
            return p.bytes_done > 0
                       ? fmt::format("Cancelled at {}. Retry continues from there.", byte_size_text(p.bytes_done))
                       : std::string("Cancelled");
          },
      },
      p.state);
}

std::string transfer_target_name(const Transfer& transfer, const TransferProgress& progress) {
  return mesh::numbered_file_name(transfer.name, progress.keep_both_number);
}

void start_transfer(Transfer& transfer, const TransferList& list, const JobContext& ctx) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(transfer.progress->mutex);
    transfer.progress->state = ts::Waiting{};
    transfer.progress->restarted = true;
    generation = ++transfer.progress->generation;
  }
  TransferRun run{ctx.endpoint,    ctx.repaint,        transfer.progress, transfer.answer, list.turns,
                  transfer.target, transfer.direction, transfer.name,     generation};
  transfer.task = spawn_task(ctx.executor, [](TransferRun run) -> Task<void> {
    try {
      co_await run_transfer(run);
    } catch (const std::exception& e) {
      // A cancelled run says nothing; any other end is the transfer's failure.
      set_state(run, ts::Failed{std::string("The transfer stopped: ") + e.what(), ""});
    }
  }(std::move(run)));
}

void enqueue_transfers(TransferList& list, const JobContext& ctx, const MachineTarget& target,
                       std::vector<Direction> items, ConflictChoice choice) {
  auto answer = std::make_shared<ConflictAnswer>();
  for (auto& item : items) {
    Transfer t;
    t.target = target;
    t.name = std::visit(Overload{[](const UploadDirection& u) { return u.local.filename().string(); },
                                 [](const DownloadDirection& d) {
                                   return d.local_name.empty() ? last_path_part(d.remote).value_or("_") : d.local_name;
                                 }},
                        item);
    if (auto* u = std::get_if<UploadDirection>(&item)) {
      std::error_code ec;
      const auto size = fs::file_size(u->local, ec);
      if (!ec) t.progress->total = size;
    } else {
      t.progress->total = std::get<DownloadDirection>(item).expected_size;
    }
    t.progress->choice = choice;
    t.direction = std::move(item);
    t.answer = answer;
    t.id = ++list.last_id;
    list.transfers.push_back(std::move(t));
    start_transfer(list.transfers.back(), list, ctx);
  }
}

void queue_transfer(TransferList& list, const JobContext& ctx, std::uint64_t id) {
  for (auto& t : list.transfers)
    if (t.id == id) {
      t.answer = std::make_shared<ConflictAnswer>();
      start_transfer(t, list, ctx);
      return;
    }
}

void cancel_transfer(TransferList& list, std::uint64_t id) {
  for (auto& t : list.transfers) {
    if (t.id != id) continue;
    // The state first, under a new generation: a run that its cancellation
    // ends at once on another thread (a read that fails as aborted) then
    // writes into an old generation, which counts for nothing, instead of
    // leaving a failure where the person asked to cancel.
    {
      std::lock_guard lock(t.progress->mutex);
      auto& s = t.progress->state;
      if (std::holds_alternative<ts::Waiting>(s) || std::holds_alternative<ts::Running>(s) ||
          std::holds_alternative<ts::Retrying>(s)) {
        s = ts::Cancelled{};
        ++t.progress->generation;
      }
    }
    t.task.cancel();
  }
}

bool transfer_ended(const TransferState& state) { return state.index() > 3; }

void stop_machine_transfers(TransferList& list, const proto::EndpointId& machine) {
  for (auto& t : list.transfers) {
    if (t.target.id != machine) continue;
    t.machine_left = true;
    {
      std::lock_guard lock(t.progress->mutex);
      if (std::holds_alternative<ts::Exists>(t.progress->state)) t.progress->state = ts::Cancelled{};
    }
    cancel_transfer(list, t.id);
  }
}

bool stopped_by_machine_leaving(const Transfer& transfer, const TransferProgress& progress) {
  return transfer.machine_left && transfer_ended(progress.state) && !std::holds_alternative<ts::Done>(progress.state) &&
         !std::holds_alternative<ts::Skipped>(progress.state);
}

std::optional<fs::path> transfer_local_file(const Transfer& transfer, const TransferProgress& progress) {
  const auto* d = std::get_if<DownloadDirection>(&transfer.direction);
  if (!d) return std::nullopt;
  return download_target(*d, transfer.name, progress.keep_both_number);
}

bool left_partial_file(const Transfer& transfer, const TransferProgress& progress) {
  return progress.bytes_done > 0 &&
         (std::holds_alternative<ts::Failed>(progress.state) || std::holds_alternative<ts::Cancelled>(progress.state));
}

namespace {

// The partial file an upload writes beside its target on the machine.
std::string remote_partial_file(const Transfer& transfer, const TransferProgress& progress) {
  const auto& u = std::get<UploadDirection>(transfer.direction);
  return join_remote_path(u.remote_folder,
                          mesh::numbered_file_name(transfer.name, progress.keep_both_number) + ".qvpart");
}

// Takes the ended transfers that `which` picks off the list; an unfinished
// download leaves its partial file for a retry, so once nothing will
// continue it, it is deleted, on the pool for blocking work (and never
// under another transfer that writes the same file).
template <class Which>
void take_off(TransferList& list, const JobContext& ctx, Which which) {
  // Each with the transfer that wrote it: its own claim, should its task
  // still be ending, is no other transfer's.
  std::vector<std::pair<fs::path, const void*>> partials;
  std::vector<std::pair<MachineTarget, std::string>> remote_partials;
  std::erase_if(list.transfers, [&](Transfer& t) {
    if (!which(t)) return false;
    std::lock_guard lock(t.progress->mutex);
    if (!transfer_ended(t.progress->state)) return false;
    // An upload's part on a machine that left stays there: it takes nothing from this device now.
    if (!left_partial_file(t, *t.progress) || (t.machine_left && t.upload())) return true;
    if (auto local = transfer_local_file(t, *t.progress))
      partials.emplace_back(std::move(*local), t.progress.get());
    else
      remote_partials.emplace_back(t.target, remote_partial_file(t, *t.progress));
    return true;
  });
  // An upload's part is the machine's to delete, and never under another
  // upload of the same file that still goes on.
  for (auto& [target, path] : remote_partials) {
    const bool in_use = std::any_of(list.transfers.begin(), list.transfers.end(), [&](const Transfer& t) {
      if (!t.upload() || t.target.id != target.id) return false;
      std::lock_guard lock(t.progress->mutex);
      return !transfer_ended(t.progress->state) && remote_partial_file(t, *t.progress) == path;
    });
    if (in_use) continue;
    std::vector<ChangeItem> items;
    items.push_back({proto::file_change::Delete{path}, path});
    boost::asio::co_spawn(
        ctx.executor,
        [](std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target, std::vector<ChangeItem> items) -> Task<void> {
          // A part that is gone already, or a machine that is, leaves nothing to do.
          (void)co_await change_files(std::move(endpoint), std::move(target), std::move(items));
        }(ctx.endpoint, std::move(target), std::move(items)),
        boost::asio::detached);
  }
  for (auto& [target, owner] : partials)
    boost::asio::co_spawn(
        ctx.executor,
        [](fs::path target, const void* owner) -> Task<void> {
          co_await run_blocking([&target, owner] {
            const Claim claim(target.string(), owner);
            std::error_code ec;
            if (claim.held) fs::remove(mesh::partial_file_path(target), ec);
          });
        }(std::move(target), owner),
        boost::asio::detached);
}

}  // namespace

void remove_transfer(TransferList& list, const JobContext& ctx, std::uint64_t id) {
  take_off(list, ctx, [id](const Transfer& t) { return t.id == id; });
}

void clear_finished_transfers(TransferList& list, const JobContext& ctx) {
  take_off(list, ctx, [](const Transfer&) { return true; });
}

void apply_conflict_choice(TransferList& list, const JobContext& ctx, std::uint64_t id, ConflictChoice choice,
                           bool to_all) {
  for (auto& t : list.transfers)
    if (t.id == id && to_all) {
      std::lock_guard lock(t.answer->mutex);
      t.answer->choice = choice;
    }
  for (auto& t : list.transfers) {
    if (t.id != id && !to_all) continue;
    bool restart = false;
    {
      std::lock_guard lock(t.progress->mutex);
      if (!std::holds_alternative<ts::Exists>(t.progress->state)) continue;
      t.progress->choice = choice;
      if (choice == ConflictChoice::skip)
        t.progress->state = ts::Skipped{};
      else
        restart = true;
    }
    if (restart) start_transfer(t, list, ctx);
  }
}

void set_transfer_admin_password(TransferList& list, const proto::EndpointId& id,
                                 const std::optional<std::string>& password) {
  for (auto& t : list.transfers)
    if (t.target.id == id) t.target.admin_password = password;
}

}  // namespace quorvel::desktop::files
