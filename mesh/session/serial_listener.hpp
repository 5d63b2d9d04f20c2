#pragma once
// A TCP listener as the local end of a remote serial device. One client at a
// time is the device's user: a new connection takes over from the one before
// (which is closed), so that a client that vanished without a goodbye never
// locks the device away. Bytes from the machine while no client is connected
// are dropped, as on a serial line with nothing plugged in.
//
// Internal to this folder: it needs the Asio socket types.

#include <boost/asio/ip/tcp.hpp>

#include "base/stream.hpp"
#include "mesh/session/serial_chunks.hpp"

namespace quorvel::mesh::session {

// Serves the listener until the session closes the channels; then closes the
// listener and the client. Run it on a strand (the listener's executor).
Task<void> serve_serial_listener(boost::asio::ip::tcp::acceptor listener, SerialChannels channels);

}  // namespace quorvel::mesh::session
