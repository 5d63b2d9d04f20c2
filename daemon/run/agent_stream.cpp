/*
 * Wraps an accepted QUIC stream for one request and ends it in order: answer frame, flush, finish,
 * then the wait for the peer.
 */
#include "daemon/run/agent_stream.hpp"

#include "mesh/packed_stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {

AgentStream agent_stream(const std::string& protocol, p2p::QuicBiStream stream) {
  // Read before the move below empties stream.send; it stays usable only while the sending half
  // lives. The connection field is left empty for the caller to set.
  p2p::QuicSendStream* quic = stream.send.get();
  BiStream pair{std::move(stream.send), std::move(stream.recv)};
  pair = mesh::pack_streams(protocol, std::move(pair));
  return AgentStream{std::move(pair.send), std::move(pair.recv), quic, {}};
}

Task<Result<void>> finish_agent_stream(AgentStream& stream) {
  if (auto flushed = co_await stream.send->flush(); !flushed) co_return fail(std::move(flushed).error());
  if (auto finished = co_await stream.send->finish(); !finished) co_return fail(proto::closed_stream_error());
  // The peer taking the answer, stopping the stream or the connection
  // ending all count as done.
  if (stream.quic) (void)co_await stream.quic->stopped();
  co_return Result<void>{};
}

Task<Result<void>> reply_and_finish(AgentStream& stream, const proto::AgentAnswer& answer) {
  auto sent = co_await proto::send_frame(*stream.send, answer);
  // A failed send returns at once, without finishing the half.
  if (!sent) co_return fail(sent.error().to_error());
  co_return co_await finish_agent_stream(stream);
}

}  // namespace quorvel::daemon
