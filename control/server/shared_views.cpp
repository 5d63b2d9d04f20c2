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

std::shared_ptr<const SharedView> build(const ControlServer& server, const NetworkRows& rows,
                                        const proto::Device& caller, std::uint64_t now_ms) {
  const bool machine = caller.kind == proto::DeviceKind::Agent;
  ViewInput input;
  input.devices.reserve(rows.devices.size());
  for (const auto& stored : rows.devices) {
    proto::Device d = with_presence(server, stored.device);
    if (d.status == proto::DeviceStatus::Active && d.expires_ms && *d.expires_ms <= now_ms) {
      d.status = proto::DeviceStatus::Expired;
    }
    input.devices.push_back(std::move(d));
  }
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
  view->devices = view_of(caller, input);
  return view;
}

}  // namespace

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
