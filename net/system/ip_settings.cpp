/*
 * Turns addresses, routes and policy rules into `ip` command lines, runs them one after another
 * and hands the first failure back as a Result. Removals pass through a check of the error text,
 * so taking out what is already gone counts as success and an undo can be repeated. Adding and
 * deleting a route or a bypass rule share one argument builder, which keeps what a delete names
 * equal to what was added. No state is held here, and a change of several commands that fails
 * midway leaves the earlier ones in place.
 */
#include "net/system/ip_settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "net/system_command.hpp"

namespace quorvel::net {

namespace {

using Json = nlohmann::json;

std::string family_flag(bool v6) { return v6 ? "-6" : "-4"; }

std::string host_text(const proto::IpAddr& address) {
  return address.to_string() + (address.is_v4() ? "/32" : "/128");
}

std::string network_text(const IpNetwork& network) {
  return network.first().to_string() + "/" + std::to_string(network.prefix);
}

// What `ip` says when the thing to remove is not there.
bool is_absent(const Error& error) {
  // The exit status does not tell a missing object from another failure, so the wording decides.
  // It differs by kind: a missing rule, route, address or device each has its own message.
  const std::string text = error.text();
  return text.find("No such file or directory") != std::string::npos ||
         text.find("No such process") != std::string::npos || text.find("does not exist") != std::string::npos ||
         text.find("Cannot assign requested address") != std::string::npos ||
         text.find("Cannot find device") != std::string::npos;
}

Result<void> ip(std::vector<std::string> args) {
  auto ran = run_system_command("ip", args);
  if (!ran) return fail(std::move(ran).error());
  return {};
}

Result<void> ip_unless_absent(std::vector<std::string> args) {
  auto ran = run_system_command("ip", args);
  if (!ran && !is_absent(ran.error())) return fail(std::move(ran).error());
  return {};
}

Result<Json> ip_json(std::vector<std::string> args) {
  // `ip` takes its options before the object, so this has to come ahead of `addr` or `route`.
  args.insert(args.begin(), "-j");
  auto out = run_system_command("ip", args);
  if (!out) return fail(std::move(out).error());
  try {
    // Malformed or empty output makes the parser throw; it is caught here so that callers only
    // ever handle a Result.
    return Json::parse(*out);
  } catch (const Json::exception& e) {
    return fail(std::string("ip gave what is not JSON: ") + e.what());
  }
}

std::vector<std::string> route_args(std::string verb, const IpNetwork& to, std::optional<int> table) {
  std::vector<std::string> args = {family_flag(to.address.is_v6()), "route", std::move(verb)};
  args.push_back(to.prefix == 0 ? "default" : network_text(to));
  args.insert(args.end(), {"dev", std::string(tunnel_name)});
  if (table) {
    args.insert(args.end(), {"table", std::to_string(*table)});
  } else {
    args.insert(args.end(), {"metric", std::to_string(tunnel_metric)});
  }
  return args;
}

// The rule that keeps one address outside the tunnel.
std::vector<std::string> bypass_rule_args(std::string verb, const proto::IpAddr& address) {
  std::vector<std::string> args = {family_flag(address.is_v6()), "rule", std::move(verb)};
  // All bypass rules have the same priority, so `to` is what lets a delete pick out this address's
  // rule.
  args.insert(args.end(), {"priority", std::to_string(bypass_rule_priority), "to", host_text(address)});
  args.insert(args.end(), {"lookup", "main"});
  return args;
}

bool holds(const std::vector<proto::IpAddr>& addresses, const proto::IpAddr& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

}  // namespace

Result<void> add_tunnel_address(const proto::IpAddr& address) {
  // `replace` also succeeds when the address is already on the device, where `add` would fail.
  std::vector<std::string> args = {"addr", "replace", host_text(address), "dev", std::string(tunnel_name)};
  // Usable at once: the tunnel has no neighbours to find a duplicate with.
  if (address.is_v6()) args.push_back("nodad");
  return ip(std::move(args));
}

Result<void> delete_tunnel_address(const proto::IpAddr& address) {
  return ip_unless_absent({"addr", "del", host_text(address), "dev", std::string(tunnel_name)});
}

Result<void> replace_tunnel_route(const IpNetwork& to, const std::optional<proto::IpAddr>& source,
                                  std::optional<int> table) {
  auto args = route_args("replace", to, table);
  // The source is given only here; a delete leaves it out and so finds the route whatever its
  // source was.
  if (source) args.insert(args.end(), {"src", source->to_string()});
  return ip(std::move(args));
}

Result<void> delete_tunnel_route(const IpNetwork& to, std::optional<int> table) {
  return ip_unless_absent(route_args("del", to, table));
}

Result<std::vector<MainRoute>> main_routes(bool v6) {
  auto routes = QV_TRY(ip_json({family_flag(v6), "route", "show", "table", "main"}));
  std::vector<MainRoute> out;
  if (!routes.is_array()) return out;
  for (const auto& r : routes) {
    if (!r.contains("dst") || !r["dst"].is_string()) continue;
    const std::string dst = r["dst"].get<std::string>();
    if (dst == "default") continue;
    auto network = parse_network(dst);
    // An entry that cannot be read costs only itself, not the whole list.
    if (!network) continue;
    // A route over several next hops has no device of its own at this level and is kept with an
    // empty name.
    out.push_back({*network, r.contains("dev") && r["dev"].is_string() ? r["dev"].get<std::string>() : ""});
  }
  return out;
}

Result<std::vector<IpNetwork>> own_networks() {
  auto links = QV_TRY(ip_json({"addr", "show"}));
  std::vector<IpNetwork> out;
  if (!links.is_array()) return out;
  for (const auto& link : links) {
    const std::string name = link.value("ifname", "");
    if (name == "lo" || name == tunnel_name || !link.contains("addr_info")) continue;
    for (const auto& a : link["addr_info"]) {
      if (!a.contains("local") || !a.contains("prefixlen")) continue;
      auto address = proto::IpAddr::parse(a["local"].get<std::string>());
      if (!address) continue;
      const auto prefix = a["prefixlen"].get<unsigned>();
      IpNetwork network{*address, static_cast<std::uint8_t>(prefix)};
      // The check uses the number before it was narrowed: 264 would have become 8 in the network's
      // field and passed.
      if (prefix > network.full_length()) continue;
      out.push_back({network.first(), network.prefix});
    }
  }
  return out;
}

// Rules with lower numbers are consulted first: bypass, then `lan`, then the exit. The exit's
// catch-all is added after the bypass rules, so that no bypass address is drawn into the tunnel in
// between.
Result<void> add_exit_rules(const std::vector<proto::IpAddr>& bypass, bool lan) {
  for (const auto& address : bypass) QV_TRY(ip(bypass_rule_args("add", address)));
  for (bool v6 : {false, true}) {
    if (lan) {
      QV_TRY(ip({family_flag(v6), "rule", "add", "priority", std::to_string(lan_rule_priority), "lookup", "main",
                 "suppress_prefixlength", "0"}));
    }
    QV_TRY(ip({family_flag(v6), "rule", "add", "priority", std::to_string(exit_rule_priority), "lookup",
               std::to_string(exit_table)}));
  }
  return {};
}

// An address in both lists keeps its rule without a gap: from {a, b} to {b, c}, c is added and a
// deleted.
Result<void> change_bypass_rules(const std::vector<proto::IpAddr>& before, const std::vector<proto::IpAddr>& after) {
  for (const auto& address : after)
    if (!holds(before, address)) QV_TRY(ip(bypass_rule_args("add", address)));
  for (const auto& address : before)
    if (!holds(after, address)) QV_TRY(ip_unless_absent(bypass_rule_args("del", address)));
  return {};
}

Result<void> remove_exit_rules() {
  // The bypass rules share one priority: each delete takes one of them. The
  // bound only stops a loop should `ip` ever say success without removing.
  constexpr int most_rules_of_a_priority = 1024;
  for (bool v6 : {false, true}) {
    for (int priority : {bypass_rule_priority, lan_rule_priority, exit_rule_priority}) {
      for (int i = 0; i < most_rules_of_a_priority; ++i) {
        auto ran = run_system_command("ip", {family_flag(v6), "rule", "del", "priority", std::to_string(priority)});
        if (ran) continue;
        // This is the normal way out: with three bypass rules in a family, the fourth delete finds
        // none.
        if (is_absent(ran.error())) break;
        return fail(std::move(ran).error());
      }
    }
  }
  return {};
}

Result<void> flush_exit_table() {
  for (bool v6 : {false, true}) {
    // A table that never held a route may not exist for the kernel, and the flush then reports an
    // error that counts as done.
    QV_TRY(ip_unless_absent({family_flag(v6), "route", "flush", "table", std::to_string(exit_table)}));
  }
  return {};
}

}  // namespace quorvel::net
