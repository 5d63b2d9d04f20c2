#pragma once
// A gate before the handshake: a service that bounds how many clients it
// takes up asks the endpoint to ask it for every client's first Initial,
// before anything is kept for that client. What the gate gives stays with
// the connection until the service takes it over; when it gives nothing,
// the client is refused at once with CONNECTION_REFUSED (a relayed client
// is not answered and gives up by itself).

#include <functional>
#include <memory>

#include "p2p/endpoint.hpp"

namespace quorvel::p2p {

// Any thread; an empty gate admits every client.
void set_incoming_gate(Endpoint& endpoint, std::function<std::shared_ptr<void>()> gate);

// What the gate gave this accepted connection; the caller holds it from now
// on. Null when there was no gate, or it was taken already.
std::shared_ptr<void> take_admission(Connection& connection);

}  // namespace quorvel::p2p
