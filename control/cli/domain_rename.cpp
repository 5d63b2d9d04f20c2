/*
 * Works out a network's DNS settings under a new label, on a copy and without storing anything.
 * The typed label is normalised first, then the record and search names move, the list of former
 * domains is rebuilt, and the result is validated as a whole.
 */
#include "control/cli/domain_rename.hpp"

#include <algorithm>
#include <limits>

#include "control/services/dns_validation.hpp"

namespace quorvel::control {
namespace {

constexpr std::string_view tld = "quorvel";

// Compares whole labels: "home.quorvel" is under "quorvel", "myquorvel" is not. The length test
// comes first so that the index of the dot stays in range.
bool under(std::string_view name, std::string_view domain) {
  return name == domain ||
         (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.');
}

}  // namespace

std::string move_name_to_domain(std::string_view name, std::string_view full_domain) {
  if (!under(name, tld) || name == tld || under(name, full_domain)) return std::string(name);
  // Drop the old network label and "quorvel".
  std::string_view rest = name.substr(0, name.size() - tld.size() - 1);
  // "nas.home.quorvel" moved to "office.quorvel" leaves "nas.home" here and gives
  // "nas.office.quorvel". "home.quorvel" leaves no dot and becomes the new domain itself.
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::string(full_domain);
  return std::string(rest.substr(0, dot)) + "." + std::string(full_domain);
}

expected<proto::dns::DnsSettings, std::string> rename_network_domain(proto::dns::DnsSettings s,
                                                                     std::string_view current_label,
                                                                     std::string_view text, std::uint64_t now_ms) {
  auto label = services::normalize_domain_label(text);
  if (!label) return unexpected<std::string>(label.error());
  // Compared after normalising, so another spelling of the current label changes nothing and adds
  // no former domain.
  if (*label == current_label) return s;
  const std::string full = *label + "." + std::string(tld);
  for (auto& r : s.records) r.name = move_name_to_domain(r.name, full);
  for (auto& d : s.search) d = move_name_to_domain(d, full);
  // Left out are entries that have run out, the new label, since it is in use again, and the
  // current one, which is added below with a fresh end.
  std::vector<proto::dns::OldDomain> kept;
  for (const auto& o : s.old_domains)
    if (o.until_ms > now_ms && o.label != *label && o.label != current_label) kept.push_back(o);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // An end past the largest value is held at that value instead of wrapping round to a time long
  // gone.
  kept.push_back({std::string(current_label), now_ms > max - old_domain_keep_ms ? max : now_ms + old_domain_keep_ms});
  // With four kept and one added, the entry that ends soonest is dropped, wherever it stands in
  // the list.
  while (kept.size() > max_old_domains) {
    auto oldest = std::min_element(kept.begin(), kept.end(),
                                   [](const auto& a, const auto& b) { return a.until_ms < b.until_ms; });
    kept.erase(oldest);
  }
  s.old_domains = std::move(kept);
  s.domain = *label;
  return services::validate_dns_settings(std::move(s));
}

}  // namespace quorvel::control
