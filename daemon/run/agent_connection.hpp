#pragma once
// The handler of "quorvel/agent/4" and "quorvel/agent/4/packed": admits the
// peer (admission.hpp), then serves one request per bidirectional stream,
// at most 32 at once, until the connection ends or the peer holds no
// permission any more, which closes it with 403 "unauthorized" at the first
// change of the trust state that takes the last one away.

#include <cstddef>
#include <memory>

#include "daemon/run/agent.hpp"
#include "p2p/router.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t streams_per_connection = 32;

Task<void> accept_agent_connection(Agent agent, std::shared_ptr<p2p::Connection> conn);

class AgentService final : public p2p::ProtocolHandler {
 public:
  explicit AgentService(Agent agent) : agent_(std::move(agent)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  Agent agent_;
};

}  // namespace quorvel::daemon
