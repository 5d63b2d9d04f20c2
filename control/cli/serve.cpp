#include "control/cli/serve.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "base/version.hpp"
#include "control/cli/control_addrs.hpp"
#include "control/cli/control_endpoint.hpp"
#include "control/cli/endpoint_port.hpp"
#include "control/cli/output.hpp"
#include "control/cli/protocol_names.hpp"
#include "control/cli/served_services.hpp"
#include "control/server/control_server.hpp"
#include "control/server/heap_settings.hpp"
#include "control/server/watch.hpp"
#include "control/services/door.hpp"
#include "control/services/upkeep.hpp"
#include "control/updates/release_key.hpp"
#include "control/wire/relay_lists.hpp"
#include "control/updates/update_server.hpp"
#include "crypto/endpoint_id.hpp"
#include "p2p/router.hpp"

namespace quorvel::control {
namespace {

constexpr auto relay_wait = std::chrono::seconds(15);
// How long open connections may finish on their own when the server stops.
constexpr auto router_grace = std::chrono::seconds(5);

const Logger& log() {
  static const Logger l = log_for("quorvel_control");
  return l;
}

struct DoorRouters {
  std::mutex mutex;
  std::vector<std::shared_ptr<p2p::Router>> routers;
};

}  // namespace

Task<Result<void>> serve_control(Runtime& runtime, const CommandContext& ctx) {
  auto opened = server::open_control_server(ctx.db_path);
  if (!opened) co_return fail(opened.error().to_error());
  server::ControlServer server = std::move(*opened);

  auto relays = co_await run_blocking([&] {
    auto locked = server.lock_store();
    return store::store_relays(locked);
  });
  if (!relays) co_return fail(relays.error().to_error());

  // Sign-in follows what the stored settings ask; both of its switches are
  // warned about at every start.
  auto sign_in = co_await run_blocking([&] { return stored_sign_in_options(server); });
  if (!sign_in) co_return fail(sign_in.error().to_error());
  install_server_hooks(server, std::move(*sign_in));

  auto bound =
      co_await bind_on_kept_port(server, runtime.io().get_executor(), owned_protocol_names(), *relays, ctx.key);
  if (!bound) co_return fail(std::move(bound).error());
  server.inner().endpoint.set(bound->endpoint);

  auto release_key = updates::parse_release_key(updates::default_release_key_hex);
  if (!release_key) co_return fail(std::move(release_key).error());

  auto update = std::make_shared<updates::UpdateServer>(server, ctx.state_dir / "updates", *release_key);

  p2p::Router router(runtime.io().get_executor(), bound->endpoint);
  register_services(router, server, update);
  router.start();

  // The doors' routers, shut down at the stop once the door task is over: a
  // router dropped with the cancelled task leaves its endpoint open, held
  // by its own accept loop, and its relay connection with it.
  auto door_routers = std::make_shared<DoorRouters>();

  // Tasks A (relay door), B (map pruning) and C (address keeper), each in a
  // group of its own so that they stop one by one.
  TaskGroup door(runtime.io()), prune(runtime.io()), addrs(runtime.io());

  // The doors: the same endpoint id and services on the relays that
  // networks name for themselves.
  auto& io = runtime.io();
  services::OpenDoor open_door = [&io, key = ctx.key](const std::string& relay) {
    return bind_door_endpoint(io, owned_protocol_names(), relay, key);
  };
  services::ServeDoor serve_door = [&io, server, update, door_routers](std::shared_ptr<p2p::Endpoint> endpoint) {
    auto door_router = std::make_shared<p2p::Router>(io.get_executor(), std::move(endpoint));
    register_services(*door_router, server, update);
    door_router->start();
    std::lock_guard lock(door_routers->mutex);
    // Those the door closed meanwhile are shut down already.
    std::erase_if(door_routers->routers, [](const auto& r) { return r->is_shut_down(); });
    door_routers->routers.push_back(door_router);
    return door_router;
  };
  door.spawn(services::run_door(std::move(open_door), server, std::move(serve_door)), "relay door");

  // Signals are taken before the wait for a relay: a stop meanwhile ends the
  // server in order at once, also where no relay answers, and a stop that
  // follows the banner at once does too.
  runtime.shutdown_on_signals();
  bool reached = false;
  auto wait = [](const BoundEndpoint& bound, bool& reached) -> Task<void> {
    reached = co_await bound.wait_for_relay(relay_wait);
  };
  const bool stopped_early = !co_await detail::race_first(wait(*bound, reached), runtime.shutdown().wait());
  if (!stopped_early && !reached)
    log().warn("no relay reachable yet; serving on direct addresses and retrying in the background");

  // A banner that cannot be written stops the server as any command's lost
  // answer does: a server that runs unseen must not look started.
  const std::string banner_lines[] = {
      fmt::format("quorvel-control {} serving as {}", version_text, crypto::format_endpoint_id(ctx.control_id())),
      "registry: " + ctx.db_path.string(),
      relays->empty() ? std::string("relays: none (use your own with `quorvel-control relay set`)")
                      : "relays: " + wire::relay_list_text(*relays)};
  Result<void> banner;
  for (const auto& line : banner_lines)
    if (banner && !stopped_early) banner = print_out(line);

  if (banner && !stopped_early) {
    prune.spawn(services::prune_map(server), "connection map upkeep");
    prune.spawn(server::give_back_free_heap_every(server.clock()), "heap upkeep");
    addrs.spawn(keep_control_addrs(*bound, server, real_clock()), "control plane addresses");
    co_await runtime.shutdown().wait();
  }

  addrs.close();
  prune.close();
  door.close();
  // Relays that a command set since the door's last look still reach the
  // devices, before the router's grace would run out.
  co_await server::end_watches(server);
  auto stopped = co_await router.shutdown(router_grace);
  bound->stop_relay();
  co_await addrs.join();
  co_await prune.join();
  co_await door.join();
  std::vector<std::shared_ptr<p2p::Router>> doors_left;
  {
    std::lock_guard lock(door_routers->mutex);
    doors_left.swap(door_routers->routers);
  }
  // A door closed just before the stop is shut down already: that returns at once.
  for (auto& door_router : doors_left) (void)co_await door_router->shutdown(router_grace);
  if (!banner) co_return fail(banner.error());
  if (!stopped) co_return fail("shutdown: " + stopped.error().text());
  co_return Result<void>{};
}

}  // namespace quorvel::control
