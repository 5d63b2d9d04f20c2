#pragma once
// The state of the This computer tab's Remote access card: how this
// computer's own agent (quorveld beside the app) stands, and the changes the
// person starts on it. The application keeps one for its whole run; jobs
// hand their outcome back through their slots.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/agent/agent.hpp"
#include "desktop/agent/here.hpp"
#include "desktop/agent/ssh_access.hpp"
#include "desktop/state/page_jobs.hpp"

namespace quorvel::desktop {

struct AppState;

enum class AgentState : std::uint8_t { off = 0, installed = 1, running = 2 };

// The ways in of the turn-on dialog.
enum class JoinChoice : std::uint8_t { stay = 0, join_mine = 1, ticket = 2 };

struct AgentStatus {
  // (network, machine name) of the agent's membership.
  std::optional<std::pair<std::string, std::string>> membership;
  std::optional<std::vector<OfferedSubnet>> offered;
  std::optional<std::string> exit_status;
  bool system_wide = false;
  // It joined a network before and keeps its place there.
  bool has_place = false;
  AgentState state = AgentState::off;
};

AgentStatus agent_status_of(const LocalAgentState& local);

namespace confirm {
struct TurnOff {};
struct TurnOn {
  std::vector<JoinChoice> choices;
  JoinChoice chosen = JoinChoice::stay;
  std::string ticket;
};
}  // namespace confirm
using AgentConfirmation = std::variant<std::monostate, confirm::TurnOff, confirm::TurnOn>;

// What the status slot holds: not asked yet, the last question's error, or
// the answer.
using AgentStatusSlot = std::variant<std::monostate, std::string, AgentStatus>;

inline constexpr auto agent_poll_interval = std::chrono::seconds(10);

struct ThisComputerPage {
  std::optional<std::uint64_t> last_frame;
  std::optional<std::filesystem::path> agent;
  // The error of the last change of the agent, until the next one.
  std::optional<std::string> error;
  // The "Offer a network" dialog is open while set, with what is typed.
  std::optional<std::string> offer;
  std::optional<std::string> offer_error;
  std::optional<UiJob<NoValue>> offer_job;
  AgentConfirmation confirmation;
  AgentStatusSlot status;
  std::optional<std::chrono::steady_clock::time_point> last_poll;
  std::optional<UiJob<NoValue>> change;
  bool change_turns_on = false;
  std::optional<UiJob<AgentStatus>> status_job;
  // An exit offer or a withdrawn network started from the card.
  std::optional<UiJob<NoValue>> section_job;
  // "Add this computer" of the Machines page asks for the turn-on dialog.
  bool open_request = false;
  // The SSH card.
  SshState ssh;
  // "Leave network" of the Membership card asks "Leave" or "Stay".
  bool leaving = false;
  // Where quorveld is looked for when the tab is entered.
  std::function<std::optional<std::filesystem::path>()> find_agent = [] { return find_sibling_program("quorveld"); };

  const AgentStatus* known() const { return std::get_if<AgentStatus>(&status); }
};

// The ways in that the turn-on dialog offers for this agent and app.
std::vector<JoinChoice> join_choices(const AgentStatus& status, const AppState& state);

}  // namespace quorvel::desktop
