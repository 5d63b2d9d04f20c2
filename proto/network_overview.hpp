#pragma once
// The whole network as one value: what an admin's console view shows. It
// travels inside the console answer Network (proto/console.hpp).
//
// Its wire form keeps an older, shorter layout first and appends what that
// layout leaves out, so that a reader of the older layout reads the first
// twelve parts and ignores the rest:
//
//    1 network   2 viewer(32)   3 devices[]   4 users[]   5 rules[]   6 port_rules[]
//    7 keys[]    8 settings (approve_devices, max_device_age_secs)
//    9 dns: revision, then the seven older positions of the DNS settings
//   10 map: ranges, label, me, peers[]  (without old)
//   11 signed?   12 waiting[(Waiting, Role)]
//   13 the DNS settings' `more` part, then the map's old[]
//   14 settings.reports (on, log), settings.map_size
//   15 settings.update_channel
//
// keep_activity_days is not carried. The appended parts 13 to 15 are read
// leniently, each from where the one before stopped: an older writer stops
// after part 12, and its overview reads with the defaults of those parts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/access.hpp"
#include "proto/address.hpp"
#include "proto/body.hpp"
#include "proto/dns_settings.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"
#include "proto/record.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::proto {

// A summary of the network's signed rules.
struct Signed {
  std::uint64_t number = 0;   // the newest version
  std::uint32_t signers = 0;  // how many devices may sign
  bool recovery = false;      // the network has a recovery code
  bool fragile = false;
  QV_RECORD(Signed, number, signers, recovery, fragile)
};

struct Overview {
  std::string network;
  EndpointId viewer{};  // the device the console was opened for
  std::vector<Device> devices;
  std::vector<User> users;
  std::vector<Rule> rules;
  std::vector<PortRule> port_rules;
  std::vector<JoinKeyInfo> keys;
  NetworkSettings settings;
  dns::DnsState dns;
  Map map;
  std::optional<Signed> signed_;  // "signed"; absent when the rules are not signed
  std::vector<std::pair<Waiting, Role>> waiting;

  // QV_RECORD by hand, to give `signed_` its name.
  static constexpr std::string_view qv_name = "Overview";
  static constexpr bool qv_tuple = false;
  static constexpr std::array<std::string_view, 12> qv_field_names{"network", "viewer",     "devices", "users",
                                                                   "rules",   "port_rules", "keys",    "settings",
                                                                   "dns",     "map",        "signed",  "waiting"};
  constexpr auto qv_fields() noexcept {
    return std::tie(network, viewer, devices, users, rules, port_rules, keys, settings, dns, map, signed_, waiting);
  }
  constexpr auto qv_fields() const noexcept {
    return std::tie(network, viewer, devices, users, rules, port_rules, keys, settings, dns, map, signed_, waiting);
  }
  friend bool operator==(const Overview& a, const Overview& b) { return deep_equal(a.qv_fields(), b.qv_fields()); }
};

template <>
struct Codec<Overview> {
  static void encode(Writer& w, const Overview& v);
  static Decoded<void> decode(Reader& r, Overview& v);
};

}  // namespace quorvel::proto
