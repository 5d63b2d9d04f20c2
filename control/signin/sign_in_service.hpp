#pragma once
// People signing in on quorvel/control/4: by e-mail code, and with a
// network's OpenID Connect provider by device code or in the browser. The
// service plugs into the control server's request streams and dispatcher
// (control/server/sign_in.hpp); its state (pending codes, the shared HTTP
// client) lives in the server's state.
//
//   device -> control  EmailStart{email, info}      -> EmailSent | Error
//   device -> control  EmailFinish{code, info}      -> Joined | Error
//   device -> control  Login{ticket, info}          -> LoginPrompt, then Joined | Error
//   device -> control  LoginBrowser{ticket, info}   -> LoginOpen;
//   device -> control  BrowserReply (same stream)   -> Joined | Error
//   admin  -> control  Sso / SetSso{settings?}      -> Sso

#include <memory>

#include "control/server/sign_in.hpp"
#include "control/signin/sign_in_options.hpp"

namespace quorvel::signin {

class SignInService final : public server::SignIn {
 public:
  explicit SignInService(SignInOptions options);

  Task<Result<void>> email_start(server::ControlServer server, server::EndpointId peer,
                                 proto::control_request::EmailStart request, SendStream& send,
                                 RecvStream& recv) override;
  Task<Result<void>> login(server::ControlServer server, server::EndpointId peer,
                           proto::control_request::Login request, SendStream& send, RecvStream& recv) override;
  Task<Result<void>> login_browser(server::ControlServer server, server::EndpointId peer,
                                   proto::control_request::LoginBrowser request, SendStream& send,
                                   RecvStream& recv) override;
  Task<server::Refusable<void>> check_provider(server::ControlServer server, proto::SsoSettings settings) override;
  server::Answered email_finish(const server::ControlServer& server, const server::EndpointId& peer,
                                const proto::control_request::EmailFinish& request) override;
  server::Answered sso(const server::ControlServer& server, const server::Caller& admin) override;
  server::Answered set_sso(const server::ControlServer& server, const server::Caller& admin,
                           const proto::control_request::SetSso& request) override;

  const SignInOptions& options() const { return options_; }

 private:
  SignInOptions options_;
};

// Installs the service in the server (and logs the option warnings).
void install_sign_in(const server::ControlServer& server, SignInOptions options);

}  // namespace quorvel::signin
