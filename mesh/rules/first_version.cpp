/*
 * Builds the draft of version 1 out of an unsigned overview, in an order that later steps depend
 * on. People come first, since a device's owner is looked up among them by address and stored as a
 * number. Devices follow, and the rules come last because side_known drops a rule whose person or
 * device did not make it into the lists above. One counter numbers people, access rules and port
 * rules alike, and what is left of it becomes the document's next number. The draft is returned
 * unsigned.
 */
#include "mesh/rules/first_version.hpp"

#include <algorithm>

#include "crypto/random.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

std::optional<std::uint16_t> host_in(const proto::Ranges& ranges, const std::optional<proto::Ipv4Addr>& address) {
  if (!address) return std::nullopt;
  auto u32 = [](const std::array<std::uint8_t, 4>& o) {
    return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  };
  const std::uint32_t a = u32(address->octets), base = u32(ranges.v4.octets);
  if ((a >> 12) != (base >> 12)) return std::nullopt;
  const std::uint32_t h = a & 0xFFF;
  if (h < 1 || h > highest_host) return std::nullopt;
  return static_cast<std::uint16_t>(h);
}

// A side that names a person names one of the directory; a side that names
// a device names one of the members.
bool side_known(const Selector& s, const Document& d, std::span<const Entry> entries) {
  if (const auto* user = std::get_if<proto::selector::User>(&s)) {
    const std::string address = normal_address(user->email);
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.email == address; });
  }
  if (const std::string* name = selected_device_name(s))
    return std::any_of(d.devices.begin(), d.devices.end(), [&](const Member& m) { return m.name == *name; });
  // The other kinds of selector name neither a person nor a device, so there is nothing to look
  // up.
  return true;
}

}  // namespace

Result<Draft> first_signed_rules(const proto::Overview& overview, const Bytes32& by, std::uint64_t time_ms) {
  Draft draft;
  Document& d = draft.document;
  Directory& dir = draft.directory;
  // With two people numbered 1 and 2, the first rule that is kept gets 3. A skipped rule uses up
  // no number.
  std::uint32_t number = 1;
  for (const proto::User& u : overview.users) {
    d.people.push_back(Person{number, u.role});
    dir.people.push_back(Entry{number, u.email, u.name, u.created_ms});
    ++number;
  }
  QV_TRY(crypto::random_bytes(dir.salt));

  // A product too large for 64 bits stops at UINT64_MAX, which the expiry step below recognises as
  // an overflow.
  const std::uint64_t age_ms = mul_saturating(overview.settings.max_device_age_secs, 1000);
  for (const proto::Device& dev : overview.devices) {
    if (dev.status == proto::DeviceStatus::Pending) continue;
    Member m;
    m.id = dev.id;
    m.name = dev.name;
    m.tags = dev.tags;
    if (dev.user) {
      const std::string address = normal_address(*dev.user);
      auto it = std::find_if(dir.people.begin(), dir.people.end(), [&](const Entry& e) { return e.email == address; });
      // An unknown owner fails the whole draft, unlike a rule with an unknown side, which is only
      // left out.
      if (it == dir.people.end()) return fail("a device belongs to nobody here");
      m.owner = it->number;
    }
    // Tested before the kind, so the device that signs is an App whatever kind it reports.
    if (dev.id == by)
      m.place = Place::App;
    else if (dev.kind == proto::DeviceKind::Client)
      m.place = dev.info.hostname.ends_with("-network") ? Place::Service : Place::App;
    else
      m.place = Place::Machine;
    m.role = dev.user ? Role::Admin : dev.role;
    std::optional<proto::Ipv4Addr> address;
    // The viewer's own address stands in map.me and is not looked for among the peers. A device
    // found in neither place keeps no address, and host_in then gives no host.
    if (dev.id == overview.viewer) {
      address = overview.map.me.v4;
    } else {
      for (const proto::Peer& p : overview.map.peers)
        if (p.id == dev.id) {
          address = p.v4;
          break;
        }
    }
    m.host = host_in(overview.map.ranges, address);
    if (dev.expires_ms) {
      // Works back from the expiry to the last renewal: an age of 86,400 s and an expiry at
      // 100,000,000 ms give 13,600,000 ms. An overflowed age, or one longer than the expiry
      // itself, gives 0 instead of wrapping round.
      const bool overflow = overview.settings.max_device_age_secs != 0 && age_ms == UINT64_MAX;
      m.renewed_ms = overflow || *dev.expires_ms < age_ms ? 0 : *dev.expires_ms - age_ms;
    } else {
      m.renewed_ms = time_ms;
    }
    d.devices.push_back(std::move(m));
  }

  for (const proto::Rule& r : overview.rules) {
    if (!side_known(r.spec.from, d, dir.people) || !side_known(r.spec.to, d, dir.people)) continue;
    proto::Rule stored{number++, r.spec};
    stored.spec.from = QV_TRY(resolve_selector(dir.people, r.spec.from));
    stored.spec.to = QV_TRY(resolve_selector(dir.people, r.spec.to));
    d.access.push_back(std::move(stored));
  }
  for (const proto::PortRule& r : overview.port_rules) {
    if (!side_known(r.spec.from, d, dir.people) || !side_known(r.spec.to, d, dir.people)) continue;
    proto::PortRule stored{number++, r.spec};
    stored.spec.from = QV_TRY(resolve_selector(dir.people, r.spec.from));
    stored.spec.to = QV_TRY(resolve_selector(dir.people, r.spec.to));
    d.ports.push_back(std::move(stored));
  }

  QV_TRY(crypto::random_bytes(d.id));
  d.name = overview.network;
  // The first number not yet given out, so later additions cannot collide with those above.
  d.next = number;
  d.ranges = overview.map.ranges;
  d.dns = overview.dns.settings;
  d.settings = overview.settings;

  draft.number = 1;
  draft.time_ms = time_ms;
  draft.by = by;
  return draft;
}

}  // namespace quorvel::mesh::rules
