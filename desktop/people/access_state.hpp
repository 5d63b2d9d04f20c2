#pragma once
// What the Access page keeps between frames: the loaded access rules with
// the people they name, the loaded rules for ports, the add form, the view
// of the effective-access grid and a pending removal with its job.

#include <optional>
#include <string>
#include <vector>

#include "desktop/names_jobs.hpp"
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

struct AccessGridView {
  std::string search;
  bool by_machine = false;
  std::size_t pages = 0;
};

struct AccessPageState {
  PageData<AccessRules> rules;
  PageData<std::vector<proto::PortRule>> port_rules;
  std::optional<RuleForm> form;
  std::optional<AccessRuleRemoval> rule_removal;
  std::optional<PortRuleRemoval> port_removal;
  AccessGridView grid;
};

}  // namespace quorvel::desktop
