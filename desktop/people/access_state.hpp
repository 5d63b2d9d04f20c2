#pragma once
// What the Access page keeps between frames: the loaded access rules with
// the people they name, the loaded rules for ports, the networks behind
// machines with their rules, the add form, the view
// of the effective-access grid and a pending removal with its job.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/privnet/names_jobs.hpp"
#include "desktop/people/effective_access.hpp"
#include "desktop/people/rows_in_view.hpp"
#include "desktop/people/rule_form.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/names/subnets.hpp"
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

// A rule for ports, or for ports of a network behind machines.
struct PortRuleRemoval {
  std::variant<proto::PortRule, mesh::rules::SubnetRule> rule;
  std::optional<std::string> error;
  std::optional<UiJob<RemovedRule>> job;
};

// The effective-access table of the page: its search, arrangement and
// pages, the groups opened or closed against their default, and the table
// worked out from the rules and the network's devices, with copies of
// both (the table points into them).
struct AccessGridView {
  std::string search;
  // One line per machine, with who reaches it, instead of per person.
  bool by_machine = false;
  // Pages of rows shown beyond the first.
  std::size_t pages = 0;
  // The search and the arrangement the pages were counted for.
  std::string paged_search;
  bool paged_by_machine = false;
  std::set<std::string> flipped;
  // The counts of changes (of the page's rules, of the network's data) at
  // which the sources were last compared: between two changes a frame
  // compares nothing.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> compared_at;
  std::vector<proto::Rule> rules;
  std::vector<proto::PortRule> port_rules;
  RoutedRules routed;
  std::vector<proto::User> people;
  std::vector<proto::Device> devices;
  std::optional<proto::EndpointId> this_device;
  std::vector<proto::Device> stand_ins;
  std::vector<PersonEntry> entries;
  std::optional<EffectiveTable> table;
};

struct AccessPageState {
  PageData<AccessRules> rules;
  PageData<std::vector<proto::PortRule>> port_rules;
  // The approved networks behind machines and the rules for them.
  PageData<mesh::names::SubnetView> subnets;
  // Moves whenever the rules shown change: a load of the access rules, the
  // rules for ports or the networks behind machines delivered, or a removed
  // rule taken out.
  std::uint64_t changes = 0;
  std::optional<RuleForm> form;
  std::optional<AccessRuleRemoval> rule_removal;
  std::optional<PortRuleRemoval> port_removal;
  AccessGridView grid;
  // The height of each rule's row when last drawn.
  RowHeights row_heights;
  // Whom and what each rule matches now, by its row's key, worked out when
  // the row is first drawn after the counts of changes (of the rules shown,
  // of the network's data) moved from `matched_at`.
  std::map<std::string, MatchText> matches;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> matched_at;
};

}  // namespace quorvel::desktop
