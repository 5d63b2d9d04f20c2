#pragma once
// Where the sign-in of people plugs into quorvel/control/4. The control
// server knows only this interface; the sign-in code implements it and
// installs one instance at start-up:
//
//   set_sign_in(server, std::make_shared<MySignIn>(...));
//
// Login, EmailStart and LoginBrowser wait on mail servers and identity
// providers, so they run as awaiting steps of their own request stream: the
// flow writes every answer (ControlAnswer frames, refusals as Error) itself
// and ends; an error it returns ends the stream and is logged as
// "control stream ended: {}". EmailFinish, Sso and SetSso are answered by the
// dispatcher like any other request: plain calls that must not wait. SetSso
// with settings first passes require_admin and check_provider on its stream.
//
// Without an installed sign-in those requests are refused with Invalid
// "signing in is not set up on this control plane".

#include <memory>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "proto/control_request.hpp"

namespace quorvel::server {

class SignIn {
 public:
  virtual ~SignIn() = default;

  virtual Task<Result<void>> email_start(ControlServer server, EndpointId peer,
                                         proto::control_request::EmailStart request, SendStream& send,
                                         RecvStream& recv) = 0;
  virtual Task<Result<void>> login(ControlServer server, EndpointId peer, proto::control_request::Login request,
                                   SendStream& send, RecvStream& recv) = 0;
  virtual Task<Result<void>> login_browser(ControlServer server, EndpointId peer,
                                           proto::control_request::LoginBrowser request, SendStream& send,
                                           RecvStream& recv) = 0;
  // The identity provider of new settings answers as it should.
  virtual Task<Refusable<void>> check_provider(ControlServer server, proto::SsoSettings settings) = 0;

  // Rate-limited by the dispatcher before the call (the joins limiter).
  virtual Answered email_finish(const ControlServer& server, const EndpointId& peer,
                                const proto::control_request::EmailFinish& request) = 0;
  // The caller passed require_admin.
  virtual Answered sso(const ControlServer& server, const Caller& admin) = 0;
  virtual Answered set_sso(const ControlServer& server, const Caller& admin,
                           const proto::control_request::SetSso& request) = 0;
};

inline constexpr std::string_view no_sign_in_message = "signing in is not set up on this control plane";

void set_sign_in(const ControlServer& server, std::shared_ptr<SignIn> sign_in);
// Nothing until one was installed.
std::shared_ptr<SignIn> sign_in_of(const ControlServer& server);

}  // namespace quorvel::server
