/*
 * Keeps the inputs that decide which account a command runs under, on disk and in memory, and
 * turns them into an account, a refusal or a report. The setters go through change, which edits
 * held_ under the lock and then raises changed_; that wakes check_run_as_accounts, which has a
 * report made on the blocking pool and publishes it in report_. No choice is cached: choice and
 * refusal_text work it out from held_ at each call. The file functions know nothing of RunAsState,
 * so whoever reads the record has to hand it to set_control_run_as.
 */
#include "daemon/run/run_as_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "daemon/run/trust_state.hpp"
#include "mesh/membership.hpp"
#include "proto/body_io.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr auto check_interval = std::chrono::seconds(3600);
// refusal_text looks for the start of this text to tell whether a message already carries it, so a
// change of wording here has to be made there too.
constexpr std::string_view refused_prefix = "commands are refused: ";
constexpr std::string_view set_aside_run_as_name = "run_as.damaged";

const Logger& log() {
  static const Logger l = log_for(run_as_log_target);
  return l;
}

// The pointer goes into choice.accounts and lives only as long as the choice; callers copy the
// account out before they return.
const ChosenAccount* account_named(const RunAsChoice& choice, std::string_view name) {
  for (const auto& a : choice.accounts)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace

// Must stay different from the empty delivery that a missing file gives, since that one stands for
// a machine without any run-as data.
Delivery unreadable_delivery() { return Delivery{{0xFF}, {}}; }

std::vector<std::uint8_t> encode_run_as_file(const Delivery& delivery, const std::vector<std::string>& tags) {
  return proto::encode_body(RunAsFile{delivery, tags});
}

Result<void> write_run_as_file(const fs::path& state_dir, const Delivery& delivery,
                               const std::vector<std::string>& tags) {
  // A failed write returns here, before the removal below, so the set-aside record is given up
  // only once a new one is in place.
  QV_TRY(write_private_file(state_dir / run_as_file_name, encode_run_as_file(delivery, tags)));
  // A delivery is the record now: what an earlier build set aside is older.
  std::error_code ec;
  fs::remove(state_dir / set_aside_run_as_name, ec);
  return {};
}

// Both names have to go: with only run_as removed, the next read_run_as_file could rename the
// set-aside record back into its place.
void forget_run_as_record(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / run_as_file_name, ec);
  fs::remove(state_dir / set_aside_run_as_name, ec);
}

namespace {

// Earlier builds moved a record that did not decode to run_as.damaged at a
// start, and wrote run_as again at the next delivery without removing it. So
// the set-aside record is still this machine's record only while no delivery
// came after it: the membership it came under is there, and was not written
// since (every join, and every delivery that changes the relays, writes it).
// The set-aside time is the rename's, the file's status change.
bool set_aside_record_is_current(const fs::path& state_dir) {
  struct stat set_aside = {};
  struct stat membership = {};
  if (::stat((state_dir / set_aside_run_as_name).c_str(), &set_aside) != 0) return false;
  // Without a membership file the set-aside record counts as outdated, and the caller drops it.
  if (::stat(mesh::membership_path(state_dir).c_str(), &membership) != 0) return false;
  const auto at = [](const timespec& t) { return std::pair(t.tv_sec, t.tv_nsec); };
  // Pairs compare seconds first, then nanoseconds: a membership written at (100, 5) and a record
  // set aside at (100, 9) give true, a membership at (101, 0) gives false. Equal times count as
  // current.
  return at(membership.st_mtim) <= at(set_aside.st_ctim);
}

}  // namespace

RunAsFile read_run_as_file(const fs::path& state_dir) {
  const fs::path path = state_dir / run_as_file_name;
  auto bytes = read_state_file(path);
  // Earlier builds then took the missing record for "no accounts": a record
  // they set aside goes back in place while it is still the current one, and
  // is dropped otherwise.
  if (!bytes && bytes.error().kind() == ErrorKind::not_found) {
    const fs::path set_aside = state_dir / set_aside_run_as_name;
    if (set_aside_record_is_current(state_dir) && ::rename(set_aside.c_str(), path.c_str()) == 0) {
      // The restored bytes take the same path as any others, so a record that still does not
      // decode ends as the unreadable delivery and not as an empty one.
      bytes = read_state_file(path);
    } else {
      std::error_code ec;
      fs::remove(set_aside, ec);
    }
  }
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::not_found) return {};
    // A record that is there and cannot be read may have refused commands:
    // it must not turn into "no accounts" at a restart.
    return RunAsFile{unreadable_delivery(), {}};
  }
  auto decoded = proto::decode_body<RunAsFile>(*bytes);
  // The file stays as it is, so that every start reads it as unreadable
  // again until the control plane's next delivery replaces it.
  if (!decoded) return RunAsFile{unreadable_delivery(), {}};
  return std::move(*decoded);
}

