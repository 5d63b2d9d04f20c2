/*
 * Carries one request and one answer as frames, from both ends of a stream. The asking side opens,
 * writes, finishes and reads in that order and returns at the first step that fails; the answering
 * side writes its frame and finishes.
 */
#include "mesh/question.hpp"

#include "p2p/endpoint.hpp"

namespace quorvel::mesh {

namespace {

Error with_words(Error error, std::string_view words) {
  if (words.empty()) return error;
  return std::move(error).context(std::string(words));
}

}  // namespace

Task<Result<std::vector<std::uint8_t>>> ask_for_body(StreamConnection& connection,
                                                     std::vector<std::uint8_t> request_body, QuestionForm form) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return fail(with_words(std::move(stream).error(), form.opening_words));

  auto sent = co_await proto::write_frame(*stream->send, request_body);
  if (!sent) co_return fail(sent.error().to_error());
  request_body = {};

  // The server learns that the request is complete from the end of the stream.
  auto finished = co_await stream->send->finish();
  if (!finished) co_return fail(proto::closed_stream_error());

  auto answer = co_await proto::read_frame(*stream->recv, form.answer_limit_bytes);
  if (!answer) co_return fail(with_words(answer.error().to_error(), form.reading_words));
  co_return std::move(*answer);
}

// Wrapped as a frame error, so a body that does not decode is reported in the same form as an
// answer frame that could not be read.
Error answer_decode_error(proto::DecodeError error, QuestionForm form) {
  return with_words(proto::FrameError(proto::FrameError::Codec{error}).to_error(), form.reading_words);
}

Task<Result<void>> answer_question(p2p::QuicSendStream& send, std::span<const std::uint8_t> answer_body) {
  auto wrote = co_await proto::write_frame(send, answer_body);
  // A write that fails because the asker stopped the stream counts as done; any other failure is
  // returned before the finish.
  if (!wrote && !send.stopped_by_peer()) co_return fail(wrote.error().to_error());
  auto finished = co_await send.finish();
  if (!finished && !send.stopped_by_peer()) co_return fail(std::move(finished).error());
  co_return Result<void>{};
}

}  // namespace quorvel::mesh
