/*
 * Answers requests about a network's port rules and keeps two live views going: the ports open to
 * a device, and its map of the network. A connection is handed with network_service() to
 * serve_topic_connection, and serve_network_request decodes the request body. A watch goes to
 * serve_watch with a function that builds and encodes its current state; the rest goes through
 * handle_network_request, whose refusal becomes an ordinary answer. Rules and devices are read and
 * written under the store lock, while the marks for reachable devices live in a count table that
 * is part of the server.
 */
#include "control/services/network_server.hpp"

#include <fmt/format.h>

#include <array>

#include "base/log.hpp"
#include "control/server/frames.hpp"
#include "control/server/presence.hpp"
#include "control/services/port_grants.hpp"
#include "control/services/topic_connection.hpp"
#include "control/services/watch.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/rules.hpp"
#include "proto/address.hpp"
#include "proto/frame.hpp"

namespace quorvel::services {

namespace {

using proto::ControlErrorCode;
using server::Refusable;

// A name's position is the leading index of that request on the wire, so the order has to follow
// the protocol table: WatchMap stands fifth and has index 4.
constexpr std::array<std::string_view, 5> request_names{"Watch", "ListPortRules", "AddPortRule", "RemovePortRule",
                                                        "WatchMap"};
// These two indexes are compared with the first field of a body that failed to decode, when there
// is no variant to ask. They must stay in step with request_names.
constexpr std::uint32_t watch_index = 0;
constexpr std::uint32_t watch_map_index = 4;
constexpr std::string_view watch_not_question = "a watch is not a question";

const Logger& log() {
  static const Logger logger = log_for(network_log_target);
  return logger;
}

// The devices whose programs others reach over the private network: each of
// their map watches that says so counts while it lasts, and the maps of
// their network mark their entries (a device that stops saying so, or goes,
// loses the mark at once).
struct ReachableDevices {
  // A count and not a flag, because one device can hold several map watches at once, and the end
  // of one must not take the mark from the others.
  server::CountTable watches;
};

// Ties one count in ReachableDevices to a scope: the constructor adds it and the destructor takes
// it back, however the watch ends.
class ReachableMark {
 public:
  ReachableMark(server::ControlServer server, proto::EndpointId id, std::string network)
      : server_(std::move(server)), id_(id), network_(std::move(network)) {
    // The count after adding is 1 just for the device's first watch. A second one gives 2 and
    // changes nothing in the maps of others, so it is not announced.
    if (devices().add(id_) == 1) server::announce_device_change(server_, network_, id_);
  }
  ~ReachableMark() {
    if (devices().remove(id_)) server::announce_device_change(server_, network_, id_);
  }
  // A copy would take the count back a second time for a single add, and the mark would vanish
  // while a watch still ran.
  ReachableMark(const ReachableMark&) = delete;
  ReachableMark& operator=(const ReachableMark&) = delete;

