#pragma once
// What the Access page keeps between frames: the loaded access rules with
// the people they name, the loaded rules for ports, the add form, the view
// of the effective-access grid and a pending removal with its job.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/names_jobs.hpp"
#include "desktop/people/rows_in_view.hpp"
#include "desktop/people/rule_form.hpp"
#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

struct AccessRules {
  std::vector<proto::Rule> rules;
  std::vector<proto::User> people;
};

struct AccessRuleRemoval {
  proto::Rule rule;
  std::optional<std::string> error;
  std::optional<UiJob<proto::Rule>> job;
};

struct PortRuleRemoval {
  proto::PortRule rule;
  std::optional<std::string> error;
  std::optional<UiJob<RemovedRule>> job;
};

struct AccessCell {
  std::string who;    // the person's display name, or the device's name
  std::string email;  // empty for a device of nobody
  std::string machine;
  proto::Permissions allow;
  proto::Ports ports;
};

struct AccessGridView {
  std::string search;
  // One line per machine, with who reaches it, instead of per person.
  bool by_machine = false;
  // The cells and what they were worked out from.
  std::optional<std::vector<AccessCell>> cells;
  std::vector<proto::Rule> rules;
  std::vector<proto::PortRule> port_rules;
  std::vector<proto::User> people;
  std::vector<proto::Device> devices;
};

struct AccessPageState {
  PageData<AccessRules> rules;
  PageData<std::vector<proto::PortRule>> port_rules;
  std::optional<RuleForm> form;
  std::optional<AccessRuleRemoval> rule_removal;
  std::optional<PortRuleRemoval> port_removal;
  AccessGridView grid;
  // The height of each rule's row when last drawn.
  RowHeights row_heights;
};

}  // namespace quorvel::desktop
