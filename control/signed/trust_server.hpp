#pragma once
// quorvel/trust/1 as the control server serves it: one request per
// connection. The peer opens one bidirectional stream and sends one request
// frame within 30 seconds (else the connection is closed with 408 "idle");
// the server answers with one TrustAnswer frame, finishes, waits at most 5
// seconds for the peer to stop the stream, and closes. A Watch request keeps
// its stream open instead (rules_watch.hpp).
//
// Requests are read with a limit of 64 KiB, or 12 MiB for callers that may
// send versions of the rules: active admins' apps, active devices of a
// network with signed rules, the devices that sign its newest version, and
// devices that proved the recovery code.

#include <cstddef>
#include <memory>
#include <string_view>

#include "control/signed/caller.hpp"
#include "control/signed/trust_codec.hpp"
#include "p2p/router.hpp"

namespace quorvel::signed_rules {

inline constexpr std::string_view trust_protocol = "quorvel/trust/1";
inline constexpr std::size_t small_request_bytes = 65'536;
inline constexpr std::size_t large_request_bytes = 12'582'912;

class TrustServer final : public p2p::ProtocolHandler {
 public:
  explicit TrustServer(ControlServer server) : server_(std::move(server)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  ControlServer server_;
};

Task<void> serve_trust_connection(ControlServer server, std::shared_ptr<p2p::Connection> conn);
Reply handle_trust_request(const ControlServer& server, const Bytes32& caller, const TrustRequest& request);
bool allows_large_requests(const ControlServer& server, const Bytes32& caller);

}  // namespace quorvel::signed_rules
