/*
 * Sends one forward request over a connection and turns the machine's answer into an accepted or
 * refused outcome. Whether a host was given picks both the request's form and the type the answer
 * is decoded as, so the two choices must stay in step. Failures to send, read or decode come back
 * as errors, apart from a refusal.
 */
#include "mesh/forward.hpp"

#include "base/overload.hpp"
#include "mesh/question.hpp"
#include "proto/forward.hpp"

namespace quorvel::mesh {

namespace {

constexpr QuestionForm forward_question{"", "", proto::max_forward_answer_bytes};

}  // namespace

Task<Result<ForwardOutcome>> ask_forward(StreamConnection& connection, std::uint16_t port,
                                         std::optional<std::string> host) {
  std::vector<std::uint8_t> request =
      host ? proto::encode_body(proto::BehindRequest{proto::behind_request::Connect{std::move(*host), port}})
           : proto::encode_body(proto::PortRequest{port});
  // Moving the string out of *host leaves the optional engaged, so this still tells which request
  // was built.
  bool behind = host.has_value();
  auto body = co_await ask_for_body(connection, std::move(request), forward_question);
  if (!body) co_return fail(std::move(body).error());

  if (!behind) {
    auto answer = proto::decode_body<proto::PortAnswer>(*body);
    if (!answer) co_return fail(answer_decode_error(answer.error(), forward_question));
    co_return std::visit(Overload{
                             [](proto::port_answer::Accepted&) -> ForwardOutcome { return ForwardAccepted{}; },
                             [](proto::port_answer::Refused& r) -> ForwardOutcome {
                               return ForwardRefused{std::move(r.text)};
                             },
                         },
                         *answer);
  }
  auto answer = proto::decode_body<proto::BehindAnswer>(*body);
  if (!answer) co_return fail(answer_decode_error(answer.error(), forward_question));
  // With no catch-all here, a further kind of answer has to be handled before this compiles.
  co_return std::visit(Overload{
                           [](proto::behind_answer::Addresses&) -> ForwardOutcome {
                             // Only Connect is ever sent from here, so a list of addresses cannot
                             // mean acceptance.
                             return ForwardRefused{std::string(answered_something_else)};
                           },
                           [](proto::behind_answer::Accepted&) -> ForwardOutcome { return ForwardAccepted{}; },
                           [](proto::behind_answer::Refused& r) -> ForwardOutcome {
                             return ForwardRefused{std::move(r.text)};
                           },
                       },
                       *answer);
}

}  // namespace quorvel::mesh
