#include "control/services/door.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "control/server/relay_news.hpp"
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

// The door takes no relay connection anew from now on: the control server's
// endpoint may be taking that relay, and two connections of one endpoint id
// push each other out of it. What runs through the door meanwhile keeps it.
Task<void> close_later(Clock& clock, std::shared_ptr<p2p::Router> router) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, router->endpoint()->leave_relays_when_idle(door_close_delay), asio::detached);
  co_await clock.sleep(door_close_delay);
  auto done = co_await router->shutdown();
  (void)done;
}

// The home relay of the control server's endpoint, once it was in at one:
// between two connections it is the last one, where it comes back first.
std::optional<std::string> home_of(const server::ControlServer& server, std::optional<std::string> last) {
  const auto endpoint = server.inner().endpoint.get();
  if (!endpoint || !*endpoint) return last;
  auto now = (*endpoint)->own_addresses().relay;
  if (now.empty()) return last;
  return now;
}

// Until the endpoint's home relay is another than `home`; without an
// endpoint to follow, until the next pass is due anyway.
Task<void> until_home_moves(server::ControlServer server, std::optional<std::string> home) {
  const auto endpoint = server.inner().endpoint.get();
  if (endpoint && *endpoint) {
    std::uint64_t seen = (*endpoint)->own_addresses().version;
    for (;;) {
      if (home_of(server, home) != home) co_return;
      auto next = co_await (*endpoint)->next_own_addresses(seen);
      if (!next) break;
      seen = next->version;
    }
  }
  co_await server.clock().sleep(door_pass_interval);
}

}  // namespace

Task<void> run_door(OpenDoor open, server::ControlServer server, ServeDoor serve) {
  const auto executor = co_await asio::this_coro::executor;
  auto changes = server.inner().changes.subscribe();
  std::map<std::string, std::shared_ptr<p2p::Router>> doors;
  std::optional<std::string> home;
  for (;;) {
    (void)server::announce_relay_changes(server);
    home = home_of(server, home);
    auto wanted = wire::door_relay_inputs(server.store(), [&](auto networks, auto own) {
      return pick_door_relays(networks, own, home);
    });
    if (!wanted) {
      log().warn("reading the networks' relays: {}", wanted.error().display());
    } else {
      for (auto it = doors.begin(); it != doors.end();) {
        if (std::find(wanted->begin(), wanted->end(), it->first) != wanted->end()) {
          ++it;
          continue;
        }
        const bool taken_over = home && relay_url_key(*home) == relay_url_key(it->first);
        if (taken_over) {
          log().info("closing the door: the control server's endpoint is at this relay now relay={}",
                     shown(it->first));
        } else {
          log().info("closing the door: no network uses this relay now relay={}", shown(it->first));
        }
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
    // A device that comes, goes or reports its addresses changes no relay;
    // the server's endpoint that moves to another relay does, and so does a
    // command beside the server that sets other relays.
    for (;;) {
      const SteadyTime now = server.clock().steady_now();
      if (now >= deadline) break;
      std::optional<server::Broadcast<server::NetworkChange>::Event> event;
      auto next = [&]() -> Task<void> { event = co_await changes.recv(); };
      auto moved = until_home_moves(server, home);
      auto raced = detail::race_first(next(), std::move(moved));
      const Duration look = std::min<Duration>(deadline - now, server::relay_lists_look);
      auto waited = co_await with_timeout(server.clock(), look, std::move(raced));
      if (!waited && server.clock().steady_now() < deadline && !server::announce_relay_changes(server)) continue;
      if (!waited || !event) break;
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
