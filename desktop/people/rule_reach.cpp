/*
 * Works out, for each device and machine, the permissions that one rule set grants and another
 * does not, and words the result. rule_subjects makes a device list that reach_difference can run
 * over, and reach_words turns one entry of its result into text. The order of the two sets gives
 * the direction: new against old shows what is gained, old against new what is lost.
 */
#include "desktop/people/rule_reach.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "desktop/people/rule_words.hpp"
#include "mesh/rules/machine_endpoints.hpp"
#include "mesh/rules/permissions.hpp"

namespace quorvel::desktop {

namespace {

std::uint8_t granted(std::span<const proto::Rule> rules, const proto::Device& device, const proto::Device& machine) {
  return mesh::rules::rule_permissions(rules, device, machine).bits;
}

}  // namespace

std::vector<DeviceReach> reach_difference(std::span<const proto::Rule> a, std::span<const proto::Rule> b,
                                          std::span<const proto::Device> devices,
                                          std::span<const proto::Device> machines) {
  std::vector<DeviceReach> out;
  for (const auto& d : devices) {
    DeviceReach reach{d.name.empty() ? d.user.value_or("") : d.name, d.id, {}};
    for (const auto& m : machines) {
      if (!mesh::rules::is_machine_endpoint(m)) continue;
      // With 0b0111 from `a` and 0b0101 from `b`, more is 0b0010. The cast brings the complement,
      // computed as an int, back to 8 bits.
      const std::uint8_t more = granted(a, d, m) & static_cast<std::uint8_t>(~granted(b, d, m));
      if (more == 0) continue;
      // Groups go by the exact set of bits: machines with 1, 3 and 1 make two groups, in order of
      // first appearance.
      auto it = std::find_if(reach.groups.begin(), reach.groups.end(),
                             [&](const ReachGroup& g) { return g.allow.bits == more; });
      if (it == reach.groups.end()) {
        reach.groups.push_back(ReachGroup{proto::Permissions{more}, {}});
        // push_back may have moved the groups, so the iterator is taken anew.
        it = std::prev(reach.groups.end());
      }
      it->machines.push_back(m.name);
    }
    if (!reach.groups.empty()) out.push_back(std::move(reach));
  }
  return out;
}

std::vector<proto::Device> rule_subjects(std::span<const proto::User> people, std::span<const proto::Device> devices) {
  std::vector<proto::Device> out;
  for (const auto& u : people) {
    bool any = false;
    for (const auto& d : devices)
      if (d.kind == proto::DeviceKind::Client && d.user == u.email) {
        out.push_back(d);
        any = true;
      }
    if (any) continue;
    // Only Client devices count above, so a person whose devices are all of another kind gets this
    // entry too.
    proto::Device stand_in;
    stand_in.kind = proto::DeviceKind::Client;
    stand_in.role = u.role;
    stand_in.user = u.email;
    out.push_back(std::move(stand_in));
  }
  for (const auto& d : devices) {
    if (d.kind != proto::DeviceKind::Client) continue;
    // An e-mail that belongs to nobody in `people` counts as no owner, so such a device is still
    // listed.
    const bool owned =
        d.user && std::any_of(people.begin(), people.end(), [&](const proto::User& u) { return u.email == *d.user; });
    if (!owned) out.push_back(d);
  }
  return out;
}

std::string reach_words(const DeviceReach& reach) {
  std::vector<std::string> parts;
  for (const auto& g : reach.groups)
    parts.push_back(fmt::format("{} on {}", permission_words(g.allow), names_with_more(g.machines, 4)));
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::size_t machines_reached(std::span<const proto::Rule> rules, const proto::Device& self,
                             std::span<const proto::Device> machines) {
  // A machine counts once, whether the rules give one permission on it or several.
  std::size_t n = 0;
  for (const auto& m : machines)
    if (mesh::rules::is_machine_endpoint(m) && granted(rules, self, m) != 0) ++n;
  return n;
}

}  // namespace quorvel::desktop
