/*
 * Works out a relay map from the settings, binds an endpoint with it and starts the coroutines
 * that look after its relays. The relay texts are parsed before the bind, so an error in them
 * returns with nothing spawned. The MemoryLookup handed back in the Node links the caller to the
 * endpoint: addresses added to it go through tell_endpoint_addresses. Texts that do not parse are
 * dropped on that path, while in build_endpoint a relay error ends the build.
 */
#include "mesh/endpoint_builder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mesh/connection_errors.hpp"
#include "mesh/host_names.hpp"
#include "mesh/keep_relays.hpp"
#include "p2p/portmap/port_mapper.hpp"
#include "p2p/relays.hpp"

namespace quorvel::mesh {

namespace {

std::vector<p2p::SocketAddr> direct_of(const proto::DeviceAddrs& addrs) {
  std::vector<p2p::SocketAddr> out;
  for (const auto& text : addrs.direct) {
    auto a = p2p::SocketAddr::parse(text);
    if (a) out.push_back(*a);  // an address this build cannot read is of no use to it
  }
  return out;
}

// The relays of a device's relay texts that read, in their order, each with
// the access key written after "#" when there is a usable one: a device's
// own home relay, or each relay a server is reached at.
std::vector<p2p::relay::RelaySetting> relays_of(const proto::DeviceAddrs& addrs) {
  std::vector<p2p::relay::RelaySetting> out;
  auto add = [&](p2p::relay::RelaySetting relay) {
    for (auto& known : out) {
      // A repeated URL keeps its first place and its first key; a later copy can only supply a
      // missing key. The texts A, B, A#k give A with k, then B.
      if (known.url != relay.url) continue;
      // A relay that asks for a key lets nobody in without one.
      if (!known.access_key) known.access_key = std::move(relay.access_key);
      return;
    }
    out.push_back(std::move(relay));
  };
  for (const auto& text : addrs.relays) {
    if (auto keyed = p2p::relay::parse_relay_address(text)) {
      add(std::move(*keyed));
    } else if (auto bare = p2p::relay::parse_relay_address(p2p::relay::split_relay_access_key(text).address)) {
      // Reached when the text as a whole does not parse: a bad key then costs the key, not the
      // relay.
      add(std::move(*bare));
    }
  }
  return out;
}

std::vector<p2p::relay::RelaySetting> entries_of(const p2p::RelayMap& map) {
  std::vector<p2p::relay::RelaySetting> out;
  for (const auto& [url, e] : map) out.push_back(e);
  return out;
}

}  // namespace

void tell_endpoint_addresses(p2p::Endpoint& endpoint, const p2p::EndpointId& id, const proto::DeviceAddrs& addrs) {
  auto direct = direct_of(addrs);
  if (!direct.empty()) endpoint.add_addresses(id, std::move(direct));
  if (auto relays = relays_of(addrs); !relays.empty()) endpoint.add_relay_addresses(id, std::move(relays));
}

void MemoryLookup::add(const p2p::EndpointId& id, proto::DeviceAddrs addrs) {
  // The endpoint is called after the lock is released, so its work never runs under mutex_. The
  // weak pointer keeps no endpoint alive: before attach, or once the endpoint is gone, add only
  // fills the map.
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    std::lock_guard lock(mutex_);
    // Replaces the id's earlier record whole, without merging; nothing here withdraws what the
    // endpoint was told before.
    map_[id] = addrs;
    endpoint = endpoint_.lock();
  }
  if (endpoint) tell_endpoint_addresses(*endpoint, id, addrs);
}

