#pragma once
// Signing a device in with a code that the control plane mails to a person,
// over quorvel/control/4, in two steps that the person starts:
//
//   email_code_start    EmailStart{address, info}  -> EmailSent       (within 45 s)
//   email_code_finish   EmailFinish{code, info}    -> Joined | Error  (within 20 s)
//
// The start leaves the pane at code entry or failed. A wrong code, or a
// failure to reach the control plane, leaves it at code entry with the
// error, so that the person types the code again; any other outcome is
// final and goes on to the fleet connection.

#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "mesh/control/sign_in_client.hpp"

namespace quorvel::mesh {

inline constexpr auto email_start_wait = std::chrono::seconds(45);

namespace email_status {
// The pane asks for the code, showing `error` when there is one.
struct CodeEntry {
  std::optional<std::string> error;
  std::string email;  // as the person typed it
  bool operator==(const CodeEntry&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
}  // namespace email_status
using EmailStatus = std::variant<email_status::CodeEntry, email_status::Failed>;

Task<EmailStatus> email_code_start(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                   std::string email, proto::DeviceInfo info);

struct EmailFinished {
  // Set while the pane stays at code entry.
  std::optional<email_status::CodeEntry> again;
  // Otherwise the final outcome, for the fleet connection.
  std::optional<SignInResult<Joined>> outcome;
};
Task<EmailFinished> email_code_finish(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                      std::string code, std::string email, proto::DeviceInfo info);

}  // namespace quorvel::mesh
