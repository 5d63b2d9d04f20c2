#pragma once
// The exits of the network, for its admins: the machines that offer to be
// an exit, the exits that the signed rules approve and the rules that say
// who may leave through them. The app keeps one copy for the Machines
// page, whose cards answer the offers that wait, and for the Access page,
// whose exits section adds and removes the rules; whichever of them is
// drawn keeps the copy fresh. Beside it lives the one change of the exits
// that may run at a time, and the form of a new exit rule.

#include <optional>
#include <string>

#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/names/exits.hpp"

namespace quorvel::desktop {

// A new exit rule being written: who may leave, and through which exit
// (empty: any exit).
struct ExitRuleForm {
  std::string who;
  std::string via;
  std::optional<std::string> error;
};

struct ExitOffersView {
  PageData<mesh::names::ExitView> view;
  std::optional<ExitRuleForm> form;
  // Approving or refusing an offer, adding or removing a rule: its text
  // is the toast of a success.
  std::optional<UiJob<std::string>> change;
};

}  // namespace quorvel::desktop
