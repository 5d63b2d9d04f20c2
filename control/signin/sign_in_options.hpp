#pragma once
// The run-time options of sign-in, as the `run` command gives them.

#include <functional>
#include <string>
#include <string_view>

#include "control/signin/provider.hpp"
#include "control/signin/smtp.hpp"

namespace quorvel::signin {

struct SignInOptions {
  // Hidden --insecure-http: a network whose record allows a plain-HTTP
  // issuer may use it (local testing). Logged as a warning at every start.
  bool insecure_http = false;
  // The settings at the start had no mail server (`email set --log-codes`),
  // so codes are printed where the server writes its output: logged as a
  // warning at start. Whether a code is printed follows the settings stored
  // when it is asked for, not this.
  bool log_codes = false;
  MailOptions mail;
  // Its insecure_http is taken from the field above.
  WebClientOptions web;
  // Where a printed code line goes; standard output when unset.
  std::function<void(std::string_view line)> print_code;
};

// The warnings `run` logs at start for the options that weaken sign-in.
void log_sign_in_option_warnings(const SignInOptions& options);

}  // namespace quorvel::signin
