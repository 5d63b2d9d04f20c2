#pragma once
// For programs a person types into (a shell, a screen), beside endpoint.hpp.
//
// The acknowledgement of a single piece of stream bytes that woke its reader
// waits, up to a millisecond, for the reader's answer to carry it
// (quick_turns.cpp): a keystroke and its echo are then one packet each way.
// Off by default, so that other programs acknowledge as before.

#include "p2p/endpoint.hpp"

namespace quorvel::p2p {

// From now on, for every connection of the endpoint.
void use_quick_turns(Endpoint& endpoint);

}  // namespace quorvel::p2p
