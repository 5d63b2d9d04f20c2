/*
 * Joins two sources, the control plane's watch on the map and the keeper's rule changes, into one
 * stream of effective maps, and keeps a published map current from it. MapFollower holds the last
 * map as it was sent, so a rule change is applied without asking the control plane again.
 * follow_once drives one follower until it fails or reachability changes, and follow_network_map
 * calls it in a loop, deciding after each end whether to reopen at once, wait or stop. While no
 * watch is open, wait_rederiving applies rule changes to the published map instead.
 */
#include "mesh/names/map_follower.hpp"

#include <algorithm>
#include <random>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/watch_retry.hpp"
#include "mesh/names/network_map.hpp"
#include "mesh/network_map_cache.hpp"

namespace quorvel::mesh::names {

namespace {

bool coin() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1) != 0;
}

// What one round of MapFollower::next woke up for. An answer and a keeper change are handled in
// separate rounds, so at most one of the two is set.
struct Woken {
  std::optional<Result<proto::MapAnswer>> answer;
  bool keeper = false;
};

// Stores the answer through `out` because the race only tells which side finished first. The
// caller can then still find an answer whose side did not win.
Task<void> answer_into(TopicWatch<proto::MapAnswer>& watch, std::optional<Result<proto::MapAnswer>>& out) {
  auto waiting = watch.next();
  out.emplace(co_await std::move(waiting));
}

// Sets `gone` when changed() gives false, after which no further change can be waited for.
Task<void> keeper_changed(Watch<std::uint64_t>::Reader& changes, bool& gone) {
  gone = !co_await changes.changed();
}

}  // namespace

proto::Map effective_network_map(rules::Keeper& keeper, const proto::Map& map, const proto::EndpointId& own) {
  if (auto verified = rules::keeper_rules(keeper)) {
    return port_rules_from_rules(*verified, map, own, rules::unix_now_ms());
  }
  proto::Map out = map;
  // The ports in the sent map are only the control plane's word, so they are dropped here; the
  // peers with their names and addresses stay.
  if (rules::keeper_has_rules(keeper)) {
    out.me.ports = {};
    for (auto& peer : out.peers) peer.ports = {};
  }
  return out;
}

// The reader is made from the member keeper_, since the parameter has been moved from by then.
// This needs keeper_ to be declared before keeper_changes_, and the keeper must not be null.
MapFollower::MapFollower(TopicWatch<proto::MapAnswer> watch, std::shared_ptr<rules::Keeper> keeper,
                         proto::EndpointId own)
    : watch_(std::move(watch)),
      keeper_(std::move(keeper)),
      keeper_changes_(keeper_->changes.reader()),
      own_(own) {}

// Each round takes one event, recomputes the view and gives it out only if it changed. A failed
// watch or a refusal ends the call with an error.
Task<Result<proto::Map>> MapFollower::next() {
  for (;;) {
    Woken woken;
    // What is ready now, in a random order, so that a busy watch does not
    // starve the keeper's changes, nor they the watch.
    const bool keeper_first = coin();
    if (keeper_first && keeper_watched_ && keeper_changes_.has_changed()) {
      woken.keeper = true;
    } else if (auto ready = watch_.try_next()) {
      woken.answer = std::move(*ready);
    } else if (!keeper_first && keeper_watched_ && keeper_changes_.has_changed()) {
      woken.keeper = true;
    } else if (keeper_watched_) {
      bool gone = false;
      auto answering = answer_into(watch_, woken.answer);
      auto changing = keeper_changed(keeper_changes_, gone);
      const bool answered = co_await detail::race_first(std::move(answering), std::move(changing));
      // An answer that arrived although the other side won has already been taken from the watch,
      // so it is used now rather than lost.
      if (!answered && !woken.answer) {
        if (gone) {
          // From here on only the watch is waited for, as a keeper that is gone would end every
          // race at once. The rules it holds are still applied.
          keeper_watched_ = false;
          continue;
        }
        woken.keeper = true;
      }
    } else {
      auto answering = answer_into(watch_, woken.answer);
      co_await std::move(answering);
    }

    if (woken.keeper) {
      (void)keeper_changes_.get();
    } else if (woken.answer) {
      Result<proto::MapAnswer>& answer = *woken.answer;
      if (!answer) co_return fail(std::move(answer).error());
      // The refusal's own text, with its code for callers that tell
      // NotEnrolled apart.
      if (auto* refused = std::get_if<proto::map_answer::Refused>(&*answer))
        co_return fail(control_refused(refused->error));
      // Kept as sent, before any rules are applied, so that later rules start from the full map
      // and not from an already reduced one.
      latest_ = std::move(std::get<proto::map_answer::Map>(*answer).map);
    }
    // A keeper change before the first map has nothing to apply to.
    if (!latest_) continue;
    proto::Map view = effective_network_map(*keeper_, *latest_, own_);
    if (last_view_ && *last_view_ == view) continue;
    last_view_ = view;
    co_return view;
  }
}

