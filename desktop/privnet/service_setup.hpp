#pragma once
// The work behind the private-network switch: make sure this computer's
// network service is installed and answers (through the privileged helper,
// else by `quorvel-net install`, run as it is where this app runs as the
// administrator and with the administrator's password through pkexec
// elsewhere; without systemd it says what to start instead), get it a join
// ticket when it does not belong to this network yet, and turn it on or off.
// One background job per press; it keeps nothing.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/stream.hpp"
#include "base/error.hpp"
#include "mesh/control/service_pipe.hpp"
#include "p2p/endpoint.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// Where the set-up looks: the system's places, or a test's.
struct ServicePlaces {
  mesh::ServicePipe service;
  std::string helper_pipe = ip::helper_pipe_path();
  // The service counts as installed when one of these is a regular file.
  std::vector<std::filesystem::path> unit_files = {"/etc/systemd/system/quorvel-network.service",
                                                   "/Library/LaunchDaemons/com.quorvel.network.plist"};
  std::string pkexec = "pkexec";
  // Present where systemd runs the computer's services.
  std::filesystem::path systemd_marker = "/run/systemd/system";
  // This app runs as the administrator: it sets the service up itself,
  // without asking for a password.
  bool as_administrator = ::geteuid() == 0;
};

namespace service_setup {
// Go straight to the network service.
struct Skip {};
// Install through the helper only, never ask for a password.
struct HelperOnly {};
// Install through the helper, else with pkexec running this quorvel-net.
struct Install {
  std::filesystem::path program;
};
}  // namespace service_setup
using ServiceSetup = std::variant<service_setup::Skip, service_setup::HelperOnly, service_setup::Install>;

// What turning on needs: the link to the control plane, the network, and
// this device as the control plane last sent it.
struct TurnOnWith {
  std::shared_ptr<p2p::Endpoint> endpoint;
  proto::EndpointId control{};
  std::array<std::uint8_t, 32> network{};
  proto::Device device;
};

inline constexpr std::string_view helper_only_text = "Turn it on here to set it up.";
inline constexpr std::string_view question_closed_text = "Nothing changed, because the question was closed.";
inline constexpr std::string_view no_systemd_text =
    "This computer does not run systemd, so the network service cannot be set up for you: start `quorvel-net run` "
    "and `quorvel-network` as the administrator (see the README)";

// `with` is given exactly when turning on. The service's state after the
// last request, or the one text the page shows.
Task<Result<mesh::ServiceStatus>> set_up_network_service(ServicePlaces places, bool on,
                                                         std::optional<TurnOnWith> with, ServiceSetup setup);

}  // namespace quorvel::desktop
