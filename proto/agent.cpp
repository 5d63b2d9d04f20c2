#include "proto/agent.hpp"

#include <utility>

namespace quorvel::proto {

AgentRequest build_file_request(FileOp op, const std::optional<std::string>& admin_password) {
  if (admin_password) return AgentRequest{agent_request::AsAdmin{*admin_password, std::move(op)}};
  return std::visit([](auto&& plain) { return AgentRequest{std::move(plain)}; }, std::move(op));
}

}  // namespace quorvel::proto
