#include "net/system/firewall.hpp"

#include <fmt/core.h>

#include "net/system/ip_settings.hpp"
#include "net/system_command.hpp"

namespace quorvel::net {

namespace {

// One set of addresses or networks of a family, the covered ones dropped
// (nft refuses overlapping intervals); empty when there are none.
std::string set_of(const std::vector<IpNetwork>& networks, bool v6) {
  std::vector<IpNetwork> family;
  for (const auto& n : networks) {
    if (n.address.is_v6() == v6) family.push_back({n.first(), n.prefix});
  }
  std::string out;
  for (const auto& n : drop_covered_networks(family)) {
    if (!out.empty()) out += ", ";
    out += n.prefix == n.full_length() ? n.address.to_string() : n.first().to_string() + "/" + std::to_string(n.prefix);
  }
  return out.empty() ? out : "{ " + out + " }";
}

std::vector<IpNetwork> hosts(const std::vector<proto::IpAddr>& addresses) {
  std::vector<IpNetwork> out;
  for (const auto& a : addresses) out.push_back(IpNetwork::host(a));
  return out;
}

const std::string not_tunnel = fmt::format("iifname != {{ \"lo\", \"{}\" }}", tunnel_name);

// One rule a family: `prefix` ip[6] <field> <set> `suffix`, skipped for an empty set.
void rule_per_family(std::string& out, const std::string& prefix, std::string_view field,
                     const std::vector<IpNetwork>& networks, const std::string& suffix) {
  for (bool v6 : {false, true}) {
    const std::string set = set_of(networks, v6);
    if (set.empty()) continue;
    out += fmt::format("\t\t{}{} {} {} {}\n", prefix, v6 ? "ip6" : "ip", field, set, suffix);
  }
}

std::string table_text(std::string_view table, const std::string& chain) {
  return fmt::format("table inet {} {{\n{}}}\n", table, chain);
}

}  // namespace

std::string guard_ruleset(const std::vector<IpNetwork>& private_ranges) {
  std::string chain = "\tchain guard {\n\t\ttype filter hook prerouting priority -300; policy accept;\n";
  rule_per_family(chain, not_tunnel + " ", "saddr", private_ranges, "drop");
  chain += "\t}\n";
  return table_text(guard_table, chain);
}

std::string kill_switch_ruleset(const change::KillSwitch& settings) {
  std::string chain = "\tchain out {\n\t\ttype filter hook output priority 0; policy drop;\n";
  chain += fmt::format("\t\toifname {{ \"lo\", \"{}\" }} accept\n", tunnel_name);
  rule_per_family(chain, "", "daddr", hosts(settings.allow), "accept");
  if (settings.lan) rule_per_family(chain, "", "daddr", settings.own, "accept");
  // The link keeps working: neighbour discovery and router advertisements,
  // and the leases of DHCP.
  chain += "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n";
  chain += "\t\tudp dport { 67, 547 } accept\n";
  chain += "\t}\n";
  return table_text(kill_switch_table, chain);
}

std::string subnets_ruleset(const std::vector<IpNetwork>& subnets) {
  std::string chain = "\tchain out {\n\t\ttype filter hook output priority 0; policy accept;\n";
  rule_per_family(chain, fmt::format("oifname != {{ \"lo\", \"{}\" }} ", tunnel_name), "daddr", subnets, "drop");
  chain += "\t}\n";
  return table_text(subnets_table, chain);
}

Result<void> apply_table(std::string_view table, const std::string& ruleset) {
  // Making the table first lets the delete succeed when it was not there, so
  // that the three steps are one transaction either way.
  const std::string script = fmt::format("table inet {0} {{}}\ndelete table inet {0}\n{1}", table, ruleset);
  auto ran = run_system_command("nft", {script});
  if (!ran) return fail(std::move(ran).error());
  return {};
}

Result<void> delete_table(std::string_view table) {
  auto ran = run_system_command("nft", {"delete", "table", "inet", std::string(table)});
  if (!ran && ran.error().text().find("No such file or directory") == std::string::npos) {
    return fail(std::move(ran).error());
  }
  return {};
}

}  // namespace quorvel::net
