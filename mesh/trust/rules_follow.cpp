/*
 * Keeps a keeper in step with the rules of the control plane. follow_rules runs one cycle after
 * another, and follow_wait sets the pause between them or ends the loop. A cycle opens a watch and
 * turns its answers, a regular tick and changes of the keeper into events on one channel. One
 * handler takes them in turn, so the state of a cycle needs no lock, and it fetches, uploads or
 * pushes versions as the event asks. The count of attempts is shared: the loop raises it and the
 * handler sets it back to zero on progress.
 */
#include "mesh/trust/rules_follow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <variant>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/keeper_sync.hpp"
#include "mesh/rules/messages.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh::trust {

namespace {

using RulesPtr = std::shared_ptr<const rules::CheckedRules>;

const Logger& follow_log() {
  static const Logger log = log_for(trust_client_log_target);
  return log;
}

const PageQuestion& versions_question() {
  static const PageQuestion question = [](std::optional<std::uint64_t> after) -> proto::TrustRequest {
    return proto::trust_request::Versions{after};
  };
  return question;
}

RulesClient bounded(const RulesClient& client) {
  RulesClient out = client;
  out.limit = follow_limit;
  return out;
}

// Sends this device's key binding when the rules do not record a key for it yet, the keeper lists
// the device and a binding is due. A failure is only logged, so it does not end the watch.
Task<void> announce_if_due(const RulesClient& client, rules::Keeper& keeper) {
  const proto::Bytes32 device = client.endpoint->id();
  RulesPtr kept = rules::keeper_rules(keeper);
  if (!kept || !keeper_sealing(keeper)) co_return;
  const auto& pq = kept->document.pq;
  if (pq && std::any_of(pq->keys.begin(), pq->keys.end(), [&](const auto& k) { return k.first == device; })) co_return;
  if (!keeper_lists_device(keeper, device) || !binding_due(device)) co_return;
  proto::TrustRequest bind = proto::trust_request::Bind{own_binding(client.endpoint->secret_key())};
  auto answer = co_await ask_trust(client, std::move(bind), follow_limit);
  if (!answer)
    follow_log().debug("saying which post-quantum key is this device's: {}", answer.error().text());
  else if (!std::holds_alternative<proto::trust_answer::Done>(*answer))
    follow_log().debug("saying which post-quantum key is this device's: {}", unexpected_answer(*answer).text());
}

Task<Result<void>> push_missing(const RulesClient& client, std::shared_ptr<rules::Keeper> keeper, std::uint64_t n) {
  // The lambda refers to client and lives in this frame, so the push is awaited here and not
  // handed back as an unfinished task.
  const rules::AskTrust ask = [&client](proto::TrustRequest request) -> Task<Result<proto::TrustAnswer>> {
    co_return co_await ask_trust(client, std::move(request), follow_limit);
  };
  co_return co_await rules::push_missing_versions(std::move(keeper), n, ask);
}

struct Tick {};
struct KeeperChanged {};
using Event = std::variant<Result<proto::TrustAnswer>, Tick, KeeperChanged>;

// Runs both until either ends.
Task<void> first_of(Task<void> a, Task<void> b) { co_await detail::race_first(std::move(a), std::move(b)); }

// Waits on a notifier nobody else can reach, so it ends only when the race around it is over and
// it is dropped.
Task<void> never() {
  Notifier silent;
  co_await silent.wait(silent.epoch());
}

Task<void> read_answers(RulesWatch& watch, Channel<Event> events) {
  for (;;) {
    auto answer = co_await watch.next();
    const bool ended = !answer;
    Event event = std::move(answer);
    auto sent = co_await events.send(std::move(event));
    if (ended || !sent) break;
  }
  // Returning here would end the race and could drop the handler before it has taken the last
  // event, so the reader parks and lets the handler decide.
  co_await never();
}

Task<void> tick(Clock& clock, Channel<Event> events) {
  for (;;) {
    // The first tick is sent at once, before any sleep.
    Event event = Tick{};
    auto sent = co_await events.send(std::move(event));
    if (!sent) break;
    co_await clock.sleep(follow_tick);
  }
  co_await never();
}

Task<void> watch_keeper(rules::Keeper& keeper, Channel<Event> events) {
  auto reader = keeper.changes.reader();
  for (;;) {
    if (auto changed = co_await reader.changed(); !changed) break;
    reader.get();
    Event event = KeeperChanged{};
    auto sent = co_await events.send(std::move(event));
    if (!sent) break;
  }
  co_await never();
}

// The pointers are borrowed from the frame of trust_sync_task, which outlives the handler. Headers
// and seals collect the pages of one answer until its last page; last_synced is the highest
// version already dealt with in this cycle.
struct Cycle {
  const RulesClient* client = nullptr;
  std::shared_ptr<rules::Keeper> keeper;
  std::uint32_t* attempts = nullptr;
  RulesWatch* watch = nullptr;
  std::uint64_t last_synced = 0;
  std::vector<proto::SignedHeader> headers;
  std::vector<proto::Seal> seals;
};

// Handles one event: none to keep watching, else how the cycle ends.
Task<std::optional<Result<SyncEnd>>> handle(Cycle& c, Event event) {
  rules::Keeper& keeper = *c.keeper;
  std::atomic<bool>& in_step = keeper.in_step;
  if (std::holds_alternative<Tick>(event)) {
    // The reset may drop the kept rules. If it did, the cycle ends so that the next one starts
    // from an empty keeper.
    const bool knew = rules::keeper_has_rules(keeper);
    rules::keeper_reset(keeper);
    if (knew && !rules::keeper_has_rules(keeper)) co_return Result<SyncEnd>(SyncEnd::forgotten);
    co_return std::nullopt;
  }
  if (std::holds_alternative<KeeperChanged>(event)) {
    RulesPtr kept = rules::keeper_rules(keeper);
    // Skips changes that bring nothing new: with last_synced at 7, a kept version 7 is ignored and
    // 8 goes on. While out of step, changes are ignored too.
    if (!in_step.load() || !kept || kept->newest_number() <= c.last_synced) co_return std::nullopt;
    auto fetched = co_await fetch_rules_pages(*c.client, keeper, keeper_known_number(keeper), versions_question());
    if (!fetched) co_return Result<SyncEnd>(fail(std::move(fetched).error()));
    Result<void> step;
    if (fetched->end == FetchedRules::End::not_signed) {
      step = co_await upload_rules(*c.client, keeper);
    } else if (fetched->end == FetchedRules::End::behind) {
      step = co_await push_missing(*c.client, c.keeper, fetched->newest);
    } else {
      step = co_await accept_rules_state(*c.client, keeper, std::move(fetched->state), *c.watch);
    }
    if (!step) co_return Result<SyncEnd>(fail(std::move(step).error()));
    // Read from the keeper again, since the step may have brought versions newer than the one that
    // raised the event.
    if (RulesPtr now = rules::keeper_rules(keeper)) c.last_synced = now->newest_number();
    co_return std::nullopt;
  }

  auto& got = std::get<Result<proto::TrustAnswer>>(event);
  if (!got) {
    if (got.error().kind() == ErrorKind::unexpected_eof)
      co_return Result<SyncEnd>(fail("the control plane ended the watch"));
    co_return Result<SyncEnd>(fail(std::move(got).error()));
  }
  proto::TrustAnswer& answer = *got;
  if (std::holds_alternative<proto::trust_answer::Unsigned>(answer)) {
    // A device that holds signed rules does not accept that the network has none: it uploads them
    // again, and if that fails the keeper's status says so. An empty keeper simply counts as in
    // step.
    if (rules::keeper_has_rules(keeper)) {
      auto reasserted = co_await upload_rules(*c.client, keeper);
      if (!reasserted) {
        rules::keeper_set_status(keeper, std::string(cannot_be_unsigned));
        co_return Result<SyncEnd>(fail(std::move(reasserted).error()));
      }
    } else {
      in_step = true;
      *c.attempts = 0;
    }
    co_return std::nullopt;
  }
  if (auto* page = std::get_if<proto::trust_answer::State>(&answer)) {
    rules::Keeper* held = &keeper;
    const rules::FirstHeaderCheck first_check = [held](const proto::SignedHeader& h) {
      return rules::keeper_check_first_header(*held, h);
    };
    proto::TrustState& state = page->state;
    // Joins this page to the earlier ones, with a check of the first header against what the
    // keeper holds. An error is also put in the keeper's status before the cycle ends.
    auto appended = rules::append_rules_headers(c.headers, state.headers, state.more, first_check);
    if (!appended) {
      rules::keeper_set_status(keeper, appended.error().text());
      co_return Result<SyncEnd>(fail(std::move(appended).error()));
    }
    c.seals.insert(c.seals.end(), state.seals.begin(), state.seals.end());
    // Nothing is accepted until the last page is here, but a page is progress and resets the
    // attempts.
    if (state.more) {
      *c.attempts = 0;
      co_return std::nullopt;
    }
    // Raised before the versions are kept, so the change event that keeping them may cause finds
    // nothing newer and starts no second fetch.
    if (!c.headers.empty()) c.last_synced = std::max(c.last_synced, c.headers.back().header.number);
    state.headers = std::move(c.headers);
    state.seals = std::move(c.seals);
    // Both lists were moved from; clearing them gives the next answer a known empty start.
    c.headers.clear();
    c.seals.clear();
    auto accepted = co_await accept_rules_state(*c.client, keeper, std::move(state), *c.watch);
    if (!accepted) {
      rules::keeper_set_status(keeper, accepted.error().text());
      co_return Result<SyncEnd>(fail(std::move(accepted).error()));
    }
    *c.attempts = 0;
    co_return std::nullopt;
  }
  if (const auto* behind = std::get_if<proto::trust_answer::Behind>(&answer)) {
    auto pushed = co_await push_missing(*c.client, c.keeper, behind->number);
    if (!pushed) co_return Result<SyncEnd>(fail(std::move(pushed).error()));
    in_step = true;
    *c.attempts = 0;
    co_return std::nullopt;
  }
  if (const auto* refused = std::get_if<proto::trust_answer::Refused>(&answer)) {
    // Only this refusal ends the cycle. After any other the watch stays open and the keeper is
    // marked out of step.
    if (refused->error.code == proto::ControlErrorCode::NotEnrolled) co_return Result<SyncEnd>(SyncEnd::unenrolled);
    in_step = false;
    *c.attempts = 0;
    co_return std::nullopt;
  }
  co_return Result<SyncEnd>(fail(unexpected_answer(answer)));
}

Task<void> run_cycle(Cycle& c, Channel<Event> events, std::optional<Result<SyncEnd>>& out) {
  for (;;) {
    auto event = co_await events.recv();
    // A closed channel gives no verdict, so the handler parks and leaves the end to the race.
    if (!event) co_return co_await never();
    auto handled = co_await handle(c, std::move(*event));
    if (handled) {
      out = std::move(handled);
      co_return;
    }
  }
}

}  // namespace

