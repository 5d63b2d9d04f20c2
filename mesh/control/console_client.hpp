#pragma once
// The admin app's side of the website console (quorvel/console/1): asking
// the console state, opening the console on the website with a one-time
// link, ending it, fetching the next wish that waits for this device and
// answering it.
//
//   app -> control   0 Status                   <- State { site?, open? }
//   app -> control   1 Open { hash of the link }  <- Done
//   app -> control   2 Close                    <- Done
//   app -> control   8 Waiting                  <- Waits { wish? }
//   app -> control   9 Answer { wish, outcome }  <- Done
//   any              Refused(error)             an error with the refusal's text
//
// Each question has a connection of its own, closed with 0 "done" whatever
// came; a console session that keeps its connection asks with
// ask_open_console. The link secret itself goes only into the address the
// app opens ("{website}/#{64 hex digits}"); the control server keeps its hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "p2p/endpoint.hpp"
#include "proto/console.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view console_protocol_name = "quorvel/console/1";
inline constexpr std::string_view console_locked_text = "the console is locked";
inline constexpr std::string_view no_console_protocol_text =
    "the control plane does not answer questions about a console on a website; it may need an update";

// The console is locked (the answer Closed to a console session): callers
// tell it by this detail, not by its text.
struct ConsoleLocked final : ErrorDetail {
  std::string debug() const override { return "ConsoleLocked"; }
};
Error console_locked();
bool is_console_locked(const Error& error);

// One question on a connection of its own under the client's limit, closed
// with 0 "done" whatever came. A Refused answer fails with its message; no
// answer in time with "the control plane does not answer"; a server without
// the protocol with no_console_protocol_text; other connection failures are
// passed on as they are.
Task<Result<proto::ConsoleAnswer>> ask_console(const RulesClient& client, proto::ConsoleRequest request);

// One question on a connection that is already open on quorvel/console/1
// (the stream's texts: "opening stream", "reading the control plane's
// answer"). When `limit` passes first the error has the kind timed_out;
// the caller says "the control plane does not answer". The connection is
// left open.
Task<Result<proto::ConsoleAnswer>> ask_open_console(p2p::Connection& connection, proto::ConsoleRequest request,
                                                    Duration limit, Clock& clock = real_clock());

// The website's address in normal form (absent when the control plane keeps
// none) and the open console. A site that is not a website's address fails
// with the site in double quotes, " is not the address of a website: " and
// the reason.
Task<Result<proto::console_answer::State>> console_state(const RulesClient& client);

// Ends the open console.
Task<Result<void>> close_console(const RulesClient& client);

// The admin's answer to a wish: Yes as soon as the admin says yes, then Done
// or Failed with what was done; or No.
Task<Result<void>> answer_console_wish(const RulesClient& client, std::uint64_t wish, proto::WishOutcome outcome);

struct OpenedConsole {
  proto::console_answer::State state;
  std::string address;  // to open in the browser; holds the link secret
};
Task<Result<OpenedConsole>> open_website_console(const RulesClient& client, std::string website);

// The wish waiting for this device, or none.
Task<Result<std::optional<proto::AskedWish>>> next_console_wish(const RulesClient& client);

// The website's address in normal form: trimmed, lower case, no final "/",
// "https://" (or "http://127.0.0.1") and a name with an optional port and
// nothing after it. A failure reads "{typed text, quoted} is not the address
// of a website: {why}". Used by the console client and by `console set`.
Result<std::string> parse_website_address(std::string_view text);

}  // namespace quorvel::mesh
