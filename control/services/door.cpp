#include "control/services/door.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "control/services/door_relays.hpp"
#include "control/wire/relay_lists.hpp"

namespace quorvel::services {

namespace asio = boost::asio;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

std::string shown(const std::string& relay) { return wire::relay_list_text(std::span<const std::string>(&relay, 1)); }

Task<void> close_later(Clock& clock, std::shared_ptr<p2p::Router> router) {
  co_await clock.sleep(door_close_delay);
  auto done = co_await router->shutdown();
  (void)done;
}

}  // namespace

Task<void> run_door(OpenDoor open, server::ControlServer server, ServeDoor serve) {
  const auto executor = co_await asio::this_coro::executor;
  auto changes = server.inner().changes.subscribe();
  std::map<std::string, std::shared_ptr<p2p::Router>> doors;
  for (;;) {
    auto wanted = wire::door_relay_inputs(server.store(), [](auto networks, auto own) {
      return pick_door_relays(networks, own);
    });
    if (!wanted) {
      log().warn("reading the networks' relays: {}", wanted.error().display());
    } else {
      for (auto it = doors.begin(); it != doors.end();) {
        if (std::find(wanted->begin(), wanted->end(), it->first) != wanted->end()) {
          ++it;
          continue;
        }
        log().info("closing the door: no network uses this relay now relay={}", shown(it->first));
        asio::co_spawn(executor, close_later(server.clock(), it->second), asio::detached);
        it = doors.erase(it);
      }
      for (const auto& relay : *wanted) {
        if (doors.contains(relay)) continue;
        auto opened = open(relay);
        if (!opened) {
          log().warn("cannot open a door: {} relays={}", opened.error().text(), shown(relay));
          continue;
        }
        log().info("door open for the networks on this relay relay={}", shown(relay));
        doors.emplace(relay, serve(std::move(*opened)));
      }
    }
    bool closed = false;
    const SteadyTime deadline = server.clock().steady_now() + door_pass_interval;
    // A device that comes, goes or reports its addresses changes no relay.
    for (;;) {
      const SteadyTime now = server.clock().steady_now();
      if (now >= deadline) break;
      auto next = changes.recv();
      auto event = co_await with_timeout(server.clock(), deadline - now, std::move(next));
      if (!event) break;
      if (std::holds_alternative<server::BroadcastClosed>(*event)) closed = true;
      const auto* change = std::get_if<server::NetworkChange>(&*event);
      if (!change || !change->device) break;
    }
    if (closed) break;
  }
  for (auto& [relay, router] : doors) {
    auto done = co_await router->shutdown();
    (void)done;
  }
}

}  // namespace quorvel::services