std::optional<std::uint64_t> keeper_known_number(rules::Keeper& keeper) {
  std::lock_guard lock(keeper.state_mutex);
  if (keeper.state.rules) return keeper.state.rules->newest_number();
  // A number taken from asked is lowered by one so that the answer includes that version: asked 5
  // gives 4, and the answer starts at 5. 0 stays 0, as the subtraction would wrap.
  if (keeper.state.asked) return keeper.state.asked->number == 0 ? 0 : keeper.state.asked->number - 1;
  return std::nullopt;
}

std::optional<Duration> follow_wait(const CycleOutcome& outcome, std::uint32_t attempts, bool lists) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (outcome.failed) {
    // Failures wait 0.5, 1, 2 and 4 s for attempts 0 to 3, then 8 s for attempts 4 to 8, and 60 s
    // from 9 on. The cap of 4 also keeps the shift small.
    if (attempts >= 9) return seconds(60);
    return milliseconds(500) * (1 << std::min<std::uint32_t>(attempts, 4));
  }
  switch (outcome.end) {
    case SyncEnd::unsupported:
      return seconds(300);
    case SyncEnd::unenrolled:
      // No duration means stop following: the device is not enrolled and the keeper does not list
      // it either.
      if (!lists) return std::nullopt;
      return seconds(60);
    case SyncEnd::forgotten:
      return Duration::zero();
  }
  return Duration::zero();
}

