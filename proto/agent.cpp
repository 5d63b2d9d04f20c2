#include "proto/agent.hpp"

#include <utility>

namespace quorvel::proto {

AgentRequest build_file_request(FileOp op, const std::optional<std::string>& admin_password) {
  if (admin_password) return AgentRequest{agent_request::AsAdmin{*admin_password, std::move(op)}};
  return std::visit([](auto&& plain) { return AgentRequest{std::move(plain)}; }, std::move(op));
}

void Codec<agent_request::AsAccount>::encode(Writer& w, const agent_request::AsAccount& v) {
  encode_all(w, v.account, v.request);
}

Decoded<void> Codec<agent_request::AsAccount>::decode(Reader& r, agent_request::AsAccount& v) {
  agent_request::AsAccount read;
  if (auto d = decode_all(r, read.account, read.request); !d) return d;
  if (std::holds_alternative<agent_request::AsAccount>(read.request->kind()))
    return decode_fail(DecodeErrorKind::UnknownVariant);
  v = std::move(read);
  return {};
}

}  // namespace quorvel::proto
