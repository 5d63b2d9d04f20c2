#pragma once
// The accounts for commands on the network's Windows machines as this app
// shows and edits them: the policy (from the signed rules, or from the
// control plane for a network without them) with the machines' reports, the
// forms of the editor under the Machines list, and the one edit job that
// carries a click out.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/rules/run_as.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// What the app knows of the network's accounts for commands.
struct RunAsData {
  mesh::rules::RunAsPolicy policy;
  // Each machine's latest report on its accounts.
  std::vector<std::pair<proto::EndpointId, proto::Report>> reports;
  // The policy comes from the signed rules.
  bool signed_rules = false;
};

// A password that the edit job seals on this computer to the machines that
// use the account and lack its current version.
struct PasswordToSeal {
  std::string account;
  std::string password;
};

// The editor's forms and jobs, one for the whole run; nothing of it is saved.
struct RunAsPageState {
  std::string new_account_name;
  std::string new_account_account;
  // Shared by the add-account form and the inline password form.
  std::string password;
  // "own" or an account's name; empty while nothing is chosen.
  std::string new_use_account;
  std::string new_use_scope;
  std::string new_use_programs;
  // The account whose inline password form is open.
  std::optional<std::string> password_account;
  // The inline form gives the current password again (true) or sets a new one.
  bool give = false;
  std::optional<std::string> error;
  bool new_account_with_password = false;
  // While it is there, every button that would start an edit is disabled.
  std::optional<UiJob<std::string>> edit_job;
  // Loaded and kept fresh by the Machines page.
  PageData<RunAsData> data;
};

}  // namespace quorvel::desktop