Task<Result<MapFollower>> open_map_follower(const Link& link, Duration limit, bool reachable) {
  auto keeper = rules::shared_keeper(link.client.endpoint->id(), link.network, std::nullopt);
  auto opening = open_map_follower(link.client, std::move(keeper), limit, reachable);
  co_return co_await std::move(opening);
}

Task<Result<MapFollower>> open_map_follower(const RulesClient& client, std::shared_ptr<rules::Keeper> keeper,
                                            Duration limit, bool reachable) {
  // The value is fixed for the life of the watch, so a change of reachability needs a new one.
  const proto::NetworkRequest request = proto::network_request::WatchMap{reachable};
  auto opening = open_watch<proto::MapAnswer>(client, network_protocol_name, request, limit);
  auto watch = co_await std::move(opening);
  if (!watch) co_return fail(std::move(watch).error());
  // A watch may stay quiet for long; the connection must outlive that.
  watch->connection()->set_keep_alive(watch_keep_alive);
  co_return MapFollower(std::move(*watch), std::move(keeper), client.endpoint->id());
}

namespace {

const Logger& follow_log() {
  static const Logger l = log_for("quorvel::network_map");
  return l;
}

// Why one watch ended: a failure, or none when reachability changed.
using WatchEnd = std::optional<Error>;

Task<void> next_into(MapFollower& follower, std::optional<Result<proto::Map>>& out) {
  auto taking = follower.next();
  out.emplace(co_await std::move(taking));
}

Task<void> reachability_changed(Watch<bool>::Reader& reachable, bool& open) { open = co_await reachable.changed(); }

// One watch, for as long as it gives maps.
Task<WatchEnd> follow_once(MapFollowing& f, std::uint32_t& failures) {
  const bool reachable = f.reachable.get();
  auto opening = open_map_follower(f.client, f.keeper, map_connect_limit, reachable);
  auto follower = co_await std::move(opening);
  if (!follower) co_return std::move(follower).error();
  for (;;) {
    std::optional<Result<proto::Map>> next;
    bool reach_open = true;
    auto taking = next_into(*follower, next);
    auto changing = reachability_changed(f.reachable, reach_open);
    const bool took = co_await detail::race_first(std::move(taking), std::move(changing));
    // Reachability wins even if a map came as well: that map is dropped with this follower, and
    // the next call opens a new watch.
    if (!took || !next) {
      // Reported as a failure and not as a change, so that the caller waits before it tries again
      // instead of reopening in a tight loop.
      if (!reach_open) co_return Error("saying whether programs can reach this device");
      co_return std::nullopt;
    }
    if (!*next) co_return std::move(*next).error();
    proto::Map& map = **next;
    // Reset by a map and not by opening, so a watch that opens but ends without a map still counts
    // as a failure.
    failures = 0;
    // Compared and saved before publishing, because the map is moved away below. With no map
    // published yet, the first one is saved.
    if (f.state_dir && f.published.get().map != map) {
      if (auto saved = save_network_map(*f.state_dir, f.client.control, map); !saved)
        follow_log().warn("could not save the map of the network: {}", saved.error().text());
    }
    f.published.set(PublishedMap{std::move(map), true, false});
  }
}

// The published map again through the keeper's rules, after they changed.
void rederive_published(MapFollowing& f) {
  auto current = f.published.get();
  if (!current.map) return;
  current.map = effective_network_map(*f.keeper, *current.map, f.client.endpoint->id());
  f.published.set_if_changed(std::move(current));
}

// Waits `delay`, following the keeper's rules meanwhile.
Task<void> wait_rederiving(MapFollowing& f, Watch<std::uint64_t>::Reader& changes, Duration delay) {
  // The end is fixed once, so rule changes do not lengthen the wait: with a delay of 4 s and a
  // change after 1 s, the next sleep is 3 s.
  const SteadyTime until = real_clock().steady_now() + delay;
  bool keeper_gone = false;
  for (;;) {
    const SteadyTime now = real_clock().steady_now();
    if (now >= until) co_return;
    if (keeper_gone) {
      co_await real_clock().sleep(until - now);
      co_return;
    }
    auto changing = keeper_changed(changes, keeper_gone);
    auto sleeping = real_clock().sleep(until - now);
    const bool changed = co_await detail::race_first(std::move(changing), std::move(sleeping));
    if (!changed) co_return;
    if (keeper_gone) continue;
    (void)changes.get();
    rederive_published(f);
  }
}

bool not_enrolled(const Error& e) {
  const auto* refusal = control_refusal(e);
  return refusal && refusal->code == proto::ControlErrorCode::NotEnrolled;
}

}  // namespace

