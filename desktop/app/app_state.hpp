#pragma once
// The state every page and dialog shares: the run time, this frame's copy of
// the network link, the person's settings, the machines, the toasts and the
// queue of app events that pages append to and the shell carries out.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/agent/here.hpp"
#include "desktop/fleet/link_state.hpp"
#include "desktop/state/page.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/ui/palette.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::desktop {

inline constexpr int error_toast_secs = 9;
inline constexpr int success_toast_secs = 4;
inline constexpr std::size_t toasts_kept = 4;

struct Toast {
  std::string text;
  Rgba colour;
  std::chrono::steady_clock::time_point expires;
};

// Where this program is, for the autostart entry.
struct LaunchInfo {
  std::filesystem::path program;
  std::optional<std::filesystem::path> state_dir;  // --state-dir made absolute
};

struct SettingsRecord {
  std::filesystem::path state_dir;
  std::optional<LaunchInfo> launch;
  Prefs prefs;
  bool autostart = false;
  // A tray icon is there to come back from (set every frame).
  bool tray_present = false;
};

namespace app_event {
struct OpenPage {
  Page page;
};
struct OpenNetworkTab {
  NetworkTab tab;
};
struct OpenTerminal {
  std::string name;
  proto::EndpointId machine{};
  std::optional<std::string> text;
};
struct OpenScreen {
  std::string name;
  proto::EndpointId machine{};
};
struct OpenFiles {
  std::string name;
  proto::EndpointId machine{};
};
struct NewPort {
  proto::EndpointId machine{};
};
struct ActivityAt {
  std::string machine;
};
struct ActivityBy {
  std::string person;
};
struct JoinWithTicket {
  std::string ticket;
};
struct SignInWithEmail {
  std::string address;
};
struct LinkText {
  std::string text;
};
struct StartOver {};
struct AddThisComputer {};
struct CloseRecoveryCode {};
struct LeftNetwork {};
struct Quit {};
}  // namespace app_event
using AppEvent =
    std::variant<app_event::OpenPage, app_event::OpenNetworkTab, app_event::OpenTerminal, app_event::OpenScreen,
                 app_event::OpenFiles, app_event::NewPort, app_event::ActivityAt, app_event::ActivityBy,
                 app_event::JoinWithTicket, app_event::SignInWithEmail, app_event::LinkText, app_event::StartOver,
                 app_event::AddThisComputer, app_event::CloseRecoveryCode, app_event::LeftNetwork, app_event::Quit>;

struct AppState {
  AppState(boost::asio::any_io_executor executor, SettingsRecord settings, proto::DeviceInfo info)
      : executor(std::move(executor)), settings(std::move(settings)), local_agent(std::move(info)) {}

  boost::asio::any_io_executor executor;
  LinkSnapshot link;
  std::shared_ptr<p2p::Endpoint> endpoint;
  SettingsRecord settings;
  // The network's machines: its devices that are machines with an endpoint.
  std::vector<proto::Device> machines;
  std::vector<Toast> toasts;
  std::vector<AppEvent> events;
  LocalAgentCache local_agent;

  bool is_admin() const { return link.is_admin(); }
};

// Drops a toast of the same text, adds this one and keeps the 4 newest.
void toast(AppState& state, std::string text, Rgba colour, int seconds);
inline void error_toast(AppState& state, std::string text) {
  toast(state, std::move(text), colour::error, error_toast_secs);
}
inline void success_toast(AppState& state, std::string text) {
  toast(state, std::move(text), colour::success, success_toast_secs);
}

}  // namespace quorvel::desktop
