/*
 * Answers two questions about a network's connections. ask_report_now() checks that the devices
 * belong to the caller's network, works out who is to be asked about which end, asks them in turn
 * and returns a result for each. read_connection_map() reads settings, devices, connections and
 * changes under one store lock, then adds live presence. Neither holds the store lock while it
 * asks the server to reach a device or to fill in presence.
 */
#include "control/services/connection_map.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "control/server/reports.hpp"
#include "control/store/connection_map.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"

namespace quorvel::services {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control::map");
  return logger;
}

std::string end_text(const proto::OtherEnd& end) {
  if (const auto* d = std::get_if<proto::other_end::Device>(&end)) return server::short_id(d->id);
  return std::holds_alternative<proto::other_end::Control>(end) ? "control" : "unknown";
}

std::string_view asked_text(proto::AskResult r) {
  switch (r) {
    case proto::AskResult::Sent: return "Sent";
    case proto::AskResult::Offline: return "Offline";
    case proto::AskResult::TooOld: return "TooOld";
    default: return "Unknown";
  }
}

}  // namespace

server::Refusable<std::vector<proto::ReportNowAnswer>> ask_report_now(const server::ControlServer& server,
                                                                      const server::Caller& caller,
                                                                      const proto::EndpointId& device,
                                                                      const std::optional<proto::OtherEnd>& end) {
  constexpr std::string_view no_such = "no such device in this network";
  // Two results in one: an error means the store could not be read, false that the device is
  // unknown or belongs to another network. Both cases of false end in the same refusal. The lock
  // is taken for each call and released on return.
  auto in_network = [&](const proto::EndpointId& id) -> server::Refusable<bool> {
    auto locked = server.lock_store();
    auto found = store::store_get_device(locked, id);
    if (!found) return server::refuse(server::storage_error(found.error()));
    return *found && (*found)->network == caller.network;
  };
  auto first = in_network(device);
  if (!first) return server::refuse(first.error());
  if (!*first) return server::refuse(proto::ControlErrorCode::NotFound, std::string(no_such));

  std::vector<std::pair<proto::EndpointId, std::optional<proto::OtherEnd>>> asks;
  if (!end) {
    asks.emplace_back(device, std::nullopt);
  } else if (const auto* other = std::get_if<proto::other_end::Device>(&*end)) {
    // Both ends are checked before either is asked, so a refusal here means that no device was
    // told to report. A device cannot be its own other end.
    auto second = in_network(other->id);
    if (!second) return server::refuse(second.error());
    if (!*second || other->id == device) return server::refuse(proto::ControlErrorCode::NotFound, std::string(no_such));
    // Each side is asked about the other: for device A and other end B the list is A about B, then
    // B about A.
    asks.emplace_back(device, end);
    asks.emplace_back(other->id, proto::OtherEnd(proto::other_end::Device{device}));
  } else if (std::holds_alternative<proto::other_end::Control>(*end)) {
    // The control server is no device to ask, so this takes one question, not two.
    asks.emplace_back(device, end);
  } else {
    return server::refuse(proto::ControlErrorCode::Invalid, "an end this control plane does not know");
  }
  std::vector<proto::ReportNowAnswer> answers;
  std::string words;
  for (const auto& [id, asked_end] : asks) {
    // A device that is offline or too old does not stop the loop; its result stands in the answers
    // beside the others.
    const auto asked = server::ask_device_report_now(server, id, asked_end);
    answers.push_back({id, asked});
    if (!words.empty()) words += ", ";
    words += server::short_id(id) + " " + std::string(asked_text(asked));
  }
  log().info("report now by={} end={} answers=[{}]", caller.device.name, end ? end_text(*end) : "every", words);
  return answers;
}

server::Refusable<proto::ConnectionMap> read_connection_map(const server::ControlServer& server,
                                                            const std::string& network) {
  proto::ConnectionMap map;
  map.now_ms = server.now_ms();
  std::vector<proto::Device> devices;
  {
    // One lock covers all the reads, so settings, devices, connections and changes belong to the
    // same moment. A failed read refuses the whole map; there is no partial one.
    auto locked = server.lock_store();
    auto checked = store::store_map_settings_check(locked, network);
    if (!checked) return server::refuse(server::answer_from_store_error(checked.error()));
    auto settings = store::store_settings_row(locked, network);
    if (!settings) return server::refuse(server::answer_from_store_error(settings.error()));
    map.map_size = settings->map_size;
    map.reports = settings->reports;
    auto listed = store::store_list_devices(locked, network);
    if (!listed) return server::refuse(server::answer_from_store_error(listed.error()));
    devices = std::move(*listed);
    auto connections = store::store_list_halves(locked, network);
    if (!connections) return server::refuse(server::answer_from_store_error(connections.error()));
    map.connections = std::move(*connections);
    auto changes = store::store_list_connection_log(locked, network);
    if (!changes) return server::refuse(server::answer_from_store_error(changes.error()));
    map.changes = std::move(*changes);
  }
  for (auto& d : devices) {
    // The row is moved from here, so the fields below are read from the returned device, not from
    // the list.
    const proto::Device live = server::with_presence(server, std::move(d));
    proto::MapDevice m;
    m.id = live.id;
    m.name = live.name;
    m.kind = live.kind;
    m.online = live.online;
    m.relays = live.addrs.relays;
    // Tells only whether a direct address is known; the address itself is not put in the entry,
    // unlike the relays.
    m.public_address = !live.addrs.direct.empty();
    map.devices.push_back(std::move(m));
  }
  // std::sort is not stable, so devices of equal name may come in either order.
  std::sort(map.devices.begin(), map.devices.end(),
            [](const proto::MapDevice& a, const proto::MapDevice& b) { return a.name < b.name; });
  return map;
}

}  // namespace quorvel::services
