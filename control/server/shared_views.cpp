#include "control/server/shared_views.hpp"

#include <algorithm>
#include <limits>

#include "control/server/network_view.hpp"

namespace quorvel::server {

namespace {

// The span around `now_ms` in which no device passes the age limit.
std::pair<std::uint64_t, std::uint64_t> quiet_span(const std::vector<std::uint64_t>& expiries, std::uint64_t now_ms) {
  auto next = std::upper_bound(expiries.begin(), expiries.end(), now_ms);
  const std::uint64_t until = next == expiries.end() ? std::numeric_limits<std::uint64_t>::max() : *next;
  const std::uint64_t from = next == expiries.begin() ? 0 : *std::prev(next);
  return {from, until};
}

// A device as views show it at `now_ms`: with its live presence, and past
// its age limit as expired.
proto::Device live(const ControlServer& server, const store::StoredDevice& stored, std::uint64_t now_ms) {
  proto::Device d = with_presence(server, stored.device);
  if (d.status == proto::DeviceStatus::Active && d.expires_ms && *d.expires_ms <= now_ms) {
    d.status = proto::DeviceStatus::Expired;
  }
  return d;
}

std::shared_ptr<const SharedView> build(const ControlServer& server, const NetworkRows& rows,
                                        const proto::Device& caller, std::uint64_t now_ms) {
  const bool machine = caller.kind == proto::DeviceKind::Agent;
  ViewInput input;
  input.rules = rows.rules;
  auto view = std::make_shared<SharedView>();
  std::tie(view->from_ms, view->until_ms) = quiet_span(rows.expiries, now_ms);
  if (machine && rows.trust) {
    input.visible = admitted_at(*rows.trust, now_ms);
    if (!rows.trust->claims.empty()) {
      view->from_ms = now_ms;
      view->until_ms = now_ms + 1;
    }
  }
  // A machine's view holds the devices the signed rules let it deal with
  // and clients; the other machines of a large network are left out here,
  // before their presence is looked up.
  const auto may_show = [&](const store::StoredDevice& d) {
    return !machine || d.device.kind == proto::DeviceKind::Client || input.visible.count(d.device.id) > 0;
  };
  input.devices.reserve(machine ? 0 : rows.devices.size());
  for (const auto& stored : rows.devices) {
    if (may_show(*stored)) input.devices.push_back(live(server, *stored, now_ms));
  }
  view->devices = view_of(caller, input);
  view->caller = caller;
  view->visible = std::make_shared<const std::set<proto::EndpointId>>(std::move(input.visible));
  return view;
}

// The view with the entries of `changed` made again from `rows`; the same
// view when none of them differs. A change of a device's own row leaves
// who is in a view alone; where a device would come into the view or leave
// it, nothing is patched (none), and the view is built again.
std::shared_ptr<const SharedView> patched(const ControlServer& server, const NetworkRows& rows,
                                          const std::shared_ptr<const SharedView>& view,
                                          const std::vector<proto::EndpointId>& changed, std::uint64_t now_ms) {
  std::shared_ptr<SharedView> out;
  for (const auto& id : changed) {
    const auto at = rows.position(id);
    if (!at) return nullptr;
    ViewInput one;
    one.devices.push_back(live(server, *rows.devices[*at], now_ms));
    one.rules = rows.rules;
    if (view->visible->count(id)) one.visible.insert(id);
    auto entry = view_of(view->caller, one);
    const auto& devices = view->devices;
    const auto same = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
    if (same == devices.end() && entry.empty()) continue;
    if (same == devices.end() || entry.empty()) return nullptr;
    if (*same == entry.front()) continue;
    if (!out) out = std::make_shared<SharedView>(*view);
    out->devices[static_cast<std::size_t>(same - devices.begin())] = std::move(entry.front());
  }
  if (!out) return view;
  return out;
}

}  // namespace

void patch_views(const ControlServer& server, const NetworkRows& before, const NetworkRows& after,
                 const std::vector<proto::EndpointId>& changed) {
  // Views hold between the moments devices pass the age limit; when those
  // moved, every view is built again.
  if (before.expiries != after.expiries) return;
  const std::uint64_t now_ms = server.now_ms();
  for (const auto& [key, view] : before.views.all()) {
    if (now_ms < view->from_ms || now_ms >= view->until_ms) continue;
    if (auto made = patched(server, after, view, changed, now_ms)) after.views.keep(key, made);
  }
}

std::vector<proto::Device> caller_view(const ControlServer& server, const NetworkRows& rows, const Caller& who) {
  const proto::Device& caller = who.device;
  if (caller.status != proto::DeviceStatus::Active) return {caller};
  const std::uint64_t now_ms = server.now_ms();
  const std::string key = rights_key(caller, rows.rules);
  auto view = rows.views.find(key);
  if (!view || now_ms < view->from_ms || now_ms >= view->until_ms) {
    view = build(server, rows, caller, now_ms);
    rows.views.keep(key, view);
  }
  return own_view(caller, view->devices);
}

}  // namespace quorvel::server