// `failures` counts the failures before this one, so the first waits doubling_delay(0) and the
// tenth in a row is the first to wait 60 s.
std::chrono::milliseconds map_retry_delay(std::uint32_t failures) {
  if (failures >= 9) return std::chrono::seconds(60);
  return doubling_delay(failures);
}

// The kept map goes through the rules again because they may have changed since it was saved.
PublishedMap kept_network_map(rules::Keeper& keeper, const RulesClient& client,
                              const std::optional<std::filesystem::path>& state_dir) {
  PublishedMap out;
  if (!state_dir) return out;
  if (auto kept = read_network_map(*state_dir, client.control))
    out.map = effective_network_map(keeper, *kept, client.endpoint->id());
  return out;
}

Task<void> follow_network_map(MapFollowing f) {
  auto keeper_changes = f.keeper->changes.reader();
  std::uint32_t failures = 0;
  for (;;) {
    auto following = follow_once(f, failures);
    auto failure = co_await std::move(following);
    if (!failure) continue;
    if (not_enrolled(*failure)) {
      if (f.state_dir) forget_network_map(*f.state_dir);
      f.published.set(PublishedMap{std::nullopt, false, true});
      // The follower ends only when both sides agree that the device is gone; one the signed rules
      // still list may become known again.
      if (!rules::keeper_lists_device(*f.keeper, f.client.endpoint->id())) co_return;
      co_await real_clock().sleep(map_not_enrolled_wait);
      continue;
    }
    follow_log().debug("waiting for the map of the network: {}", failure->text());
    auto current = f.published.get();
    // The map stays in use while the control plane is away. It is set only when `live` really
    // changes, so repeated failures publish nothing new.
    if (current.live) {
      current.live = false;
      f.published.set(std::move(current));
    }
    (void)keeper_changes.get();
    auto waiting = wait_rederiving(f, keeper_changes, map_retry_delay(failures));
    co_await std::move(waiting);
    // Stops at the maximum, since wrapping to 0 would bring the short delays back.
    if (failures < UINT32_MAX) ++failures;
  }
}

}  // namespace quorvel::mesh::names
