/*
 * Keeps the published network map current by running one watch after another. Inside a watch, each
 * round waits for an answer or a reachability change, whichever comes first; a map is saved if it
 * is new, then published. How the watch ended decides whether the next one starts at once, after a
 * wait on the signed rules, or after a growing delay, which any received map resets.
 */
#include "daemon/packets/map_follower.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/network_map_cache.hpp"
#include "daemon/run/control_session.hpp"
#include "daemon/run/topic_watch.hpp"
#include "mesh/control/control_client.hpp"

namespace quorvel::daemon {
namespace {

using Answers = mesh::WatchChannel<proto::MapAnswer>;

const Logger& log() {
  static const Logger l = log_for("quorveld::packets");
  return l;
}

// One watch, until it fails (an error) or reachability changes (none).
Task<std::optional<Error>> follow_once(const mesh::RulesClient& client, Watch<bool>::Reader& reachable,
                                       Watch<PublishedMap>& published, const std::optional<std::filesystem::path>& dir,
                                       std::uint32_t& failures) {
  const proto::NetworkRequest request = proto::network_request::WatchMap{reachable.get()};
  auto opened = co_await open_topic_watch<proto::MapAnswer>(client, request);
  if (!opened) co_return std::move(opened).error();
  auto watch = std::move(*opened);
  for (;;) {
    std::optional<Result<proto::MapAnswer>> answer;
    bool reach_open = true;
    // Both lambdas take what they use as parameters instead of captures: the lambda objects are
    // gone after these statements, while the coroutine frames keep their parameters. The
    // references point at locals of this function, which outlive the race.
    auto receiving = [](Answers& answers, std::optional<Result<proto::MapAnswer>>& out) -> Task<void> {
      out.emplace(co_await mesh::next_watch_answer(answers));
    }(watch.answers, answer);
    auto changing = [](Watch<bool>::Reader& r, bool& open) -> Task<void> { open = co_await r.changed(); }(reachable,
                                                                                                          reach_open);
    (void)co_await detail::race_first(std::move(receiving), std::move(changing));
    // No answer means the other side won: either reachability changed, and the caller opens a new
    // watch with the new value at once, or its sender is gone, which counts as a failure.
    if (!answer) {
      watch.conn->close(0, "done");
      if (!reach_open) co_return Error("saying whether programs can reach this device");
      co_return std::nullopt;
    }
    if (!*answer) {
      watch.conn->close(0, "done");
      co_return std::move(*answer).error();
    }
    if (auto* refused = std::get_if<proto::map_answer::Refused>(&**answer)) {
      watch.conn->close(0, "done");
      co_return mesh::control_refused(refused->error);
    }
    auto& map = std::get<proto::map_answer::Map>(**answer).map;
    failures = 0;
    const auto current = published.get();
    // Compared and saved before the map is moved into `published` below. A failed save is only
    // logged, so readers still get the map.
    if (dir && current.map != map) {
      if (auto saved = mesh::save_network_map(*dir, client.control, map); !saved)
        log().warn("could not save the map of the network: {}", saved.error().text());
    }
    published.set(PublishedMap{std::move(map), true, false});
  }
}

}  // namespace

// Gives 500 ms, 1, 2 and 4 s for 0 to 3 failures, 8 s for 4 to 8, then 60 s.
std::chrono::milliseconds map_retry_delay(std::uint32_t failures) {
  if (failures >= 9) return std::chrono::seconds(60);
  return std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(failures, 4));
}

Task<void> follow_network_map(mesh::RulesClient client, std::shared_ptr<mesh::rules::Keeper> keeper,
                              Watch<bool>::Reader reachable, Watch<PublishedMap> published,
                              std::optional<std::filesystem::path> state_dir) {
  std::uint32_t failures = 0;
  for (;;) {
    auto failure = co_await follow_once(client, reachable, published, state_dir, failures);
    if (!failure) continue;
    if (is_not_enrolled(*failure)) {
      if (state_dir) mesh::forget_network_map(*state_dir);
      published.set(PublishedMap{std::nullopt, false, true});
      if (co_await wait_while_rules_list_machine(*keeper, client.endpoint->id(), real_clock())) continue;
      co_return;
    }
    log().debug("waiting for the map of the network: {}", failure->text());
    // Only `live` is cleared: readers keep the last map during an outage.
    auto current = published.get();
    if (current.live) {
      current.live = false;
      published.set(std::move(current));
    }
    co_await real_clock().sleep(map_retry_delay(failures));
    // Stops at the maximum, since wrapping to 0 would bring back the shortest delay.
    if (failures < UINT32_MAX) ++failures;
  }
}

}  // namespace quorvel::daemon
