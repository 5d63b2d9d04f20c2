/*
 * Writes and reads the network overview as a fixed run of fields: a required part, then three
 * appended groups that a shorter message may lack. The encoder and decoder must keep the same
 * order and grouping. DNS settings pass through a separate wire form on both sides.
 */
#include "proto/network_overview.hpp"

namespace quorvel::proto {

namespace {

// Reads an appended part; one that does not read keeps the values it had
// (the defaults), and the next part goes on from where this one stopped.
template <class... T>
void read_appended(Reader& r, T&... out) {
  // Decoding into a copy makes a group all or nothing: if the first value reads and the second
  // fails, neither reaches `out`.
  std::tuple<T...> fresh{};
  if (!std::apply([&](auto&... f) { return decode_all(r, f...); }, fresh)) return;
  std::tie(out...) = std::move(fresh);
}

}  // namespace

void Codec<Overview>::encode(Writer& w, const Overview& v) {
  const dns::WireForm wire = dns::to_wire_form(v.dns.settings);
  encode_all(w, v.network, v.viewer, v.devices, v.users, v.rules, v.port_rules, v.keys, v.settings);
  encode_all(w, v.dns.revision, wire.servers, wire.domains, wire.search, wire.records, wire.encrypted, wire.lists,
             wire.allowed);
  encode_all(w, v.map.ranges, v.map.label, v.map.me, v.map.peers);
  encode_all(w, v.signed_, v.waiting);
  encode_all(w, wire.more, v.map.old);
  // The codec of NetworkSettings writes only its first two fields, so these follow separately. On
  // reading it resets them, so they must be read after `settings`.
  encode_all(w, v.settings.reports, v.settings.map_size);
  encode_all(w, v.settings.update_channel);
}

Decoded<void> Codec<Overview>::decode(Reader& r, Overview& v) {
  v = Overview{};
  dns::WireForm wire;
  QV_DECODE_TRY(decode_all(r, v.network, v.viewer, v.devices, v.users, v.rules, v.port_rules, v.keys, v.settings));
  QV_DECODE_TRY(decode_all(r, v.dns.revision, wire.servers, wire.domains, wire.search, wire.records, wire.encrypted,
                           wire.lists, wire.allowed));
  QV_DECODE_TRY(decode_all(r, v.map.ranges, v.map.label, v.map.me, v.map.peers));
  QV_DECODE_TRY(decode_all(r, v.signed_, v.waiting));
  read_appended(r, wire.more, v.map.old);
  read_appended(r, v.settings.reports, v.settings.map_size);
  read_appended(r, v.settings.update_channel);
  // This has to wait for the appended groups, because `wire.more` comes from the first of them.
  v.dns.settings = dns::from_wire_form(std::move(wire));
  return {};
}

}  // namespace quorvel::proto
