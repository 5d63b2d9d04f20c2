#pragma once
// The sign-in mail, through the one configured mail server (libcurl).
// Port 465 speaks TLS from the first byte; any other port must be upgraded
// with STARTTLS before the credentials go out: a server that does not offer
// it gets nothing. The certificate and host name are verified.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "control/store/settings_json.hpp"

namespace quorvel::signin {

inline constexpr std::chrono::seconds smtp_time_limit{30};

struct MailOptions {
  // The whole exchange, connecting included.
  std::chrono::milliseconds time_limit = smtp_time_limit;
  // Trusted roots in place of the system's (the tests' own authority).
  std::optional<std::string> ca_file;
  // The port that speaks TLS from the first byte.
  std::uint16_t implicit_tls_port = 465;
};

struct Mail {
  std::string to;
  std::string subject;
  std::string body;
};

// Blocking: call it on the blocking pool. Errors: "the sender address",
// "the recipient address", "writing the message", "the mail server's name",
// "the mail server takes too long", "sending the message: {cause}".
Result<void> send_mail_blocking(const store::Smtp& smtp, const Mail& mail, const MailOptions& options);

// The same on the blocking pool of the calling task's io_context.
Task<Result<void>> send_mail(store::Smtp smtp, Mail mail, MailOptions options);

}  // namespace quorvel::signin
