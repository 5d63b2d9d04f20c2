#pragma once
// Port forwards from this computer, as the window keeps them: every saved
// forward of ports.toml with its running state. Once per frame the keeper
// opens each forward that is on and closed (a page job that listens on
// 127.0.0.1 and carries every connection to the machine), takes the jobs'
// outcomes, remembers the local port each forward got, and closes them all
// while the link is still joining.
//
//   Off      on is false                  the switch: Waiting
//   Waiting  on, no handle, job or error  the keeper starts the job
//   Opening  a job runs                   a handle: Open; an error: Failed
//   Open     a handle is kept             the switch or removal closes it
//   Failed   an error is kept             the switch clears it: Waiting

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/fleet/link_state.hpp"
#include "desktop/state/page_jobs.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/ui/palette.hpp"
#include "mesh/port_forward.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

struct AppState;

struct PortEntry {
  Saved saved;
  std::optional<std::string> error;
  std::optional<mesh::ForwardHandle> handle;
  std::optional<UiJob<mesh::ForwardHandle>> job;
  // Asks for a frame whenever the open forward's status moves.
  TaskHandle repaint;
};

// The "Open a port" dialog's texts.
struct OpenPortForm {
  std::string machine;  // the endpoint id as text
  std::string host, port, local;
};

using AllowedPorts = std::map<proto::EndpointId, std::vector<proto::PortRange>>;

struct PortsState {
  std::vector<PortEntry> forwards;
  std::optional<OpenPortForm> form;
  // This device's port rules as the keeper saw them last, to notice a change.
  std::optional<AllowedPorts> allowed;
  std::optional<std::string> load_error;
};

PortsState load_ports(const std::filesystem::path& state_dir);

// Writes every forward's record, in page order; a failure is a red toast
// "Could not save the open ports: ...".
void save_ports_file(const PortsState& ports, AppState& state);

// The job of one forward: parses the endpoint text and listens through
// listen_local_port on the chosen port, else on the last one (then on any),
// else on the machine's port number when free (then on any).
Task<Result<mesh::ForwardHandle>> open_saved_forward(std::shared_ptr<p2p::Endpoint> endpoint, std::string endpoint_text,
                                                     std::optional<std::string> host,
                                                     std::optional<std::uint16_t> local,
                                                     std::optional<std::uint16_t> last, std::uint16_t port);

// Aborts the job, closes the listener, clears the error.
void stop_port_forward(PortEntry& entry);

// The page's switch: on when it was off, off when it was on without an
// error, and still on (tried again) when it had one.
void flip_port_forward(PortEntry& entry);

// This computer left the network or was removed from it: the forwards to
// the network's machines stop and leave ports.toml; those to machines saved
// by their ID (`hosts`, endpoint ids as text) stay. Whether any went.
bool drop_network_forwards(PortsState& ports, AppState& state, const std::vector<Host>& hosts);

// Once per frame, whatever page is shown. A change of this device's port
// rules wakes every open forward, which asks the machine again at once.
void keep_port_forwards(PortsState& ports, AppState& state, const std::shared_ptr<Repainter>& repaint);

struct RowStatus {
  std::string text;
  Rgba colour;
};
// The row's status; the entry's machine name first follows the network's
// name for its endpoint.
RowStatus forward_row_status(PortEntry& entry, const AppState& state);

// The ports this device may use on a machine, disjoint and ascending; empty
// when none is allowed or the network has not said yet.
std::vector<proto::PortRange> allowed_ports_on(const LinkSnapshot& link, const proto::EndpointId& machine);

// The service usually behind a port ("SSH", "Web", "PostgreSQL", ...), or none.
std::optional<std::string_view> service_name(std::uint16_t port);
// The quick choices under the dialog's port field: the single ports the
// machine allows, in range order, then those of 80, 443, 3389, 5432, 3306
// and 8080 that its ranges hold, at most 6.
std::vector<std::uint16_t> port_quick_choices(const std::vector<proto::PortRange>& allowed);
// "5432 PostgreSQL", or the port alone.
std::string quick_choice_label(std::uint16_t port);

// A machine the dialog offers, with the ports this device may use there (a
// machine saved by its ID alone: every port).
struct PortMachine {
  std::string name;
  proto::EndpointId id{};
  std::vector<proto::PortRange> allowed;
};
// The form checked: the forward it describes, or what is missing. Without a
// host the port must be one the machine allows ("No rule lets you use port
// {} of {}"); a host behind it is the machine's to check.
Result<Saved> check_open_port_form(const OpenPortForm& form, const std::vector<PortMachine>& machines);

// How many forwards are open (listening, and the machine's side not failed),
// or nothing when none is.
std::optional<std::string> count_open_forwards(PortsState& ports);

}  // namespace quorvel::desktop