std::optional<proto::DeviceAddrs> MemoryLookup::get(const p2p::EndpointId& id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void MemoryLookup::attach(const std::shared_ptr<p2p::Endpoint>& endpoint) {
  std::map<p2p::EndpointId, proto::DeviceAddrs> known;
  {
    std::lock_guard lock(mutex_);
    // Storing the endpoint and copying the map under one lock means no concurrent add is missed:
    // one that came earlier is in the copy, one that comes later finds the endpoint.
    endpoint_ = endpoint;
    known = map_;
  }
  for (const auto& [id, addrs] : known) tell_endpoint_addresses(*endpoint, id, addrs);
}

// Own relays with a fallback give own_with_fallback unless own_relays_only is set, which gives
// own. With no own relays the fallback does not count: the result is none or defaults.
p2p::RelayModeByte relay_mode_byte(bool has_relays, bool has_fallback, bool own_relays_only) {
  using B = p2p::RelayModeByte;
  if (has_relays) return has_fallback && !own_relays_only ? B::own_with_fallback : B::own;
  return own_relays_only ? B::none : B::defaults;
}

Task<Result<Node>> build_endpoint(boost::asio::any_io_executor executor, EndpointSettings settings) {
  auto lookup = std::make_shared<MemoryLookup>();
  const auto byte = relay_mode_byte(!settings.relays.empty(), !settings.fallback.empty(), settings.own_relays_only);
  // From here on a non-empty fallback implies own_with_fallback; the steps below test only for
  // emptiness.
  if (byte != p2p::RelayModeByte::own_with_fallback) settings.fallback.clear();

  auto mode = p2p::relay_mode(static_cast<std::uint8_t>(byte), settings.relays);
  if (!mode) co_return fail(std::move(mode).error());
  const p2p::RelayMap map = mode->defaults ? p2p::default_relay_map() : mode->map;

  std::optional<std::vector<std::string>> control_relays;
  if (settings.control) control_relays = settings.control->addrs.relays;
  auto in_use = p2p::relay_config(map, settings.fallback, control_relays);
  if (!in_use) co_return fail(std::move(in_use).error());

  // Read before binding: a fallback list that does not parse leaves no
  // endpoint behind.
  p2p::RelayMap fallback_map;
  if (!settings.fallback.empty()) {
    auto fb = p2p::relay_mode(static_cast<std::uint8_t>(p2p::RelayModeByte::own), settings.fallback);
    if (!fb) co_return fail(std::move(fb).error());
    fallback_map = std::move(fb->map);
  }

  auto options = std::move(settings.options);
  // Holds the relays of the map alone; the fallback relays go to the follower below and are not
  // among the options at the bind.
  options.relays = entries_of(map);
  // Relay host names resolve through the keeping resolver, so that a device
  // that reached its relays once still finds them when name resolution fails.
  if (!options.resolver) options.resolver = keeping_resolver();
  if (!options.port_mapper && settings.port_mapping) options.port_mapper = p2p::portmap::endpoint_port_mapping();
  // Copied because options is moved into the bind, and the relay probe needs the file name
  // afterwards.
  const auto ca_file = options.relay_ca_file;
  auto endpoint = p2p::Endpoint::bind(executor, std::move(settings.secret_key), std::move(settings.protocols),
                                      std::move(options));
  if (!endpoint) co_return fail(endpoint_error(endpoint.error()));
  // The lookup is still empty here, so this call only makes later adds reach the endpoint.
  lookup->attach(*endpoint);
  {
    auto keep = keep_relays(*endpoint, (*endpoint)->closing());
    // Spawned detached: nobody waits for these coroutines or sees how they end, and each is given
    // the endpoint's closing().
    boost::asio::co_spawn(executor, std::move(keep), boost::asio::detached);
    auto discovery = relay_discovery_keeper(*endpoint, (*endpoint)->closing());
    boost::asio::co_spawn(executor, std::move(discovery), boost::asio::detached);
  }

  if (!fallback_map.empty()) {
    auto follow =
        p2p::follow_own_relays(*endpoint, map, std::move(fallback_map), settings.control,
                               p2p::default_relay_probe(executor, ca_file, keeping_resolver()), settings.follow);
    boost::asio::co_spawn(executor, std::move(follow), boost::asio::detached);
  }

  // The URL list was computed before the bind and is const, so a later move to the fallback relays
  // does not change it.
  co_return Node{std::make_shared<const std::vector<std::string>>(std::move(*in_use)), std::move(*endpoint),
                 std::move(lookup)};
}

}  // namespace quorvel::mesh
