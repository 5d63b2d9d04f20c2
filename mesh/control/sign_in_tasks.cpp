/*
 * Runs the sign-in steps of a device with a window as tasks that report through the callbacks in
 * SignInContext. sign_in_client and email_code_start build the endpoint first and stop with a
 * message on the pane if that fails, while email_code_finish receives one already built. What the
 * person must do next goes to show; a final outcome goes to finish together with the endpoint and
 * the ticket.
 */
#include "mesh/control/sign_in_tasks.hpp"

namespace quorvel::mesh {

namespace {

void show(const SignInContext& context, SignInPane state) {
  if (context.show) context.show(std::move(state));
}

}  // namespace

Task<void> sign_in_client(SignInContext context, proto::JoinTicket ticket) {
  auto starting = context.start_endpoint();
  auto endpoint = co_await std::move(starting);
  if (!endpoint) {
    show(context, email_status::Failed{endpoint.error().text()});
    co_return;
  }
  // Capturing context by reference holds because the task owns its copy, which lives until the
  // road is over.
  const ShowLink show_link = [&context](const std::string& url) { show(context, sign_in_status::Link{url, ""}); };
  const ShowPrompt show_prompt = [&context](const proto::control_answer::LoginPrompt& prompt) {
    show(context, sign_in_status::Link{prompt.verification_uri_complete.value_or(prompt.verification_uri),
                                       prompt.user_code});
  };
  auto road = sign_in_with_ticket(*context.clock, **endpoint, ticket, context.info, context.open_page, show_link,
                                  show_prompt);
  auto outcome = co_await std::move(road);
  // The ticket is moved only now, since the road needed it until its outcome was in.
  auto finishing = context.finish(std::move(*endpoint), std::move(ticket), std::move(outcome));
  co_await std::move(finishing);
}

Task<void> email_code_start(SignInContext context, proto::JoinTicket ticket, std::string email) {
  auto starting = context.start_endpoint();
  auto endpoint = co_await std::move(starting);
  if (!endpoint) {
    show(context, email_status::Failed{endpoint.error().text()});
    co_return;
  }
  auto asking = email_code_start(*context.clock, **endpoint, std::move(ticket), std::move(email), context.info);
  EmailStatus status = co_await std::move(asking);
  // Each alternative of EmailStatus must convert to SignInPane, or this visit does not compile.
  std::visit([&](auto& s) { show(context, std::move(s)); }, status);
}

Task<void> email_code_finish(SignInContext context, std::shared_ptr<p2p::Endpoint> endpoint, proto::JoinTicket ticket,
                             std::string code, std::string email) {
  auto asking = email_code_finish(*context.clock, *endpoint, ticket, std::move(code), std::move(email), context.info);
  EmailFinished finished = co_await std::move(asking);
  // When `again` is empty, `outcome` must be set, as it is dereferenced below.
  if (finished.again) {
    show(context, std::move(*finished.again));
    co_return;
  }
  auto finishing = context.finish(std::move(endpoint), std::move(ticket), std::move(*finished.outcome));
  co_await std::move(finishing);
}

}  // namespace quorvel::mesh
