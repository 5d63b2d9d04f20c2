#pragma once
// Relay texts as networks write them: the relay's URL, optionally followed by
// "#" and its access key ("https://relay.example.net/#K3Y..."). Devices read
// them here before they connect; the key is never put into a message, which
// names the address part only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel::p2p::relay {

struct SplitRelayText {
  std::string address;             // before the first "#" (the whole trimmed text without one)
  std::optional<std::string> key;  // after it; none when empty or missing
};

// Trims Unicode white space at both ends (a no-break space pasted with the
// address too) and splits at the first "#"; the parts are
// not trimmed again, and a later "#" belongs to the key. Never fails.
SplitRelayText split_relay_access_key(std::string_view text);

struct RelaySetting {
  std::string url;  // the address part as written (after trimming)
  std::string scheme;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string path;  // the URL's path, "/" when it has none
  std::optional<std::string> access_key;
  std::uint16_t discovery_port = 7842;

  bool tls() const { return scheme == "https"; }
  // Where the upgrade request goes: the path joined with "relay".
  std::string upgrade_target() const;
  bool operator==(const RelaySetting&) const = default;
};

// Reads one relay text. Errors, in the order checked ({} the address part):
//   "the access key after # is missing in the relay {}"
//   "invalid relay URL {}: <the reason>"   (no URL: "write it as a web
//                                           address, such as https://relay.example.com/";
//                                           also for schemes other than http and https)
//   "the access key of relay {} may hold only letters and digits"
//   "relay {} has an access key, so it needs an https:// address"
//     (unless the host is "localhost", 127.x.y.z or ::1)
Result<RelaySetting> parse_relay_address(std::string_view text);
// Its refusal of a text of blanks alone.
inline constexpr std::string_view relay_missing_text = "enter the relay's address";

// Reads the texts in order; the first error is returned unchanged.
Result<std::vector<RelaySetting>> collect_relays(const std::vector<std::string>& texts);

// The address parts of relay texts, joined by ", ": how banners, messages
// and logs name relays, never with the access keys that would let whoever
// reads them use the relays.
std::string relay_addresses_text(std::span<const std::string> texts);

}  // namespace quorvel::p2p::relay
