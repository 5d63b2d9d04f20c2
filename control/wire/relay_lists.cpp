#include "control/wire/relay_lists.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <optional>

#include "proto/ip_addr.hpp"

namespace quorvel::wire {

namespace {

// The endpoint's default relay map. It is empty: the system runs no public
// relays, so a server without relays of its own hands out none. When the
// endpoint gets a default map, this list is read from it.
const RelayList& public_relays() {
  static const RelayList relays{};
  return relays;
}

bool is_this_machine(const std::string& host) {
  if (host == "localhost") return true;
  const auto ip = proto::IpAddr::parse(host);
  if (!ip) return false;
  if (ip->is_v4()) return ip->v4_octets()[0] == 127;
  return *ip == *proto::IpAddr::parse("::1");
}


}  // namespace

RelayList default_relay_urls() { return public_relays(); }

Result<RelayMap> relay_map_from_urls(const RelayList& relays) {
  for (const auto& text : relays) {
    if (auto read = p2p::relay::parse_relay_address(text); !read) return fail(std::move(read).error());
  }
  auto settings = p2p::relay::collect_relays(relays);
  if (!settings) return fail(std::move(settings).error());
  return RelayMap(std::make_shared<const std::vector<p2p::relay::RelaySetting>>(std::move(*settings)));
}

Result<void> check_relay_urls(const RelayList& relays) {
  auto map = relay_map_from_urls(relays);
  if (!map) return fail(std::move(map).error());
  for (const auto& relay : **map) {
    if (relay.scheme == "https" || is_this_machine(relay.host)) continue;
    return fail("relay " + relay.url + " needs an https:// address", ErrorKind::invalid_input);
  }
  return {};
}

std::string relay_list_text(std::span<const std::string> relays) {
  std::string out;
  for (const auto& entry : relays) {
    if (!out.empty()) out += ", ";
    out += p2p::relay::split_relay_access_key(entry).address;
  }
  return out;
}

}  // namespace quorvel::wire
