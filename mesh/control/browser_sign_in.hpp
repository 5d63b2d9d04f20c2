#pragma once
// Signing a person in through the browser: the control server answers
// LoginBrowser with the provider's page (LoginOpen); the device listens on
// 127.0.0.1 for the browser's return to "/quorvel", sends what came back
// (BrowserReply) on the same stream and reads the result. A control server
// that cannot sign people in this way ends the stream without an answer; the
// road then fails with no_browser set, and sign_in_with_ticket takes the
// code road instead.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/control/sign_in_client.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view callback_path = "/quorvel";
inline constexpr auto callback_connection_limit = std::chrono::seconds(10);
inline constexpr std::size_t max_callback_request_bytes = 16384;
inline constexpr std::size_t callback_read_bytes = 2048;

// The value of the first query parameter "state" of a web address.
std::optional<std::string> sign_in_page_state(std::string_view url);
// application/x-www-form-urlencoded: letters, digits, "*-._" kept, space as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);
std::string add_redirect_uri(std::string_view url, std::string_view redirect);

// What one request head to the listener gets: the return it carries (none
// for a request that is no sign-in return) and the HTTP response to write
// (none for a request that is no GET: it gets no answer at all). Of the
// `state` field given twice the first value counts (sign_in_state_param), of
// any other field the last.
struct CallbackAnswer {
  std::optional<proto::BrowserReply> reply;
  std::optional<std::string> response;
};
CallbackAnswer answer_sign_in_callback(std::string_view request, std::string_view expected_state,
                                       std::string_view redirect);

// Opens the page in the browser; a failure is logged and the road goes on.
using OpenPage = std::function<Result<void>(const std::string& url)>;
// Shows the address to open (the person may open it by hand).
using ShowLink = std::function<void(const std::string& url)>;

Task<SignInResult<Joined>> browser_sign_in(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                               proto::DeviceInfo info, OpenPage open, ShowLink show,
                                               Duration limit = control_answer_wait);

// The road a ticket takes: a join key joins; a sign-in key signs in in the
// browser, or with a code when the server cannot do the browser.
Task<SignInResult<Joined>> sign_in_with_ticket(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                                   proto::DeviceInfo info, OpenPage open, ShowLink show_link,
                                                   ShowPrompt show_prompt, Duration limit = control_answer_wait);

}  // namespace quorvel::mesh