 private:
  server::CountTable& devices() const { return server_.part<ReachableDevices>()->watches; }
  // The mark keeps its own server handle, id and network name, since the destructor needs all
  // three to announce the change.
  server::ControlServer server_;
  proto::EndpointId id_;
  std::string network_;
};

// The body is taken by value so that it lives in the coroutine while the write is suspended; the
// stream is a reference and must outlive the task. A failed write returns its error without
// finishing the answer.
Task<Result<void>> write_answer(server::ControlServer server, SendStream& send, std::vector<std::uint8_t> body) {
  auto wrote = co_await proto::write_frame(send, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return co_await server::finish_answer(server.clock(), send);
}

Task<Result<void>> serve_network_request(server::ControlServer server, proto::EndpointId peer,
                                         std::vector<std::uint8_t> body, SendStream& send) {
  auto request = proto::decode_body<proto::NetworkRequest>(body);
  if (!request) {
    auto error = topic_unknown_request_answer(server, peer, "network", request_names, body, request.error().text());
    // The peer expects the answer type that belongs to its request, so the refusal is encoded by
    // the leading index. Indexes 1 to 3 and unknown ones, say 9, all fall to PortRulesAnswer.
    const auto kind = leading_index(body);
    std::vector<std::uint8_t> answer;
    if (kind == watch_index) {
      answer = proto::encode_body(proto::PortsWatchAnswer(proto::ports_watch_answer::Refused{std::move(error)}));
    } else if (kind == watch_map_index) {
      answer = proto::encode_body(proto::MapAnswer(proto::map_answer::Refused{std::move(error)}));
    } else {
      answer = proto::encode_body(proto::PortRulesAnswer(proto::port_rules_answer::Refused{std::move(error)}));
    }
    auto written = co_await write_answer(server, send, std::move(answer));
    (void)written;  // the unreadable request has its line already
    co_return Result<void>{};
  }
  if (std::holds_alternative<proto::network_request::Watch>(*request)) {
    // serve_watch deals in encoded bytes, so this function hides the answer type from it. The
    // caller is passed in as a result that may be a refusal, which the state function turns into a
    // Refused answer.
    WatchState state = [](const auto& s, const auto& c) { return proto::encode_body(ports_watch_state(s, c)); };
    auto watched = co_await serve_watch(server, send, peer, std::move(state));
    if (!watched) co_return watched;
    co_return co_await server::finish_answer(server.clock(), send);
  }
  if (const auto* map = std::get_if<proto::network_request::WatchMap>(&*request)) {
    // The device counts as present for as long as its map watch lasts.
    std::optional<ReachableMark> reachable;
    std::optional<server::PresenceGuard> presence;
    if (map->reachable) {
      // A caller that is not found gets neither mark, but its watch still starts; the refusal is
      // left to the state function.
      if (auto caller = server::caller_device(server, peer)) {
        reachable.emplace(server, peer, caller->network);
        presence.emplace(server::mark_device_online(server, peer, caller->network));
      }
    }
    WatchState state = [](const auto& s, const auto& c) { return proto::encode_body(map_watch_state(s, c)); };
    auto watched = co_await serve_watch(server, send, peer, std::move(state));
    // Both marks end with the watch itself, before finish_answer can suspend, so the device does
    // not look reachable during the closing steps. If the coroutine is left earlier, the
    // destructors run in this same order.
    presence.reset();
    reachable.reset();
    if (!watched) co_return watched;
    co_return co_await server::finish_answer(server.clock(), send);
  }
  auto answered = handle_network_request(server, peer, *request);
  proto::PortRulesAnswer answer =
      answered ? std::move(*answered) : proto::PortRulesAnswer(proto::port_rules_answer::Refused{answered.error()});
  std::vector<std::uint8_t> answer_body = proto::encode_body(answer);
  co_return co_await write_answer(server, send, std::move(answer_body));
}

// Static storage keeps the returned reference valid for as long as a connection's coroutine is
// suspended on it.
const TopicService& network_service() {
  static const TopicService service{"network", network_log_target, "network stream ended", network_request_max_bytes,
                                    serve_network_request};
  return service;
}

}  // namespace

Task<void> NetworkServer::accept(std::shared_ptr<p2p::Connection> conn) {
  co_await serve_topic_connection(server_, std::move(conn), network_service());
}

// Listing is open to client devices with access, while adding and removing need an admin. A change
// is stored first, then logged, audited and announced, so a refused one leaves none of those
// traces.
Refusable<proto::PortRulesAnswer> handle_network_request(const server::ControlServer& server,
                                                         const proto::EndpointId& caller_id,
                                                         const proto::NetworkRequest& request) {
  if (std::holds_alternative<proto::network_request::Watch>(request) ||
      std::holds_alternative<proto::network_request::WatchMap>(request)) {
    return server::refuse(ControlErrorCode::Invalid, std::string(watch_not_question));
  }
  if (std::holds_alternative<proto::network_request::ListPortRules>(request)) {
    auto caller = server::check_device_access(server, caller_id);
    if (!caller) return server::refuse(caller.error());
    if (caller->device.kind != proto::DeviceKind::Client)
      return server::refuse(ControlErrorCode::Forbidden, "machines cannot read the access rules");
    // The lock lives inside the lambda and is released on return, before the answer is built. The
    // two changes below use the same form, so their log, audit and announcement run without the
    // lock.
    auto rules = [&] {
      auto locked = server.lock_store();
      return store::store_port_rules(locked, caller->network);
    }();
    if (!rules) return server::refuse(server::storage_error(rules.error()));
    return proto::PortRulesAnswer(proto::port_rules_answer::PortRules{std::move(*rules)});
  }
  auto caller = server::require_admin(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  if (const auto* add = std::get_if<proto::network_request::AddPortRule>(&request)) {
    auto added = [&] {
      auto locked = server.lock_store();
      return store::store_add_port_rule(locked, caller->network, add->spec);
    }();
    if (!added) return server::refuse(server::answer_from_store_error(added.error()));
    log().info("rule for ports added by={} rule={}", caller->device.name, port_rule_debug(*added));
    server::record_audit(server, caller->network, caller_id,
                         fmt::format("added rule #{}: {}", added->id, port_rule_text(added->spec)));
    // Comes after the rule is stored, so a view rebuilt because of this announcement reads the new
    // rule.
    server::announce_change(server, caller->network);
    // The rule is moved out last because the log line and the audit sentence above still read it.
    return proto::PortRulesAnswer(proto::port_rules_answer::PortRuleAdded{std::move(*added)});
  }
  // std::get cannot throw here: both watches, the listing and the addition have returned by now,
  // which leaves RemovePortRule alone.
  const auto& remove = std::get<proto::network_request::RemovePortRule>(request);
  auto removed = [&] {
    auto locked = server.lock_store();
    return store::store_remove_port_rule(locked, caller->network, remove.id);
  }();
  if (!removed) return server::refuse(server::answer_from_store_error(removed.error()));
  log().info("rule for ports removed by={} rule={}", caller->device.name, port_rule_debug(*removed));
  server::record_audit(server, caller->network, caller_id,
                       fmt::format("removed rule #{}: {}", removed->id, port_rule_text(removed->spec)));
  server::announce_change(server, caller->network);
  return proto::PortRulesAnswer(proto::port_rules_answer::PortRuleRemoved{std::move(*removed)});
}

proto::PortsWatchAnswer ports_watch_state(const server::ControlServer& server,
                                          const Refusable<server::Caller>& caller) {
  if (!caller) return proto::ports_watch_answer::Refused{caller.error()};
  const std::uint64_t now = server.now_ms();
  // An inactive device gets an empty Allowed and not a refusal: it has no open ports, and its
  // watch has not failed.
  if (!device_is_active(caller->device, now)) return proto::ports_watch_answer::Allowed{};
  // One lock spans both reads, so the grants are worked out from rules and devices of the same
  // moment.
  auto locked = server.lock_store();
  auto rules = store::store_port_rules(locked, caller->network);
  if (!rules) return proto::ports_watch_answer::Refused{server::storage_error(rules.error())};
  auto devices = store::store_list_devices(locked, caller->network);
  if (!devices) return proto::ports_watch_answer::Refused{server::storage_error(devices.error())};
  return proto::ports_watch_answer::Allowed{port_grants_for(caller->device, *rules, *devices, now)};
}

proto::MapAnswer map_watch_state(const server::ControlServer& server, const Refusable<server::Caller>& caller) {
  if (!caller) return proto::map_answer::Refused{caller.error()};
  auto map = network_map_for(server, *caller);
  if (!map) return proto::map_answer::Refused{map.error()};
  return proto::map_answer::Map{std::move(*map)};
}

namespace {

std::optional<proto::Ipv4Addr> private_ipv4(const store::NetworkRanges& ranges, std::optional<std::uint16_t> host) {
  if (!host) return std::nullopt;
  proto::Ipv4Addr out{ranges.v4};
  const std::uint32_t base = (std::uint32_t{out.octets[0]} << 24) | (std::uint32_t{out.octets[1]} << 16) |
                             (std::uint32_t{out.octets[2]} << 8) | out.octets[3];
  const std::uint32_t address = base + *host;
  for (int i = 0; i < 4; ++i)
    out.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  return out;
}

proto::Peer peer_of(const store::StoredDevice& d, const store::NetworkRanges& ranges, proto::Ports ports,
                    const ReachableDevices& reachable) {
  proto::Peer p;
  p.id = d.device.id;
  // A name that yields no DNS label is sent as it is stored, so the entry is not left without a
  // name.
  p.name = proto::dns_label(d.device.name).value_or(d.device.name);
  p.v4 = private_ipv4(ranges, d.host);
  p.ports = std::move(ports);
  // Read from the live table while the map is built, which is why ReachableMark has to announce
  // when the mark changes.
  p.service = reachable.watches.count(d.device.id) > 0;
  return p;
}

}  // namespace

// Reads everything under one lock, so that ranges, rules and devices agree. A storage error at any
// step refuses the whole map; a partial list of peers is never returned.
Refusable<proto::Map> network_map_for(const server::ControlServer& server, const server::Caller& caller) {
  const std::uint64_t now = server.now_ms();
  auto locked = server.lock_store();
  auto ranges = store::store_network_ranges(locked, caller.network);
  if (!ranges) return server::refuse(server::storage_error(ranges.error()));
  auto dns = store::store_dns(locked, caller.network);
  if (!dns) return server::refuse(server::storage_error(dns.error()));
  auto rules = store::store_port_rules(locked, caller.network);
  if (!rules) return server::refuse(server::storage_error(rules.error()));
  auto devices = store::store_list_devices(locked, caller.network);
  if (!devices) return server::refuse(server::storage_error(devices.error()));

  proto::Map map;
  map.ranges.v4.octets = ranges->v4;
  map.ranges.v6.octets = ranges->v6;
  map.label = dns->settings.domain.value_or(proto::label_from_name(caller.network_name));
  map.old = dns->settings.old_domains;
  const auto reachable = server.part<ReachableDevices>();
  // The caller's own entry has no ports, since grants describe what is open between two devices.
  map.me = peer_of(caller, *ranges, {}, *reachable);
  // An inactive caller still receives the ranges, the label and its own entry, but no peers.
  if (!device_is_active(caller.device, now)) return map;

  const auto grants = port_grants_for(caller.device, *rules, *devices, now);
  for (const auto& device : *devices) {
    if (device.id == caller.device.id || !device_is_active(device, now)) continue;
    // The listed record lacks the host number that peer_of turns into an address, so the stored
    // form is fetched by id. A device with no stored record is skipped.
    auto stored = store::store_get_device(locked, device.id);
    if (!stored) return server::refuse(server::storage_error(stored.error()));
    if (!*stored) continue;
    proto::Ports ports;
    // A device without a grant stays in the map with empty ports.
    for (const auto& g : grants) {
      if (g.peer == device.id) ports = g.ports;
    }
    map.peers.push_back(peer_of(**stored, *ranges, std::move(ports), *reachable));
  }
  return map;
}

}  // namespace quorvel::services
