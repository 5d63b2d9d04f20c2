#include "mesh/names/map_follower.hpp"

#include <random>

#include "base/timeout.hpp"
#include "mesh/names/network_map.hpp"

namespace quorvel::mesh::names {

namespace {

bool coin() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1) != 0;
}

struct Woken {
  std::optional<Result<proto::MapAnswer>> answer;
  bool keeper = false;
};

Task<void> answer_into(TopicWatch<proto::MapAnswer>& watch, std::optional<Result<proto::MapAnswer>>& out) {
  auto waiting = watch.next();
  out.emplace(co_await std::move(waiting));
}

Task<void> keeper_changed(Watch<std::uint64_t>::Reader& changes, bool& gone) {
  gone = !co_await changes.changed();
}

}  // namespace

proto::Map effective_network_map(rules::Keeper& keeper, const proto::Map& map, const proto::EndpointId& own) {
  if (auto verified = rules::keeper_rules(keeper)) {
    return port_rules_from_rules(*verified, map, own, rules::unix_now_ms());
  }
  proto::Map out = map;
  if (rules::keeper_has_rules(keeper)) {
    out.me.ports = {};
    for (auto& peer : out.peers) peer.ports = {};
  }
  return out;
}

MapFollower::MapFollower(TopicWatch<proto::MapAnswer> watch, std::shared_ptr<rules::Keeper> keeper,
                         proto::EndpointId own)
    : watch_(std::move(watch)), keeper_(std::move(keeper)), keeper_changes_(keeper_->changes.reader()), own_(own) {}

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
      if (!answered && !woken.answer) {
        if (gone) {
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
      if (auto* refused = std::get_if<proto::map_answer::Refused>(&*answer)) co_return fail(refused->error.message);
      latest_ = std::move(std::get<proto::map_answer::Map>(*answer).map);
    }
    if (!latest_) continue;
    proto::Map view = effective_network_map(*keeper_, *latest_, own_);
    if (last_view_ && *last_view_ == view) continue;
    last_view_ = view;
    co_return view;
  }
}

Task<Result<MapFollower>> open_map_follower(const Link& link, Duration limit, bool reachable) {
  const proto::NetworkRequest request = proto::network_request::WatchMap{reachable};
  auto opening = open_watch<proto::MapAnswer>(link.client, network_protocol_name, request, limit);
  auto watch = co_await std::move(opening);
  if (!watch) co_return fail(std::move(watch).error());
  const proto::EndpointId own = link.client.endpoint->id();
  auto keeper = rules::shared_keeper(own, link.network, std::nullopt);
  co_return MapFollower(std::move(*watch), std::move(keeper), own);
}

}  // namespace quorvel::mesh::names
