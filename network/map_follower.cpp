/*
 * Keeps the published network map in step with the control plane. follow_network_map runs
 * watch_once over and over, and the way each watch ended decides what is published and how long to
 * wait before the next. Within a watch, a detached reader feeds answers into a channel while the
 * loop takes them out and also looks at the link flag. The failure count is shared between the two
 * functions: a received map resets it, a failed watch raises it.
 */
#include "network/map_follower.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/network_watch.hpp"
#include "proto/body.hpp"
#include "proto/frame.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;

namespace {

const Logger log = log_for("quorvel_network::engine");
// How often a watch looks whether the link flag changed.
constexpr auto reachable_look = std::chrono::milliseconds(250);

enum class WatchEnd { failed, not_enrolled, reachable_changed };

// `end` starts as failed, so the paths that only fill in `error` count as failures.
struct Ended {
  WatchEnd end = WatchEnd::failed;
  std::optional<Error> error;
};

// One watch: its answers until it fails or the link flag changes.
Task<Ended> watch_once(const mesh::names::Link& link, Watch<bool>::Reader& reachable, Watch<PublishedMap>& published,
                       const fs::path& state_dir, std::uint32_t& failures) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await mesh::names::connect_topic(link, mesh::names::network_topic, map_connect_limit);
  if (!conn) co_return Ended{WatchEnd::failed, std::move(conn).error()};
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) {
    (*conn)->close(0, "done");
    co_return Ended{WatchEnd::failed, std::move(stream).error().context("opening the map watch")};
  }
  // The flag goes out once, with the request; a later change therefore ends the watch, and the
  // next one sends the new value.
  const bool flag = reachable.get();
  const proto::NetworkRequest request = proto::network_request::WatchMap{flag};
  auto sent = co_await proto::write_frame(*stream->send, proto::encode_network_request(request));
  if (!sent) {
    (*conn)->close(0, "done");
    co_return Ended{WatchEnd::failed, sent.error().to_error()};
  }
  auto items = mesh::make_watch_channel<proto::MapAnswer>();
  // Reading runs in its own coroutine, so a wait that times out below gives up only on the channel
  // and does not cut a frame in half.
  boost::asio::co_spawn(executor, mesh::run_watch_reader<proto::MapAnswer>(std::move(stream->recv), items),
                        boost::asio::detached);
  Ended out;
  for (;;) {
    if (reachable.has_changed()) {
      out.end = WatchEnd::reachable_changed;
      break;
    }
    auto next = co_await with_timeout(reachable_look, mesh::next_watch_answer(items));
    if (!next && next.error().kind() == ErrorKind::timed_out) continue;
    if (!next) {
      out.error = std::move(next).error();
      break;
    }
    if (auto* refused = std::get_if<proto::map_answer::Refused>(&*next)) {
      if (refused->error.code == proto::ControlErrorCode::NotEnrolled) {
        out.end = WatchEnd::not_enrolled;
      } else {
        out.error = mesh::control_refused(refused->error);
      }
      break;
    }
    auto& map = std::get<proto::map_answer::Map>(*next).map;
    // One map is enough to bring the retry delay back to its shortest.
    failures = 0;
    const PublishedMap now{map, true};
    // The disk is written only when the map itself differs; a repeat of the same map may still
    // turn `live` back on below. A failed save is logged and the map is published all the same.
    if (published.get().map != now.map) {
      if (auto saved = mesh::save_network_map(state_dir, link.client.control, map); !saved) {
        log.warn("the network map is not kept: {}", saved.error().text());
      }
    }
    published.set_if_changed(now);
  }
  items.close();
  (*conn)->close(0, "done");
  co_return out;
}

}  // namespace

// Doubles from half a second and stops growing at four failures: 0 gives 500 ms, 1 gives 1000 ms,
// 4 or more give 8000 ms.
std::chrono::milliseconds map_retry_delay(std::uint32_t failures) {
  return std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(failures, 4));
}

Task<void> follow_network_map(mesh::names::Link link, Watch<bool>::Reader reachable, Watch<PublishedMap> published,
                              fs::path state_dir) {
  std::uint32_t failures = 0;
  for (;;) {
    auto ended = co_await watch_once(link, reachable, published, state_dir, failures);
    switch (ended.end) {
      case WatchEnd::reachable_changed:
        // Reconnects at once, without a delay or a counted failure.
        continue;
      case WatchEnd::not_enrolled: {
        // Here the map is dropped from disk and from the watch, unlike after a failure, where the
        // last map stays published with `live` false.
        mesh::forget_network_map(state_dir);
        published.set_if_changed(PublishedMap{});
        co_await real_clock().sleep(map_not_enrolled_wait);
        continue;
      }
      case WatchEnd::failed:
        break;
    }
    log.debug("no network map from the control plane: {}", ended.error ? ended.error->text() : "the watch ended");
    {
      auto current = published.get();
      current.live = false;
      published.set_if_changed(std::move(current));
    }
    co_await real_clock().sleep(map_retry_delay(failures));
    // The count rises after the sleep, so the first failure waits 500 ms. Stopping at the maximum
    // keeps it from wrapping to 0.
    if (failures != UINT32_MAX) ++failures;
  }
}

}  // namespace quorvel::network
