#pragma once
// The network's own relays: reading and changing the list on the control
// plane (quorvel/control/4), and the desktop action that sets the network's
// relay only after this computer proved it can use it.
//
//   app -> control   Relays                              <- Relays(NetworkRelays)
//   app -> control   SetRelays{relays, fallback, anyway}  <- Relays(NetworkRelays) | Error
//
// The proof: a probe endpoint of its own, with a fresh key and the typed
// relay as its only relay, must reach that relay within 15 seconds. It is
// closed before the control plane is asked; when it failed nothing is sent.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/relay_address.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

inline constexpr auto relay_probe_limit = std::chrono::seconds(15);
inline constexpr auto probe_close_limit = std::chrono::milliseconds(100);
inline constexpr auto set_relay_connect_limit = std::chrono::seconds(20);
inline constexpr std::string_view relay_saved_text = "Saved. Devices move to the network's relay within moments";
inline constexpr std::string_view relay_unusable_text = "nothing was changed: this computer cannot use that relay";

// SetRelays with `set`, else Relays; the network's relays as the answer
// gives them. "unexpected response: {}" for any other answer.
Task<Result<proto::NetworkRelays>> get_or_set_relays(const RulesClient& client,
                                                     std::optional<proto::control_request::SetRelays> set);

// Whether the relay the endpoint publishes for itself now (its home relay)
// is one of these, by the URL's text; the switch between the network's own
// relays and the fallback relays asks it too.
using p2p::uses_one_of_relays;

struct RelayProbeSettings {
  Clock* clock = &real_clock();  // of the 15 seconds
  p2p::EndpointOptions options = {};  // of the probe endpoint; its relays are replaced
};

// The set-relay action: `text` as typed (with its access key after "#"),
// `anyway` saves even when some devices are too old for the network's own
// relays. Gives relay_saved_text, or an error; every failure of the probe
// has relay_unusable_text in front.
Task<Result<std::string>> set_network_relay(const RulesClient& client, std::string text, bool fallback, bool anyway,
                                            RelayProbeSettings probe = {});

}  // namespace quorvel::mesh
