#pragma once
// The admin app's side of the website console (quorvel/console/1): asking
// the console state, opening the console on the website with a one-time
// link, and fetching the next wish that waits for this device.
//
//   app -> control   Status                     <- State { site?, open? }
//   app -> control   Open { hash of the link }  <- Done
//   app -> control   Waiting                    <- Waits { wish? }
//
// The link secret itself goes only into the address the app opens
// ("{website}/#{64 hex digits}"); the control server keeps its hash.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/console.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view console_protocol_name = "quorvel/console/1";

// One question on a connection of its own, closed with 0 "done". A Refused
// answer fails with its message; a time-out with "the control plane does
// not answer"; a server without the protocol with "the control plane does
// not answer questions about a console on a website".
Task<Result<proto::ConsoleAnswer>> ask_console(const RulesClient& client, proto::ConsoleRequest request);

Task<Result<proto::console_answer::State>> console_state(const RulesClient& client);

struct OpenedConsole {
  proto::console_answer::State state;
  std::string address;  // to open in the browser; holds the link secret
};
Task<Result<OpenedConsole>> open_website_console(const RulesClient& client, std::string website);

// The wish waiting for this device, or none.
Task<Result<std::optional<proto::AskedWish>>> next_console_wish(const RulesClient& client);

// The website's address in normal form: trimmed, lower case, no final "/",
// "https://" (or "http://127.0.0.1") and a name with an optional port and
// nothing after it. Used by the console client and by `console set`.
Result<std::string> parse_website_address(std::string_view text);

}  // namespace quorvel::mesh
