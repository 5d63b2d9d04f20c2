#include "proto/agent.hpp"

#include <utility>

namespace quorvel::proto {

namespace {
// Set while the request inside an AsAccount is read on this thread.
thread_local bool inside_account_request = false;
}  // namespace

void Codec<agent_request::AsAccount>::encode(Writer& w, const agent_request::AsAccount& v) {
  encode_all(w, v.account, v.request);
}

Decoded<void> Codec<agent_request::AsAccount>::decode(Reader& r, agent_request::AsAccount& out) {
  out = agent_request::AsAccount{};
  QV_DECODE_TRY(Codec<std::string>::decode(r, out.account));
  if (inside_account_request) return decode_fail(DecodeErrorKind::UnknownVariant);
  inside_account_request = true;
  auto inner = Codec<std::unique_ptr<AgentRequest>>::decode(r, out.request);
  inside_account_request = false;
  return inner;
}

AgentRequest build_file_request(FileRequest op, const std::optional<std::string>& admin_password) {
  if (admin_password) return AgentRequest{agent_request::Administrator{*admin_password, std::move(op)}};
  return std::visit([](auto&& plain) { return AgentRequest{std::move(plain)}; }, std::move(op));
}

std::vector<std::uint8_t> encode_agent_request(const AgentRequestFrame& frame) { return encode_body(frame); }

Decoded<AgentAnswer> decode_agent_answer(std::span<const std::uint8_t> body) { return decode_body<AgentAnswer>(body); }

}  // namespace quorvel::proto