// The signed part, once present, replaces the control plane's delivery as a whole, even if its
// policy is empty. Policy and tags come from the same source and are never mixed.
Result<RunAsChoice> run_as_choice(const Held& held) {
  const bool from_rules = held.signed_part.has_value();
  const std::vector<std::uint8_t>& bytes = from_rules ? held.signed_part->policy : held.control.policy;
  const std::vector<std::string>& tags = from_rules ? held.signed_part->tags : held.control_tags;
  const auto policy = QV_TRY(mesh::rules::decode_run_as_part(bytes));
  return mesh::rules::check_run_as_uses(policy, held.me, tags);
}

// A wanted account is settled first and alone, without a look at the program. Otherwise the first
// use for the program wins, then the first use without a program, wherever they stand: with uses
// [any program: A, "git": B], a program named git gets B and another gets A. Success with an empty
// optional means the agent's own account.
Result<std::optional<ChosenAccount>> pick_run_as_account(const RunAsChoice& choice,
                                                         const std::optional<std::string>& program,
                                                         const std::optional<std::string>& wanted) {
  if (wanted) {
    if (const auto* account = account_named(choice, *wanted)) return std::optional<ChosenAccount>(*account);
    // An unknown wanted name fails here and does not fall back to the uses, so a caller never runs
    // under an account other than the one it asked for.
    return fail("no use gives this machine the account " + *wanted);
  }
  const ChosenUse* use = nullptr;
  if (program) {
    const std::string name = mesh::rules::program_name(*program);
    for (const auto& u : choice.uses)
      if (u.program && *u.program == name) {
        use = &u;
        break;
      }
  }
  if (!use) {
    for (const auto& u : choice.uses)
      if (!u.program) {
        use = &u;
        break;
      }
  }
  if (!use) return std::optional<ChosenAccount>{};
  if (std::holds_alternative<run_as_account::Own>(use->account)) return std::optional<ChosenAccount>{};
  if (const auto* refusal = std::get_if<run_as_account::Refusal>(&use->account))
    return fail(std::string(refused_prefix) + refusal->text);
  const auto& named = std::get<run_as_account::Named>(use->account);
  if (const auto* account = account_named(choice, named.name)) return std::optional<ChosenAccount>(*account);
  return fail(named.name);
}

Result<void> remove_stale_passwords(const fs::path& state_dir, const std::vector<std::string>& keep) {
  const fs::path folder = state_dir / run_as_passwords_folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // No folder means that there is nothing to remove, which is success.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(Error::from_errno(ec.value(), "listing " + folder.string()));
  }
  // A failing increment makes the iterator the end iterator, so the loop just stops; the check of
  // ec after it tells an error from a full pass.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name that is not UTF-8 is never kept, whatever `keep` holds.
    if (is_utf8(name) && std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // Separate from ec, which belongs to the iteration and is read after the loop.
    std::error_code removing;
    fs::remove_all(it->path(), removing);
    if (removing && removing != std::errc::no_such_file_or_directory)
      return fail(Error::from_errno(removing.value(), "removing " + it->path().string()));
  }
  if (ec) return fail(Error::from_errno(ec.value(), "listing " + folder.string()));
  return {};
}

proto::Report make_run_as_report(const std::optional<fs::path>& state_dir, const Result<RunAsChoice>& choice,
                                 std::uint64_t now_ms) {
  // Passwords are cleared only under a readable choice: with an unreadable one `keep` would be
  // empty, and every stored password would go.
  if (state_dir && choice) {
    std::vector<std::string> keep;
    for (const auto& a : choice->accounts)
      if (a.with_password) keep.push_back(a.name);
    if (auto removed = remove_stale_passwords(*state_dir, keep); !removed)
      log().warn("could not remove a password that is no longer used: {}", removed.error().text());
  }
  proto::Report report;
  report.time_ms = now_ms;
  if (!choice) {
    report.problem = "this machine was told " + choice.error().text();
    return report;
  }
  for (const auto& a : choice->accounts) {
    report.accounts.push_back(proto::AccountState{
        a.name, 0,
        std::string(state_dir ? "accounts for commands work on Windows machines only" : "the agent has no folder")});
  }
  return report;
}

