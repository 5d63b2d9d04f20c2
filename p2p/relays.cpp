#include "p2p/relays.hpp"

#include <algorithm>

namespace quorvel::p2p {

namespace {
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}
}  // namespace

RelayMap relay_map(const std::vector<relay::RelaySetting>& entries) {
  RelayMap map;
  for (const auto& e : entries) map.insert_or_assign(e.url, e);
  return map;
}

RelayMap default_relay_map() { return {}; }

Result<RelayMode> relay_mode(std::uint8_t mode, const std::vector<std::string>& texts) {
  switch (mode) {
    case static_cast<std::uint8_t>(RelayModeByte::defaults):
      return RelayMode{true, {}};
    case static_cast<std::uint8_t>(RelayModeByte::own):
    case static_cast<std::uint8_t>(RelayModeByte::own_with_fallback): {
      auto entries = relay::collect_relays(texts);
      if (!entries) return fail(std::move(entries).error());
      return RelayMode{false, relay_map(*entries)};
    }
    case static_cast<std::uint8_t>(RelayModeByte::none):
      return RelayMode{false, {}};
  }
  return fail("unknown relay mode " + std::to_string(mode));
}

Result<std::vector<std::string>> relay_config(const RelayMap& map, const std::vector<std::string>& fallback,
                                              const std::optional<std::vector<std::string>>& control_relays) {
  std::vector<std::string> urls;
  for (const auto& [url, entry] : map) urls.push_back(url);
  auto fallback_entries = relay::collect_relays(fallback);
  if (!fallback_entries) return fail(std::move(fallback_entries).error());
  for (const auto& [url, entry] : relay_map(*fallback_entries)) urls.push_back(url);
  if (control_relays) {
    for (const auto& text : *control_relays) {
      auto parsed = relay::parse_relay_address(relay::split_relay_access_key(text).address);
      if (parsed) urls.push_back(parsed->url);
    }
  }
  std::vector<std::string> out;
  for (auto& u : urls)
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
  return out;
}

proto::DeviceAddrs control_lookup_addrs(const proto::Membership& m) {
  if (m.relays.empty()) return m.control_addrs;
  std::vector<std::string> own;
  for (const auto& text : m.relays) own.push_back(relay::split_relay_access_key(text).address);
  const bool all_own = std::all_of(m.control_addrs.relays.begin(), m.control_addrs.relays.end(), [&](const auto& r) {
    return std::any_of(own.begin(), own.end(), [&](const auto& o) {
      return without_trailing_slashes(o) == without_trailing_slashes(r);
    });
  });
  if (all_own) return m.control_addrs;
  proto::DeviceAddrs out;
  out.relays = std::move(own);
  return out;
}

std::vector<proto::IpAddr> portmapped_ipv4_addrs(const std::vector<DirectAddr>& direct) {
  std::vector<proto::IpAddr> out;
  for (const auto& d : direct)
    if (d.kind == AddrKind::portmapped && d.addr.unmapped().is_v4()) out.push_back(d.addr.ip());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel::p2p
