#pragma once
// The desktop changes the device daemon of its own computer (the local
// agent) only through `quorveld`'s command line, one subcommand at a time,
// under the person's own account (never with --system for a change).
//
//   change                 commands, in order                   on failure
//   TurnOn with a ticket   join -  (ticket on standard input)   "This computer could not join the network: ..."
//                          then as TurnOn without one
//   TurnOn                 service status; service install      "This computer is not in a network yet. ..."
//                                                               "The service could not be started: ..."
//   TurnOff                service uninstall                    its reason
//   OfferSubnet            subnet offer <subnet>                its reason
//   WithdrawSubnet         subnet withdraw <subnet>             its reason
//   SetExit                exit offer | exit withdraw           its reason
//
// A ticket never goes on a command line, which other users of the computer
// can read: `join -` takes it from standard input.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view no_local_data_text = "no local data directory on this platform";
inline constexpr std::string_view could_not_join_text = "This computer could not join the network";
inline constexpr std::string_view needs_ticket_text =
    "This computer is not in a network yet. It needs a machine ticket.";
inline constexpr std::string_view service_not_started_text = "The service could not be started";
inline constexpr std::string_view quorveld_missing_text = "quorveld is missing";
inline constexpr std::string_view bad_change_word_text =
    "expected on, off, exit-offer, exit-withdraw, or a network to offer or withdraw";

namespace agent_change {
struct TurnOn {
  std::optional<std::string> ticket;
};
struct TurnOff {};
struct OfferSubnet {
  proto::Subnet subnet;
};
struct WithdrawSubnet {
  proto::Subnet subnet;
};
struct SetExit {
  bool offer = false;
};
}  // namespace agent_change
using AgentChange = std::variant<agent_change::TurnOn, agent_change::TurnOff, agent_change::OfferSubnet,
                                 agent_change::WithdrawSubnet, agent_change::SetExit>;

// The running program's own file with its last part replaced by `name`,
// when that is a regular file; PATH is never searched.
std::optional<std::filesystem::path> find_sibling_program(std::string_view name);
// The program file of this process, symbolic links resolved.
std::optional<std::filesystem::path> own_program();

// QUORVEL_AGENT_DIR when set, else the per-user folder "agent" (local_state_dir).
Result<std::filesystem::path> agent_state_dir();

struct AgentOutput {
  int status = 0;
  bool signalled = false;
  std::string out;
  std::string err;
};

// Runs one command to its end, `input` on its standard input.
Task<Result<AgentOutput>> collect_agent_output(std::filesystem::path program, std::vector<std::string> args,
                                               std::string input = {});
// The answer of one command: its standard output, or its reason.
Task<Result<std::string>> run_agent_command(std::filesystem::path program, std::vector<std::string> prefix,
                                            std::vector<std::string> words, std::string input = {});

// The reason of a failed `quorveld` command in one line: the message of its
// "Error:" line with its causes behind it, else its last line, else "no
// reason given".
std::string read_agent_error(std::string_view error_output);

Task<Result<void>> apply_agent_change(std::filesystem::path program, AgentChange change);

// The machine ticket ("qvj...") inside a pasted text.
std::optional<std::string> find_machine_ticket(std::string_view text);

// The hidden --agent-change run: applies one change and prints
// "<reply>: ok" or "<reply>: <error>" on standard output. Only a bad change
// word (or a run time that cannot be built) is its own failure. A ticket of
// "-" is read from standard input.
Result<void> run_agent_change(std::string_view change, std::optional<std::string> ticket,
                              std::optional<proto::Subnet> subnet, std::string_view reply);

}  // namespace quorvel::desktop