// Applies f once to held_ and reports whether anything differs. The new choice is worked out under
// the lock, because held_ may change again as soon as it is released; the old one comes from a
// private copy and can wait until after.
template <class F>
bool RunAsState::change(F&& f) {
  Held old;
  Result<RunAsChoice> now = fail("");
  {
    std::unique_lock lock(mutex_);
    old = held_;
    std::forward<F>(f)(held_);
    if (held_ == old) return false;
    now = run_as_choice(held_);
  }
  const auto before = run_as_choice(old);
  // Two failures with the same text count as the same choice. This decides only about logging: a
  // new delivery under a signed part leaves the choice as it was, so nothing is logged, yet the
  // counter still rises and the caller gets true.
  const bool same =
      (before && now && *before == *now) || (!before && !now && before.error().text() == now.error().text());
  if (!same) {
    if (now) {
      log().info("the accounts for commands changed accounts={}", now->accounts.size());
    } else {
      log().warn("the accounts for commands cannot be read: {}", now.error().text());
    }
  }
  // Raised after the lock is released, so a woken reader that calls choice does not have to wait
  // for this writer.
  changed_.modify([](std::uint64_t& n) { ++n; });
  return true;
}

bool RunAsState::set_signed_run_as(std::optional<SignedRunAs> signed_part) {
  return change([&](Held& h) { h.signed_part = std::move(signed_part); });
}

// Delivery and tags go in as one change, so no reader can see the new policy with the old tags.
bool RunAsState::set_control_run_as(Delivery delivery, std::vector<std::string> tags) {
  return change([&](Held& h) {
    h.control = std::move(delivery);
    h.control_tags = std::move(tags);
  });
}

void RunAsState::set_run_as_machine(const proto::EndpointId& me) {
  change([&](Held& h) { h.me = me; });
}

Result<RunAsChoice> RunAsState::choice() const {
  // Held over the whole computation, since run_as_choice reads held_ through references.
  std::shared_lock lock(mutex_);
  return run_as_choice(held_);
}

std::optional<std::string> RunAsState::refusal_text(const std::optional<std::string>& program,
                                                    const std::optional<std::string>& wanted) const {
  auto chosen = choice();
  if (!chosen)
    return fmt::format("commands are refused: this machine was told {}; update the agent there", chosen.error().text());
  auto picked = pick_run_as_account(*chosen, program, wanted);
  if (!picked) {
    const std::string& text = picked.error().message();
    // A refusal from a use already has the prefix and passes unchanged; other messages get it: a
    // wanted "alice" that is not given ends as "commands are refused: no use gives this machine
    // the account alice".
    if (text.starts_with("commands are refused")) return text;
    return std::string(refused_prefix) + text;
  }
  if (!*picked) return std::nullopt;
  return fmt::format("commands are refused: accounts for commands work on Windows machines only (chosen: {})",
                     (*picked)->name);
}

Task<void> check_run_as_accounts(std::optional<fs::path> state_dir, std::shared_ptr<Trust> trust,
                                 RunAsReportMaker make) {
  RunAsState& state = trust->run_as();
  auto changes = state.changed().reader();
  for (;;) {
    (void)changes.get();
    // Read after the counter, so a change that lands in between is at worst checked twice and not
    // missed.
    auto choice = state.choice();
    const std::uint64_t now = trust->clock().now_ms();
    // A pass that breaks off keeps the last report; the task goes on.
    auto report = co_await run_blocking([&]() -> Result<proto::Report> {
      try {
        return make(state_dir, choice, now);
      } catch (const std::exception& e) {
        // Becomes an error result, so that an exception from `make` is logged below and does not
        // end the task.
        return fail(e.what());
      }
    });
    if (!report) {
      log().warn("checking the accounts for commands failed: {}", report.error().text());
    } else {
      if (report->problem) log().warn("commands cannot run as chosen: {}", *report->problem);
      for (const auto& a : report->accounts)
        if (a.problem) log().warn("commands cannot run as this account: {} account={}", *a.problem, a.name);
      state.report().set(std::move(*report));
    }
    auto waiting = with_timeout(trust->clock(), check_interval, changes.changed());
    // An empty result is the timeout and leads to the next pass, as a change does; only a result
    // that holds false ends the task.
    auto woke = co_await std::move(waiting);
    if (woke && !*woke) co_return;  // the trust state is gone
  }
}

}  // namespace quorvel::daemon