Task<Result<void>> accept_rules_state(const RulesClient& client, rules::Keeper& keeper, proto::TrustState state,
                                      RulesWatch& watch) {
  auto accepted = rules::keeper_accept_versions(keeper, state);
  if (!accepted) co_return fail(std::move(accepted).error());

  RulesPtr kept = rules::keeper_rules(keeper);
  // This device may sign the next version but has no directory. Asking from one below the newest,
  // 6 for a kept 7, makes the answer carry the newest version once more; an answer that is not
  // complete is passed over.
  if (kept && !kept->directory && signs_next_version(*kept, client.endpoint->id())) {
    const std::uint64_t newest = kept->newest_number();
    auto again = co_await fetch_rules_pages(client, keeper, newest == 0 ? 0 : newest - 1, versions_question());
    if (!again) co_return fail(std::move(again).error());
    if (again->end == FetchedRules::End::complete) {
      auto taken = rules::keeper_accept_versions(keeper, again->state);
      if (!taken) co_return fail(std::move(taken).error());
    }
  }

  rules::keeper_set_status(keeper, std::nullopt);
  keeper.in_step = true;
  co_await announce_if_due(client, keeper);

  // The number is read after all versions were accepted, so the control plane hears what is really
  // kept. Without rules nothing is reported.
  if (RulesPtr now = rules::keeper_rules(keeper)) {
    auto sent = co_await watch.report(now->newest_number());
    if (!sent) co_return fail(std::move(sent).error().context("sending the number of the rules"));
  }
  co_return Result<void>{};
}

