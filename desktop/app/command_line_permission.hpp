#pragma once
// The command-line tool `qv` on this computer may borrow the app's network:
// it sends "command-line" over the app link again and again until it gets a
// final answer; the app asks the person, makes a single-use ticket when they
// allow it and hands it over on the tool's next request.
//
//   state       on "command-line"                          answer
//   Idle        -> Asking (the window is woken)            "wait"
//   Asking      stays                                      "wait"
//   Granted     -> Idle                                    "ticket {text}"
//   Refused     stays for 60 s, then as Idle               "no {reason}"
//
// A question lapses when no line came for more than 6 seconds. The state is
// written by the app link's tasks and by the window's thread, behind one lock
// held only for each short step.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/fleet/link_state.hpp"

namespace quorvel::desktop {

inline constexpr auto command_line_question_lapse = std::chrono::seconds(6);
inline constexpr auto command_line_refusal_kept = std::chrono::seconds(60);

inline constexpr std::string_view not_connected_reason =
    "the Quorvel app is not connected to your network right now; try again in a moment";
inline constexpr std::string_view belongs_to_nobody_reason =
    "the app\u2019s device belongs to nobody, so ask an admin for a ticket and paste it into the app\u2019s sign-in "
    "pane";
inline constexpr std::string_view not_allowed_reason = "it was not allowed in the Quorvel app";
inline constexpr std::string_view no_ticket_reason = "the Quorvel app got no ticket: ";

// Why the command line cannot have the app's network now, or nothing: the
// app must know its own device record and the network's key; a link that
// reconnects still has both. A device that belongs to nobody and is no
// admin cannot hand on a person's rights.
std::optional<std::string_view> command_line_refusal(const LinkSnapshot& link);

class CommandLinePermission {
 public:
  using Clock = std::chrono::steady_clock;

  struct Answer {
    std::string text;
    bool wake = false;
  };

  // One "command-line" line of the app link.
  Answer note_request(Clock::time_point now = Clock::now());
  // A fresh question waits for the person; a lapsed one is reset (an
  // unclaimed ticket dropped).
  bool is_asking(Clock::time_point now = Clock::now());
  void refuse(std::string reason, Clock::time_point now = Clock::now());
  // The person allowed it and the ticket exists: Granted, while the
  // question is still fresh (else the ticket is dropped). Whether it took.
  bool grant(std::string ticket, Clock::time_point now = Clock::now());

 private:
  struct Idle {};
  struct Asking {};
  struct Granted {
    std::string ticket;
  };
  struct Refused {
    std::string reason;
    Clock::time_point at;
  };
  bool fresh_locked(Clock::time_point now) const;

  std::mutex mutex_;
  std::variant<Idle, Asking, Granted, Refused> state_;
  std::optional<Clock::time_point> last_asked_;
};

}  // namespace quorvel::desktop
