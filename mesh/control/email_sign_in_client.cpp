/*
 * Drives sign-in by an emailed code with two questions to the control plane: one has the code
 * sent, the other hands it in. Each result becomes a state the caller can act on: enter the code,
 * enter it again, stop with an error, or go on with the sign-in's outcome.
 */
#include "mesh/control/email_sign_in_client.hpp"

#include <fmt/format.h>

#include "mesh/rules/text.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {


Task<EmailStatus> email_code_start(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                   std::string email, proto::DeviceInfo info) {
  proto::ControlRequest request;
  request.request = proto::control_request::EmailStart{std::string(rules::trim_space(email)), std::move(info)};
  auto answer = co_await control_request(clock, endpoint, ticket, std::move(request), email_start_wait);
  if (!answer) co_return email_status::Failed{answer.error().text()};
  // The address goes on to the code entry as it was given; only the copy in the request was
  // trimmed.
  if (std::holds_alternative<proto::control_answer::EmailSent>(*answer))
    co_return email_status::CodeEntry{std::nullopt, std::move(email)};
  if (auto* refused = std::get_if<proto::control_answer::Error>(&*answer))
    co_return email_status::Failed{refused->error.message};
  co_return email_status::Failed{fmt::format("unexpected response: {}", proto::diag_text(*answer))};
}

Task<EmailFinished> email_code_finish(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                      std::string code, std::string email, proto::DeviceInfo info) {
  proto::ControlRequest request;
  request.request = proto::control_request::EmailFinish{std::string(rules::trim_space(code)), std::move(info)};
  auto answer = co_await control_request(clock, endpoint, ticket, std::move(request), control_answer_wait);
  EmailFinished out;
  // Null when the call succeeded or when it failed without a refusal; otherwise it points into the
  // error that answer holds.
  const auto* refusal = answer ? nullptr : control_refusal(answer.error());
  if (refusal && refusal->code != proto::ControlErrorCode::WrongCode) {
    out.outcome = unexpected<SignInError>(SignInError{answer.error(), *refusal, false});
    co_return out;
  }
  // Left here are a wrong code and failures without a refusal, such as a failed connection; both
  // lead back to the code entry with the error's text.
  if (!answer) {
    out.again = email_status::CodeEntry{answer.error().text(), std::move(email)};
    co_return out;
  }
  auto joined = sign_in_answer(std::move(*answer));
  // A wrong code can also come out of sign_in_answer, and has to lead to the same place as one
  // reported by the call.
  if (!joined && joined.error().refused && joined.error().refused->code == proto::ControlErrorCode::WrongCode) {
    out.again = email_status::CodeEntry{joined.error().text(), std::move(email)};
    co_return out;
  }
  out.outcome = std::move(joined);
  co_return out;
}

}  // namespace quorvel::mesh