Task<Result<SyncEnd>> trust_sync_task(const RulesClient& given, std::shared_ptr<rules::Keeper> keeper,
                                      std::uint32_t& attempts, Clock& clock) {
  // This copy with the follow limit lives in the frame, and the cycle points to it.
  const RulesClient client = bounded(given);
  // Runs only for an empty keeper, and before the watch opens, so that the watch starts from
  // whatever this fetch has kept.
  if (!rules::keeper_has_rules(*keeper)) {
    auto outcome = co_await fetch_signed_rules(client);
    if (!outcome) co_return fail(std::move(outcome).error());
    if (*outcome == SignedRulesOutcome::no_answer) {
      follow_log().info("the control plane did not answer about the network's signed rules; asking again later");
      co_return SyncEnd::unsupported;
    }
  }
  co_await show_own_claim(client, *keeper);

  auto opened = co_await RulesWatch::open(client, keeper_known_number(*keeper));
  if (!opened) co_return fail(std::move(opened).error());
  RulesWatch watch = std::move(*opened);

  Cycle cycle;
  cycle.client = &client;
  cycle.keeper = keeper;
  cycle.attempts = &attempts;
  cycle.watch = &watch;
  cycle.last_synced = keeper_known_number(*keeper).value_or(0);
  cycle.headers = {};
  cycle.seals = {};

  Channel<Event> events(16);
  std::optional<Result<SyncEnd>> out;
  Task<void> reading = read_answers(watch, events);
  Task<void> ticking = tick(clock, events);
  Task<void> changes = watch_keeper(*keeper, events);
  Task<void> handling = run_cycle(cycle, events, out);
  Task<void> sources = first_of(std::move(ticking), std::move(changes));
  Task<void> producers = first_of(std::move(reading), std::move(sources));
  // The producers park instead of returning, so normally the handler ends the race, with its
  // verdict in out. The tasks refer to the watch, the cycle and the channel, which are declared
  // before them and so outlive them.
  co_await detail::race_first(std::move(handling), std::move(producers));
  events.close();
  watch.close();
  if (!out) co_return fail("the control plane ended the watch");
  co_return std::move(*out);
}

Task<void> follow_rules(RulesClient client, std::shared_ptr<rules::Keeper> keeper, Clock& clock) {
  const RulesClient own = client;
  const std::shared_ptr<rules::Keeper> held = keeper;
  std::atomic<bool>& in_step = held->in_step;
  std::uint32_t attempts = 0;
  for (;;) {
    auto ended = co_await trust_sync_task(own, held, attempts, clock);
    CycleOutcome outcome;
    outcome.failed = !ended;
    // The value is a mere filler after a failure, as follow_wait looks at failed first.
    outcome.end = ended ? *ended : SyncEnd::forgotten;
    if (!ended) {
      follow_log().debug("waiting for the network's rules: {}", ended.error().text());
      in_step = false;
    } else if (*ended == SyncEnd::unsupported) {
      in_step = true;
    } else if (*ended == SyncEnd::unenrolled) {
      in_step = false;
    } else {
      // Only forgotten gets here: the next cycle starts without a pause and without raising the
      // attempts.
      continue;
    }
    const auto wait = follow_wait(outcome, attempts, keeper_lists_device(*held, own.endpoint->id()));
    if (!wait) co_return;
    // Stops at the maximum, because wrapping to 0 would bring back the shortest wait.
    if (attempts < UINT32_MAX) ++attempts;
    co_await clock.sleep(*wait);
    rules::keeper_reset(*held);
  }
}

// The task gets its own client and a share of the keeper but only a reference to the clock, which
// must outlive it.
RulesFollow start_rules_follow(boost::asio::io_context& io, const RulesClient& client, const proto::Bytes32& network,
                               const std::optional<std::filesystem::path>& dir, Clock& clock) {
  RulesFollow follow;
  follow.keeper = rules::shared_keeper(client.endpoint->id(), network, dir);
  follow.task = std::make_shared<TaskGroup>(io);
  follow.task->spawn(follow_rules(client, follow.keeper, clock), "rules follow");
  return follow;
}

}  // namespace quorvel::mesh::trust
