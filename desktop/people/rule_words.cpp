/*
 * Puts rules into sentences and says what they match at the moment. The sentence functions pass
 * the work to the describers together with the people, while rule_match_text and
 * network_rule_match_text test the rule against the current devices. Both get the "who" side from
 * people_matched, so a rule's source is judged the same way for machines and for networks behind
 * them. Nothing is cached: an answer holds for the lists passed in.
 */
#include "desktop/people/rule_words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "desktop/people/computers.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/rules/machine_endpoints.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

// An e-mail with no entry in `people` is given back as it is.
std::string person_name(std::string_view email, std::span<const proto::User> people) {
  for (const auto& u : people)
    if (u.email == email) return display_name(u);
  return std::string(email);
}

}  // namespace

std::string permission_words(proto::Permissions allow) { return describe_rule_targets(allow.bits); }

std::string port_words(const proto::Ports& ports) { return describe_rule_ports(ports.ranges); }

RuleSentence access_rule_sentence(const proto::RuleSpec& rule, std::span<const proto::User> people) {
  return access_rule_words(rule, people_of(people));
}

RuleSentence port_rule_sentence(const proto::PortRuleSpec& rule, std::span<const proto::User> people) {
  return port_rule_words(rule, people_of(people));
}

RuleSentence network_rule_sentence(const mesh::rules::SubnetRuleSpec& rule, std::span<const proto::User> people) {
  return network_rule_words(rule, people_of(people));
}

std::vector<std::pair<std::string, std::string>> client_device_choices(std::span<const proto::Device> devices,
                                                                       std::span<const proto::User> people) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : devices) {
    if (d.kind != proto::DeviceKind::Client) continue;
    const std::string owner = d.user ? person_name(*d.user, people) : std::string("nobody's");
    // The first value is the bare name, as a Device selector holds it.
    out.emplace_back(d.name, fmt::format("{} \u00B7 {} \u00B7 {}", d.name, lower(app_kind_label(d)), owner));
  }
  return out;
}

namespace {

std::vector<std::string> people_matched(const proto::Selector& from, std::span<const proto::User> people,
                                        std::span<const proto::Device> devices) {
  // A person without a device still takes part, as a device of theirs would.
  std::map<std::string_view, std::vector<const proto::Device*>> theirs;
  // Keys and pointers refer into `devices`, so the map must not outlive this call.
  for (const auto& d : devices)
    if (d.user) theirs[*d.user].push_back(&d);
  std::vector<std::string> who;
  for (const auto& u : people) {
    proto::Device stand_in;
    stand_in.kind = proto::DeviceKind::Client;
    stand_in.role = u.role;
    stand_in.user = u.email;
    bool matched = mesh::rules::selector_matches(from, stand_in);
    if (auto found = theirs.find(u.email); !matched && found != theirs.end())
      matched = std::any_of(found->second.begin(), found->second.end(),
                            [&](const proto::Device* d) { return mesh::rules::selector_matches(from, *d); });
    if (matched) who.push_back(display_name(u));
  }
  // A device of no person (one that joined with the network's admin ticket,
  // or with a key made for no one) counts by its own name.
  for (const auto& d : devices) {
    if (d.kind != proto::DeviceKind::Client || d.status != proto::DeviceStatus::Active) continue;
    const bool owned =
        d.user && std::any_of(people.begin(), people.end(), [&](const proto::User& u) { return u.email == *d.user; });
    if (!owned && mesh::rules::selector_matches(from, d)) who.push_back(d.name);
  }
  return who;
}

}  // namespace

MatchText network_rule_match_text(const mesh::rules::SubnetRuleSpec& rule, std::span<const proto::User> people,
                                  std::span<const proto::Device> devices,
                                  std::span<const mesh::rules::Approval> approved) {
  const auto who = people_matched(rule.from, people, devices);
  // Asked first, so a rule that matches nobody says so even when no approved network has the
  // address either.
  if (who.empty()) return {"Matches nobody now"};
  std::vector<std::string> through;
  for (const auto& a : approved) {
    if (!a.subnet.contains(rule.to.address)) continue;
    const auto d =
        std::find_if(devices.begin(), devices.end(), [&](const proto::Device& x) { return x.id == a.machine; });
    // An approval for a machine that is not among `devices` adds no name.
    if (d == devices.end()) continue;
    // A machine with several approved networks around the address is named once.
    if (std::find(through.begin(), through.end(), d->name) == through.end()) through.push_back(d->name);
  }
  if (through.empty()) return {"No approved network has this address now"};
  return {fmt::format("Now: {} through {}", names_with_more(who, 4), names_with_more(through, 5)), true};
}

MatchText rule_match_text(const proto::Selector& from, const proto::Selector& to, std::span<const proto::User> people,
                          std::span<const proto::Device> devices) {
  // Both sides are gathered before a text is chosen, so that the message can tell which one is
  // empty; only with both filled is `now` set.
  const auto who = people_matched(from, people, devices);
  std::vector<std::string> where;
  for (const auto& d : devices)
    if (mesh::rules::is_machine_endpoint(d) && mesh::rules::selector_matches(to, d)) where.push_back(d.name);
  if (!who.empty() && !where.empty())
    return {fmt::format("Now: {} on {}", names_with_more(who, 4), names_with_more(where, 5)), true};
  if (!who.empty()) return {"Matches no machine now"};
  if (!where.empty()) return {"Matches nobody now"};
  return {"Matches nobody and no machine now"};
}

}  // namespace quorvel::desktop
