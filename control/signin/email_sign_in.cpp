// Sign-in by e-mail code: EmailStart mails an eight-digit code, EmailFinish
// takes it back and enrols the device for the address.

#include <iostream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/server/request_stream.hpp"
#include "control/signin/email_address.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/sign_in_state.hpp"
#include "control/store/email_sign_in.hpp"
#include "control/store/server_settings.hpp"
#include "crypto/blake3.hpp"

namespace quorvel::signin {

namespace {

using proto::ControlErrorCode;
using server::refuse;

// Built on first use; C++ makes the initialisation of a local static happen once even when several
// threads arrive together.
const Logger& log() {
  static const Logger l = log_for("quorvel_control");
  return l;
}

constexpr std::string_view mail_subject = "Your Quorvel sign-in code";

// The server's e-mail settings when this address may sign in.
server::Refusable<store::EmailConfig> email_sign_in_allowed(const server::ControlServer& server,
                                                            const std::string& email) {
  // The lock lasts until this function returns, so it is not held while a mail is sent. Callers
  // take their own lock after this call, not around it.
  auto s = server.lock_store();
  auto config = store::store_email_config(s);
  if (!config) return refuse(server::answer_from_store_error(config.error()));
  if (!*config) return refuse(ControlErrorCode::Invalid, "signing in with an email address is not set up here");
  if ((*config)->open) return std::move(**config);
  const auto at = email.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : email.substr(at + 1);
  // Entries are compared whole, with the address or with the text after its last "@": the entry
  // b.example does not admit a.b.example.
  for (const auto& entry : (*config)->allow)
    if (entry == email || entry == domain) return std::move(**config);
  // An address that already belongs to a network may sign in even when neither the open setting
  // nor the list admits it.
  auto network = store::store_email_network(s, email);
  if (!network) return refuse(server::answer_from_store_error(network.error()));
  if (*network) return std::move(**config);
  return refuse(ControlErrorCode::Forbidden,
                fmt::format("{} has no account, and new accounts are not open to everyone yet", email));
}

// A refusal travels as an ordinary Error answer. The answer is a named local because it is passed
// by reference and must live until the send has ended.
Task<Result<void>> answer(const server::ControlServer& server, SendStream& send, server::Answered answered) {
  proto::ControlAnswer a = answered ? std::move(*answered)
                                    : proto::ControlAnswer{proto::control_answer::Error{std::move(answered).error()}};
  co_return co_await server::send_control_answer(server, send, a);
}

}  // namespace

// The inner coroutine leaves by co_return at the first refusal, and the single send at the end
// delivers either outcome. The order is address, limit per device, permission, limit per address,
// code, delivery.
Task<Result<void>> SignInService::email_start(server::ControlServer server, server::EndpointId peer,
                                              proto::control_request::EmailStart request, SendStream& send,
                                              RecvStream& recv) {
  // Named: g++ 12 mishandles temporaries in a co_await expression.
  auto steps = [&]() -> Task<server::Answered> {
    // From here on the normalised text is used, so the limit, the stored code and the mail all
    // agree on one spelling.
    auto email = check_sign_in_email(request.email);
    if (!email) co_return refuse(ControlErrorCode::Invalid, email.error().text());
    const bool is_device = server::device_exists(server, peer);
    if (!server.limits().sign_ins.allow(peer, is_device, server.clock().steady_now()))
      co_return refuse(too_many_requests());
    auto config = email_sign_in_allowed(server, *email);
    if (!config) co_return refuse(std::move(config).error());
    // This limit is keyed by the address, not by the peer: several devices asking for codes to one
    // mailbox share it. The hash gives a key of fixed size. An address that may not sign in is
    // refused earlier and does not reach this limit.
    const crypto::Hash address_key =
        crypto::blake3({reinterpret_cast<const std::uint8_t*>(email->data()), email->size()});
    if (!server.limits().emails.allow(address_key, false, server.clock().steady_now()))
      co_return refuse(ControlErrorCode::Busy, "too many codes were sent; wait a while, or use the last one");
    Codes& codes = sign_in_state(server).codes;
    // The code is stored under the peer together with the address, which is how email_finish
    // learns the address from a request that carries just the code.
    auto code = codes.make(peer, *email, server.clock().steady_now());
    if (!code) {
      log().warn("making a sign-in code: {}", code.error().text());
      co_return refuse(ControlErrorCode::Internal, "no code could be made");
    }
    Result<void> sent;
    if (!config->smtp) {
      // Without a mail server the printed line is the only delivery. The
      // settings as stored now are the ask (only `email set --log-codes`
      // stores none), also where they were changed after the start; with a
      // mail server the code goes into the mail alone, whatever the start
      // found.
      if (!options_.log_codes) {
        // A separate options value with log_codes set makes the warning appear although the
        // start-up options did not ask for printing.
        SignInOptions printing;
        printing.log_codes = true;
        log_sign_in_option_warnings(printing);
      }
      // The line carries its own newline, also for print_code. The flush makes it visible at once
      // when the output is buffered. On this branch `sent` keeps its initial value, success.
      const std::string line = fmt::format("sign-in code for {}: {}\n", *email, *code);
      if (options_.print_code) options_.print_code(line);
      else std::cout << line << std::flush;
    } else {
      Mail mail{*email, std::string(mail_subject), sign_in_mail(*code, request.info.hostname)};
      sent = co_await send_mail(*config->smtp, std::move(mail), options_.mail);
    }
    if (!sent) {
      // A code reported as unsent must not stay redeemable, so it is dropped before the refusal
      // goes out.
      codes.forget(peer);
      log().warn("sending a sign-in code: {}", sent.error().text());
      co_return refuse(ControlErrorCode::Internal, "the email could not be sent; try again later");
    }
    co_return proto::ControlAnswer{proto::control_answer::EmailSent{sign_in_code_secs}};
  };
  auto outcome = co_await steps();
  co_return co_await answer(server, send, std::move(outcome));
}

// Trades the code for the address it was mailed to, then enrols the device.
server::Answered SignInService::email_finish(const server::ControlServer& server, const server::EndpointId& peer,
                                             const proto::control_request::EmailFinish& request) {
  auto email = sign_in_state(server).codes.check(peer, request.code, server.clock().steady_now());
  if (!email) {
    // A wrong code may be typed again, so it has its own error code; the other refusals all tell
    // the person to ask for a new one.
    if (email.error() == CodeRefusal::WrongCode)
      return refuse(ControlErrorCode::WrongCode, "that is not the code in the email; check it and try again");
    return refuse(ControlErrorCode::InvalidKey, "this code no longer works; ask for a new one");
  }
  // Asked again because the settings may have changed since the code was mailed.
  if (auto allowed = email_sign_in_allowed(server, *email); !allowed) return refuse(std::move(allowed).error());
  store::EmailEnrolment enrolled;
  {
    // The block releases the store before the audit entries and the announcement below.
    auto s = server.lock_store();
    auto r = store::store_set_up_network(s, *email, peer, request.info, server.now_ms());
    if (!r) return refuse(server::answer_from_store_error(r.error()));
    enrolled = std::move(*r);
  }
  log().info("signed in by email device={} created={}", enrolled.device.device.name, enrolled.created);
  // A new network gets two audit entries: its creation, with no acting device, and then the
  // sign-in by the peer.
  if (enrolled.created)
    server::record_audit(server, enrolled.network, std::nullopt,
                         fmt::format("{} created this network by signing up", *email));
  server::record_audit(server, enrolled.network, peer,
                       fmt::format("{} signed in on {} with an emailed code{}", *email, enrolled.device.device.name,
                                   enrolled.device.approved ? "" : "; it waits for approval"));
  server::announce_change(server, enrolled.network);
  return joined_answer(server, enrolled.device);
}

}  // namespace quorvel::signin
