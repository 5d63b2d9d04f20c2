#pragma once
// The checks of a network's own relays, shared by the SetRelays request and
// the server's command line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"

namespace quorvel::server {

inline constexpr std::size_t max_own_relays = 4;
inline constexpr std::size_t max_relay_address_bytes = 256;
// Programs of this build and older cannot reach the control plane through a
// network's own relays.
inline constexpr std::uint64_t last_build_without_own_relays = 180;

// The relay address of "url#key": the part before "#".
std::string_view relay_address_part(std::string_view relay);
// What a network's devices do while none of its own relays answers, after
// "devices ": "move to this control plane's relays" or "wait for them".
std::string_view fallback_note(bool fallback);
// A version text carrying "(build N)" with N of 180 or less.
bool too_old_for_own_relays(std::string_view version);
// The text of the first violation, nothing when the list may be set. Each
// relay must read as every endpoint reads it (wire::relay_map_from_urls, as
// for the server's own list): a keyed one over https:// unless it runs on
// this machine, so that its key never goes out in the clear. A fallback
// needs relays of the control plane to fall back to.
std::optional<std::string> check_network_relays(store::LockedStore& store, std::string_view network,
                                                const std::vector<std::string>& relays, bool fallback);

}  // namespace quorvel::server
