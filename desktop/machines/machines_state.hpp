#pragma once
// The Machines page's own state, kept for the whole run: the saved hosts,
// the filter, the marked machine, the dialogs that the page and its list
// open (adding a machine, a machine's details, a machine's logs) and the
// jobs whose outcomes the page turns into toasts.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/machines/network_offer.hpp"
#include "desktop/people/access_state.hpp"
#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/control/service_pipe.hpp"
#include "mesh/names/subnets.hpp"
#include "mesh/rules/document.hpp"
#include "mesh/trust/connection_ways.hpp"
#include "proto/agent.hpp"
#include "proto/subnet_msg.hpp"
#include "proto/toml_records.hpp"

namespace quorvel::desktop {

// The logs of Quorvel's programs on one machine, or of this app.
struct LogViewer {
  std::string title;
  // None: this app's own logs on this computer.
  std::optional<proto::EndpointId> machine;
  bool may_clear = false;
  std::vector<proto::LogFile> files;
  std::optional<std::string> chosen;
  std::optional<std::string> error;
  std::optional<UiJob<std::vector<proto::LogFile>>> read_job;
  std::optional<UiJob<proto::agent_answer::LogsCleared>> clear_job;
  bool clear_armed = false;
};

struct MachinesPage {
  std::vector<Host> hosts;
  // The networks behind machines, offered and approved; for admins only,
  // loaded by the page as it draws.
  PageData<mesh::names::SubnetView> offers;
  // Approving or refusing one offer; its outcome is a toast.
  std::optional<UiJob<std::string>> offer_job;
  // The dialog that adds a network behind a machine: the machine offers
  // it, and it is approved at once.
  struct AddNetwork {
    proto::EndpointId machine{};
    std::string address;
    std::optional<std::string> error;
    // A rule lets the admins use all of it.
    bool admins = false;
    // This dialog's job while it runs.
    std::optional<UiJob<NetworkAdded>> job;
  };
  std::optional<AddNetwork> add_network;
  // The jobs of dialogs that closed while they ran, kept so that closing
  // does not cancel one half-way, between the machine's offer and its
  // approval; each end is still told in a toast.
  std::vector<UiJob<NetworkAdded>> add_network_jobs;
  // Approving or refusing a waiting device, saving tags, removing a
  // machine: one at a time, the outcome a toast.
  std::optional<UiJob<std::string>> action_job;
  std::string filter;
  // Which machines the filter found, and for which text, network data,
  // machines and network service status (its range moves the addresses).
  struct SearchHits {
    std::string query;
    std::uint64_t changes = 0;
    std::vector<proto::EndpointId> machines;
    std::optional<mesh::ServiceStatus> service;
    std::vector<bool> hits;
  };
  SearchHits search;
  // The machine a later start or the tray asked for: shown and marked.
  std::optional<proto::EndpointId> focus;
  bool scroll_to_focus = false;
  struct AddById {
    std::string name;
    std::string id;
  };
  std::optional<AddById> add_by_id;
  // The admins' dialog that makes a ticket for new machines.
  struct AddMachine {
    bool several = false;
    std::optional<std::string> ticket;
    std::optional<std::string> error;
    std::optional<UiJob<std::string>> job;
  };
  std::optional<AddMachine> add_machine;
  // One machine's details: the check of the ways to it, whether it stays
  // awake, the tags being edited, the removal being confirmed.
  struct Details {
    proto::EndpointId id;
    std::optional<UiJob<mesh::trust::ConnectionCheck>> check;
    std::optional<JobOutcome<mesh::trust::ConnectionCheck>> checked;
    // None: not known yet.
    std::optional<JobOutcome<proto::AwakeState>> awake;
    bool awake_wanted = false;
    std::optional<UiJob<proto::AwakeState>> awake_job;
    std::string tags;
    // Why the tags as typed were not saved; the dialog stays open with them.
    std::optional<std::string> tags_refused;
    bool remove_armed = false;
  };
  std::optional<Details> details;
  std::optional<LogViewer> logs;
  // "Not now" on the card that offers to add this computer.
  bool this_computer_dismissed = false;
  // Who can do what: the rules it is worked out from and the section's view.
  PageData<AccessRules> access_rules;
  PageData<std::vector<proto::PortRule>> port_rules;
  AccessGridView effective;
  std::uint64_t rules_changes = 0;
};

}  // namespace quorvel::desktop
