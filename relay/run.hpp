#pragma once
// The life of the quorvel-relay process: the check, or serving until a
// signal or the server's own end, then a graceful stop.

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "relay/cli.hpp"

namespace quorvel::relay {

// The default log filter: warnings, and information of this program and of
// the relay server.
inline constexpr std::string_view default_log_filter = "warn,quorvel_relay=info,quorvel_p2p::relay::server=info";

Task<Result<void>> run_relay(Runtime& runtime, Cli cli);

}  // namespace quorvel::relay
