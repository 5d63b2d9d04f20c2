#pragma once
// The short exchange with quorvel-net that withdraws the exit when no
// private network runs, on a connection of its own to quorvel-net's pipe
// (the messages are ip/net_pipe.hpp's):
//
//   service -> net   Introduce { version 3, role Client }   00 03 01 00 03 01
//   service -> net   UseExit (none)                         00 02 01 05 00
//   service -> net   UseAddresses (none)                    00 02 01 01 00
//   net -> service   PipeVersion(3), then reports until an ExitState with
//                    neither exit routes nor the kill switch in force
//
// Only version 3 is spoken here; raw frames and the other reports are skipped.

#include <filesystem>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace quorvel::network {

// No time limit of its own: the caller bounds it.
Task<Result<void>> kill_switch_off_exchange(const std::filesystem::path& net_pipe);

}  // namespace quorvel::network
