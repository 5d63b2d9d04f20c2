/*
 * Turns relay texts into keys of host and port, and uses those keys to choose which relays get a
 * door. relay_url_key does the parsing and gives nothing for a text it cannot read.
 * pick_door_relays first collects the keys to leave out, then runs the networks' texts and the
 * server's own through one filter, which drops unreadable, left-out and repeated relays. What it
 * returns are the texts as given, not the keys, so an access key survives.
 */
#include "control/services/door_relays.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::services {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// The scheme serves only to fill in a missing port: wss with host A and no port gives a and 443,
// equal to https with host a and port 443 written out.
std::optional<RelayKey> relay_url_key(std::string_view text) {
  text = trim(text);
  // Cut before the rest is parsed, so that a slash, colon or at sign in the access key cannot
  // shift the host. Without a "#" the whole text stays.
  text = text.substr(0, text.find('#'));
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
  if (!valid_scheme(scheme)) return std::nullopt;
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket;
  // the brackets stay in the key's host.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const auto c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char ch : host) {
    if (std::isspace(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  RelayKey key;
  key.host.assign(host);
  std::transform(key.host.begin(), key.host.end(), key.host.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!port_text.empty()) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // 65536 fails as out of range and 80x stops before the end; both make the whole text
    // unreadable. A colon with nothing after it takes the default port instead.
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    key.port = port;
  } else {
    key.port = default_port(scheme);
  }
  return key;
}

std::vector<std::string> pick_door_relays(std::span<const std::vector<std::string>> networks,
                                          std::span<const std::string> own, const std::optional<std::string>& home) {
  std::vector<RelayKey> left_out;
  if (home) {
    if (auto key = relay_url_key(*home)) left_out.push_back(std::move(*key));
  } else {
    for (const auto& text : own) {
      if (auto key = relay_url_key(text)) left_out.push_back(std::move(*key));
    }
  }
  // Grows in step with out: the key at an index belongs to the text at the same index, which is
  // how a repeat finds the text it may replace.
  std::vector<RelayKey> taken;
  std::vector<std::string> out;
  auto pick = [&](const std::string& text) {
    auto key = relay_url_key(text);
    if (!key || std::find(left_out.begin(), left_out.end(), *key) != left_out.end()) return;
    const auto seen = std::find(taken.begin(), taken.end(), *key);
    if (seen == taken.end()) {
      taken.push_back(std::move(*key));
      out.push_back(text);
      return;
    }
    // A relay that asks for a key lets nobody in without one.
    auto& kept = out[static_cast<std::size_t>(seen - taken.begin())];
    // The text is replaced in place, so the relay keeps its first position. Of two texts that both
    // carry a key, the earlier stays.
    if (!p2p::relay::split_relay_access_key(kept).key && p2p::relay::split_relay_access_key(text).key) kept = text;
  };
  for (const auto& list : networks) {
    for (const auto& text : list) pick(text);
  }
  for (const auto& text : own) pick(text);
  return out;
}

}  // namespace quorvel::services
