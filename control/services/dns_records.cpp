/*
 * Checks new and edited DNS records against the device list and returns the refusal for the first
 * one that fails, or nothing.
 */
#include "control/services/dns_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace quorvel::services {

namespace {

bool under_quorvel(std::string_view name) {
  // The suffix with its dot is eight characters, so the size test rules out the bare suffix with
  // no label before it; a.quorvel, with nine, passes.
  return name == "quorvel" || (name.size() > 8 && name.ends_with(".quorvel"));
}

const std::string* machine_of(const proto::dns::Target& target) {
  if (const auto* m = std::get_if<proto::dns::target::Machine>(&target)) return &m->name;
  if (const auto* b = std::get_if<proto::dns::target::Behind>(&target)) return &b->machine;
  return nullptr;
}

}  // namespace

std::optional<std::string> check_dns_record_targets(const proto::dns::DnsSettings& next,
                                                    const proto::dns::DnsSettings& current,
                                                    std::span<const proto::Device> devices) {
  for (const auto& record : next.records) {
    // An edited record no longer equals its stored form, so it is checked like a new one.
    if (std::find(current.records.begin(), current.records.end(), record) != current.records.end()) continue;
    if (under_quorvel(record.name) && !devices.empty()) {
      // Only the first label counts: nas.quorvel and nas.office.quorvel both clash with a device
      // named nas, while plain quorvel has no dot and is compared whole.
      const std::string_view first = std::string_view(record.name).substr(0, record.name.find('.'));
      const bool taken =
          std::any_of(devices.begin(), devices.end(), [&](const proto::Device& d) { return d.name == first; });
      if (taken) return fmt::format("{} is already the name of a device", record.name);
    }
    if (const std::string* machine = machine_of(record.to)) {
      const auto it = std::find_if(devices.begin(), devices.end(),
                                   [&](const proto::Device& d) { return d.name == *machine; });
      // A device of the right name but another kind is refused with the same text as a missing
      // one.
      if (it == devices.end() || it->kind != proto::DeviceKind::Agent)
        return fmt::format("there is no machine called {}", *machine);
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::services
