#include "control/wire/relay_lists.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <optional>

namespace quorvel::wire {

namespace {

// The endpoint's default relay map. It is empty: the system runs no public
// relays, so a server without relays of its own hands out none. When the
// endpoint gets a default map, this list is read from it.
const RelayList& public_relays() {
  static const RelayList relays{};
  return relays;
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

std::string relay_list_text(std::span<const std::string> relays) { return p2p::relay::relay_addresses_text(relays); }

}  // namespace quorvel::wire
