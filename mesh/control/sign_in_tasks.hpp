#pragma once
// The sign-in tasks of a device with a window: each runs on the run time,
// writes what the person must do next into the pane's shared status (the
// program asks for a repaint after every write), and hands its final outcome to the
// program's fleet connection, which completes the join (join_network) or
// shows the failure.
//
//   sign_in_client      a pasted ticket: the join road, or the browser road
//                       falling back to the code road (sign_in_client.hpp)
//   email_code_start    EmailStart: the pane asks for the mailed code
//   email_code_finish   EmailFinish: a wrong code (or no answer) asks again,
//                       anything else is final
//
// The program's endpoint is built by the program's own starter; a failure to
// build it shows on the pane and ends the task.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "mesh/control/browser_sign_in.hpp"
#include "mesh/control/email_sign_in_client.hpp"
#include "mesh/control/sign_in_client.hpp"

namespace quorvel::mesh {

namespace sign_in_status {
struct Idle {
  bool operator==(const Idle&) const = default;
};
// An address to open and a code to enter there (empty on the browser road).
struct Link {
  std::string url;
  std::string code;
  bool operator==(const Link&) const = default;
};
}  // namespace sign_in_status
using SignInPane = std::variant<sign_in_status::Idle, sign_in_status::Link, email_status::CodeEntry,
                                 email_status::Failed>;

// What the program gives its sign-in tasks.
struct SignInContext {
  Clock* clock = &real_clock();
  // Writes the pane's status (under the program's lock) and asks the window
  // for a repaint.
  std::function<void(SignInPane)> show;
  // Builds (or rebuilds) the program's endpoint.
  std::function<Task<Result<std::shared_ptr<p2p::Endpoint>>>()> start_endpoint;
  // The fleet connection: takes the final outcome of a road.
  std::function<Task<void>(std::shared_ptr<p2p::Endpoint>, proto::JoinTicket, SignInResult<Joined>)> finish;
  OpenPage open_page;
  proto::DeviceInfo info;
};

Task<void> sign_in_client(SignInContext context, proto::JoinTicket ticket);
// Builds the endpoint and asks for the code; the endpoint stays with the
// program for email_code_finish.
Task<void> email_code_start(SignInContext context, proto::JoinTicket ticket, std::string email);
Task<void> email_code_finish(SignInContext context, std::shared_ptr<p2p::Endpoint> endpoint, proto::JoinTicket ticket,
                             std::string code, std::string email);

}  // namespace quorvel::mesh
