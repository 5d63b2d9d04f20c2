#pragma once
// Questions on streams: every peer protocol asks one question on a
// bidirectional stream of its own, opened on a connection the caller already
// has and released when the question returns.
//
//   client -> server   one stream frame: the request
//   client             finishes its send half (the server sees the request's end)
//   server -> client   one stream frame: the answer, read under the answer limit
//
// Nothing after the answer frame is read. Because a stream carries exactly one
// question, any number may run at once on one connection. The routines have
// no time limit: each caller bounds the question with its own and reports its
// own words when it expires; dropping the question releases its stream.
//
// Failures carry the words of the kind of question in front of the cause:
//
//   routine              opening the stream   reading the answer                    limit
//   ask_over_stream      "opening stream"     "reading the control plane's answer"  16 MiB
//   control_round_trip   "opening stream"     "reading control response"            16 MiB
//   ask_update_service   (none)               (none)                                4096 bytes
//
// A request that cannot be sent gives the frame error without words (TooLarge
// over 16 MiB, with nothing written; Io when the stream fails), and a send
// half that cannot be finished gives "closed stream".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/body.hpp"
#include "proto/frame.hpp"

namespace quorvel::p2p {
class QuicSendStream;
}  // namespace quorvel::p2p

namespace quorvel::mesh {

// How one kind of question reports its failures and how much answer it takes.
struct QuestionForm {
  std::string_view opening_words;  // empty: the connection's error alone
  std::string_view reading_words;  // empty: the frame error alone
  std::size_t answer_limit_bytes;
};

inline constexpr std::size_t max_update_answer_bytes = 4096;

inline constexpr QuestionForm topic_question{"opening stream", "reading the control plane's answer",
                                             proto::MAX_FRAME_LEN};
inline constexpr QuestionForm control_question{"opening stream", "reading control response", proto::MAX_FRAME_LEN};
inline constexpr QuestionForm update_question{"", "", max_update_answer_bytes};

// The steps that do not depend on the types: opens a stream, writes
// `request_body` as one frame, finishes the send half, reads one answer frame
// under the form's limit and gives its body.
Task<Result<std::vector<std::uint8_t>>> ask_for_body(StreamConnection& connection,
                                                     std::vector<std::uint8_t> request_body, QuestionForm form);

// The error of an answer body that does not decode, with the form's words.
Error answer_decode_error(proto::DecodeError error, QuestionForm form);

// One question of any protocol, with the words and limit of `form`.
template <class Answer, class Request>
Task<Result<Answer>> ask_question(StreamConnection& connection, const Request& request, QuestionForm form) {
  auto body = co_await ask_for_body(connection, proto::encode_body(request), form);
  if (!body) co_return fail(std::move(body).error());
  auto answer = proto::decode_body<Answer>(*body);
  if (!answer) co_return fail(answer_decode_error(answer.error(), form));
  co_return std::move(*answer);
}

// The questions of the control plane's topic protocols (network, DNS,
// subnets, HTTPS authority, signed rules, console).
template <class Answer, class Request>
Task<Result<Answer>> ask_over_stream(StreamConnection& connection, const Request& request) {
  return ask_question<Answer>(connection, request, topic_question);
}

// A question of the control protocol.
template <class Answer, class Request>
Task<Result<Answer>> control_round_trip(StreamConnection& connection, const Request& request) {
  return ask_question<Answer>(connection, request, control_question);
}

// A question of the update service.
template <class Answer, class Request>
Task<Result<Answer>> ask_update_service(StreamConnection& connection, const Request& request) {
  return ask_question<Answer>(connection, request, update_question);
}

// The machine's side: the answer frame, then the end of the stream. An
// asker reads nothing after the answer frame and may stop the stream before
// its end reached it (or before the answer, having given up): the question
// is done all the same, and what else the connection carries goes on.
Task<Result<void>> answer_question(p2p::QuicSendStream& send, std::span<const std::uint8_t> answer_body);

}  // namespace quorvel::mesh
