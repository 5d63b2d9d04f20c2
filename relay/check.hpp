#pragma once
// `quorvel-relay check RELAY`: would a device get into this relay with this
// key? It reads the relay text as devices do, connects with a new key as a
// device never seen before, retrying until the wait ends, and then asks the
// relay's address discovery whether UDP gets through.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/relay/client.hpp"

namespace quorvel::relay {

// Success carries whether address discovery answered. Errors: the relay
// text's own, "relay <address> has a certificate that this computer does not
// trust: <why>", "relay <address> cannot be looked up (waited <n>s): <the
// lookup's error>" when its name was not found at the last try, or "relay
// <address> does not answer, or does not take that key (waited <n>s)" ("...
// or wants a key" without a key).
Task<Result<bool>> check_relay(std::chrono::seconds wait, std::string relay_text,
                               p2p::relay::RelayClientOptions options = {});

}  // namespace quorvel::relay
