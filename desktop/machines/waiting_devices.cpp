/*
 * Builds the rows of devices waiting for approval. Pending members are turned into the control
 * plane's form of a waiting list, waiting_rows makes the rows, and rows of other people are then
 * removed for anyone but an admin.
 */
#include "desktop/machines/waiting_devices.hpp"

#include <algorithm>

namespace quorvel::desktop {

std::vector<mesh::rules::WaitingRow> waiting_devices(const LinkSnapshot& link, const proto::EndpointId& me) {
  if (!link.network_id || !link.me) return {};
  // What the control plane lists, for a network whose rules are not signed.
  proto::Overview listed;
  for (const auto& d : link.members) {
    if (d.status != proto::DeviceStatus::Pending || d.id == me) continue;
    proto::Waiting w;
    w.id = d.id;
    w.name = d.name;
    w.place = d.kind == proto::DeviceKind::Agent ? proto::Place::Machine : proto::Place::App;
    w.info = d.info;
    w.email = d.user;
    listed.waiting.emplace_back(std::move(w), d.role);
  }
  auto rows = mesh::rules::waiting_rows(link.network_id, me, &listed);
  if (!link.is_admin()) {
    const auto& mine = link.me->user;
    // Without the `!mine` test, a person with no user would match devices that have none either.
    std::erase_if(rows, [&](const mesh::rules::WaitingRow& r) { return !mine || r.waiting.email != mine; });
  }
  return rows;
}

}  // namespace quorvel::desktop
