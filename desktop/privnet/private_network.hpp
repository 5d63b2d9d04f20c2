#pragma once
// The private-network switch of this computer and its upkeep: whether
// programs here can use the person's network through the network service
// quorvel-network. The record below is the application's; the This computer
// page and the tray read it and start changes, and the per-frame upkeep
// collects the jobs' results, asks the service for its state (every second
// for ten seconds after a change, else every ten; meanwhile each refresh
// asks again every half second and ends early with a change), remembers the
// person's decision per network and turns the network on by itself once for
// a network on which nothing was decided yet.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "desktop/privnet/service_setup.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/control/local_service.hpp"

namespace quorvel::desktop {

struct AppState;
class UiContext;

namespace set_up_hint {
// The service answers: no set-up check.
struct ServiceRuns {};
// Find out whether the service is set up; set it up through the helper only.
struct CheckSetUp {};
// As CheckSetUp, else with the administrator's password for this quorvel-net.
struct Program {
  std::filesystem::path path;
};
}  // namespace set_up_hint
using SetUpHint = std::variant<set_up_hint::ServiceRuns, set_up_hint::CheckSetUp, set_up_hint::Program>;

// The network service as the last refresh found it.
namespace service_seen {
// Nothing answers on its pipe: not set up here, or not running.
struct NotSetUp {};
struct CannotAsk {
  std::string error;
};
}  // namespace service_seen
using ServiceSeen = std::variant<service_seen::NotSetUp, service_seen::CannotAsk, mesh::ServiceStatus>;

enum class Switching : std::uint8_t { idle = 0, on = 1, off = 2 };

inline constexpr std::string_view not_connected_text =
    "Quorvel is not connected to your network right now. Try again in a moment.";
inline constexpr std::string_view turned_on_text = "Programs on this computer can use your network";
inline constexpr std::string_view turned_off_text = "Programs on this computer no longer use your network";
inline constexpr auto refresh_again_after = std::chrono::milliseconds(500);

struct PrivateNetworkState {
  ServicePlaces places;
  std::optional<ip::service_answer::NamesState> names;
  std::optional<ip::service_answer::SubnetsState> subnets;
  // Under the switch: a failed change the person started, or "not connected".
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> last_refresh, last_change;
  Switching switching = Switching::idle;
  std::optional<UiJob<mesh::ServiceStatus>> switch_job;
  std::optional<UiJob<mesh::PrivateNetworkView>> refresh_job;
  std::optional<UiJob<ip::service_answer::NamesState>> names_job;
  std::optional<UiJob<ip::service_answer::SubnetsState>> subnets_job;
  std::optional<UiJob<ip::service_answer::ExitState>> exits_job;
  bool auto_tried = false;
  bool auto_started = false;
  // None until the first refresh came back.
  std::optional<ServiceSeen> service;
  std::optional<ip::service_answer::ExitState> exit;
  // "off", "any" or a machine's name, left by the tray for the upkeep.
  std::optional<std::string> pending_exit;
  // When the running switch job started, for the page's timing figure.
  std::optional<std::chrono::steady_clock::time_point> switch_started;

  // The service's status when it runs.
  const mesh::ServiceStatus* status() const {
    return service ? std::get_if<mesh::ServiceStatus>(&*service) : nullptr;
  }
};

// Starts turning the private network on or off; a running switch is
// replaced. Turning on without a network or this device's record only
// sets the "not connected" text.
void start_private_network_change(PrivateNetworkState& net, AppState& state, UiContext& ui, bool on, SetUpHint hint);
// Once per frame, whatever page is shown.
void update_private_network(PrivateNetworkState& net, AppState& state, UiContext& ui);

// The page's changes of the service's settings; each result comes through
// the upkeep. A job of the same kind that runs is replaced.
void start_exit_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, std::string choice);
void start_local_network_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, bool direct);
void start_names_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, bool all);
void start_subnets_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, bool use);

// The service runs and belongs to the network of `network_id` (hex text).
bool service_in_network(const PrivateNetworkState& net, const std::optional<std::string>& network_id);

}  // namespace quorvel::desktop
