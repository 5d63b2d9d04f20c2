#include "daemon/packets/packets_task.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "daemon/https/https_names_watch.hpp"
#include "mesh/names/map_follower.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

using mesh::names::PublishedMap;

constexpr auto sweep_interval = std::chrono::seconds(60);
// The idle links' sweep is looked at this often.
constexpr auto checks_every = std::chrono::seconds(2);

const Logger& log() {
  static const Logger l = log_for("quorveld::packets");
  return l;
}

struct Values {
  Watch<bool> reachable{false};
  Watch<std::optional<AdapterSettings>> settings;
  Watch<std::vector<std::vector<std::uint8_t>>> authorities;
  Watch<PublishedMap> published;
  // Wakes the packet path's task: one of its inputs changed, or the
  // sweep's check is due.
  Notifier wake;
};

// Wakes the packet path on every change of one of its inputs; each input has
// its own forwarder, so that the task waits on one thing only.
template <class T>
Task<void> wake_on_change(typename Watch<T>::Reader reader, std::shared_ptr<Values> values) {
  for (;;) {
    // Awaited into a named value first: with the wait in the condition of
    // the loop, g++ 12 built a task that trapped.
    const bool open = co_await reader.changed();
    if (!open) co_return;
    (void)reader.get();
    values->wake.notify_all();
  }
}

Task<void> wake_for_checks(std::shared_ptr<Values> values) {
  for (;;) {
    co_await real_clock().sleep(checks_every);
    values->wake.notify_all();
  }
}

void publish_own(const Packets& packets, const std::optional<AdapterSettings>& settings) {
  std::vector<proto::IpAddr> own;
  if (settings && network_service_writer(packets)) {
    own.push_back(settings->ipv6.ip());
    if (settings->ipv4) own.push_back(settings->ipv4->ip());
  }
  Watch<std::vector<proto::IpAddr>> list = packets.own;
  list.set_if_changed(std::move(own));
}

Task<void> follow_changes(Packets packets, std::shared_ptr<Values> values, mesh::ip::Adapter adapter,
                          std::optional<Watch<https::HttpsNames>::Reader> authorities) {
  const Trust& trust = *packets.agent.trust;
  const proto::EndpointId me = packets.inner->endpoint->id();
  auto maps = values->published.reader();
  auto states = adapter.state.reader();
  auto generations = packets.agent.trust->generation().reader();
  bool first = true;
  auto last_sweep = std::chrono::steady_clock::now();

  auto write_settings = [&](const std::optional<proto::Map>& map) {
    std::optional<AdapterSettings> settings;
    if (map) settings = own_adapter_settings(trust, *map, me);
    if (values->settings.get() != settings) values->settings.set(settings);
  };
  for (;;) {
    // Read before the inputs are looked at: a change made meanwhile is not
    // missed.
    const auto seen = values->wake.epoch();
    if (first || maps.has_changed()) {
      auto published = maps.get();
      write_settings(published.map);
      apply_network_map(packets, std::move(published.map));
      publish_private_ranges(packets, adapter);
      publish_own(packets, values->settings.get());
    }
    if (first || states.has_changed()) {
      auto state = states.get();
      if (const auto* failure = std::get_if<mesh::ip::LinkFailure>(&state)) {
        if (!first) log().info("private network: {}", failure->text);
      } else {
        for (const auto& problem : std::get<quorvel::ip::net_message::AdapterState>(state).problems)
          log().warn("private network: {}", problem);
      }
      {
        std::lock_guard lock(packets.inner->here_mutex);
        const auto* reported = std::get_if<quorvel::ip::net_message::AdapterState>(&state);
        packets.inner->here = reported ? reported->here : std::nullopt;
      }
      publish_private_ranges(packets, adapter);
      const bool ready = adapter.ready();
      if (values->reachable.get() != ready) {
        values->reachable.set(ready);
        if (!ready) drop_service_only_peers(packets);
      }
      publish_own(packets, values->settings.get());
    }
    if (!first && generations.has_changed()) {
      (void)generations.get();
      std::optional<proto::Map> map;
      {
        std::lock_guard lock(packets.inner->map_mutex);
        map = packets.inner->map;
      }
      write_settings(map);
      apply_network_map(packets, std::move(map));
      revoke_lost_rights(packets);
      publish_own(packets, values->settings.get());
    }
    // A removed device trusts its network's authorities no longer.
    if (authorities)
      values->authorities.set_if_changed(trust.removed() ? https::HttpsNames{} : authorities->get());
    if (std::chrono::steady_clock::now() - last_sweep >= sweep_interval) {
      last_sweep = std::chrono::steady_clock::now();
      sweep_idle(packets);
    }
    first = false;

    co_await values->wake.wait(seen);
  }
}

// Keeps the forwarder's list of this machine's own endpoint addresses.
Task<void> follow_own_endpoint_addresses(std::shared_ptr<Forwarder> forwarder,
                                         std::shared_ptr<p2p::Endpoint> endpoint) {
  std::uint64_t seen = 0;
  for (;;) {
    auto own = co_await endpoint->next_own_addresses(seen);
    if (!own) co_return;
    seen = own->version;
    std::vector<proto::IpAddr> addresses;
    for (const auto& direct : own->direct) addresses.push_back(direct.addr.ip());
    set_own_endpoint_addresses(*forwarder, std::move(addresses));
    co_await real_clock().sleep(std::chrono::seconds(10));
  }
}

}  // namespace

void start_packets_task(TaskGroup& tasks, PacketsStart start) {
  auto values = std::make_shared<Values>();
  auto& packets = start.packets;
  packets.inner->endpoint = start.client.endpoint;
  packets.inner->lane = start.lane;
  packets.inner->local_ports.push_back(start.client.endpoint->local_addr().port());

  values->published.set(mesh::names::kept_network_map(*start.keeper, start.client, start.state_dir));
  mesh::names::MapFollowing following{start.client, start.keeper, values->reachable.reader(), values->published,
                                      start.state_dir};
  tasks.spawn(mesh::names::follow_network_map(std::move(following)), "network map");

  mesh::ip::LinkInputs inputs{values->settings.reader(), values->authorities.reader()};
  inputs.lane = start.lane;
  // Admission never waits: each packet goes from the pipe's reader to its
  // link (or its refusal to the pipe's queue) in place, and the links'
  // connections hear of a burst's datagrams once it is admitted.
  auto turn = std::make_shared<OutgoingTurn>();
  inputs.take_packet = [packets, turn](Packet packet, std::vector<Packet>&) {
    admit_outgoing_packet(packets, std::move(packet), *turn);
  };
  inputs.taken_burst = [turn] { release_held_datagrams(*turn); };
  auto adapter = mesh::ip::start_network_link(tasks, start.pipe, quorvel::ip::CallerRole::Machine, std::move(inputs));
  {
    std::lock_guard lock(packets.inner->link_mutex);
    packets.inner->adapter = adapter;
  }
  if (packets.forwarder)
    tasks.spawn(follow_own_endpoint_addresses(packets.forwarder, start.client.endpoint), "own endpoint addresses");
  tasks.spawn(wake_on_change<PublishedMap>(values->published.reader(), values), "map changes");
  tasks.spawn(wake_on_change<mesh::ip::AdapterStatus>(adapter.state.reader(), values), "link changes");
  tasks.spawn(wake_on_change<std::uint64_t>(packets.agent.trust->generation().reader(), values), "rules changes");
  // The authorities this computer is to trust, while it chooses to trust them.
  std::optional<Watch<https::HttpsNames>::Reader> authorities;
  if (start.state_dir) {
    authorities = https::watch_https_names(tasks, start.keeper, https::watch_https_trust(tasks, *start.state_dir));
    tasks.spawn(wake_on_change<https::HttpsNames>(*authorities, values), "authorities changes");
  }
  tasks.spawn(wake_for_checks(values), "packet path checks");
  tasks.spawn(follow_changes(packets, values, adapter, std::move(authorities)), "packet path");
}

}  // namespace quorvel::daemon
