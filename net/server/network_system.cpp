/*
 * Brings the computer's tunnel, addresses, routes, firewall tables and name settings in line with
 * what the connected callers ask for. Each request is checked, stored as a wish and followed by
 * one pass, reconcile, which compares the wishes of all callers with the Applied record and
 * changes what differs. The steps of a pass run in a fixed order because later ones read what
 * earlier ones managed to put in force. A setting that fails becomes a problem text or a log line
 * and does not end the pass; at its end the callers hear what changed for them. Requests, removals
 * and the stop take mutex_, while packets going into the tunnel use the separate lock of
 * CallerLink.
 */
#include "net/server/network_system.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "base/log.hpp"
#include "ip/dns.hpp"
#include "net/system/firewall.hpp"
#include "net/system/ip_settings.hpp"

namespace quorvel::net {

namespace cm = ip::caller_message;
namespace nm = ip::net_message;

namespace {

const Logger log = log_for("quorvel_net::server");

constexpr std::size_t most_subnets = 256;
constexpr std::size_t most_bypass = 256;
constexpr std::size_t most_names = 64;
constexpr std::size_t most_name_bytes = 253;

const std::string not_ours_text = "these are not our addresses";
const std::string client_only_text = "only the network service may change this computer's routes and names";

// The private-use ranges a network's IPv4 block may lie in, and the
// unique-local range of its IPv6 prefix: a caller can never claim
// addresses of the internet for the tunnel.
const std::vector<IpNetwork>& private_v4_ranges() {
  static const std::vector<IpNetwork> ranges = {*parse_network("10.0.0.0/8"), *parse_network("172.16.0.0/12"),
                                                *parse_network("192.168.0.0/16"), *parse_network("100.64.0.0/10"),
                                                *parse_network("198.18.0.0/15")};
  return ranges;
}
const IpNetwork unique_local = *parse_network("fc00::/7");

// Networks that no route may send into the tunnel: this computer itself,
// one cable, many computers at once, or nothing.
const std::vector<IpNetwork>& unroutable() {
  static const std::vector<IpNetwork> ranges = {
      *parse_network("0.0.0.0/8"),   *parse_network("127.0.0.0/8"), *parse_network("169.254.0.0/16"),
      *parse_network("224.0.0.0/3"), *parse_network("::/127"),      *parse_network("fe80::/10"),
      *parse_network("ff00::/8")};
  return ranges;
}

// Two address prefixes are either nested or apart, they cannot overlap in part, so testing both
// directions of covers is enough.
bool overlaps(const IpNetwork& a, const IpNetwork& b) { return a.covers(b) || b.covers(a); }

IpNetwork block_of(const proto::Ipv4Addr& start) { return {IpNetwork{start.ip(), 20}.first(), 20}; }
IpNetwork prefix_of(const proto::Ipv6Addr& start) { return {IpNetwork{start.ip(), 48}.first(), 48}; }


// Checks length and characters. Spaces and line breaks are refused, which matters because accepted
// names are later written into the text of the resolver file.
bool is_domain_name(std::string_view name) {
  if (name.empty() || name.size() > most_name_bytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Returns the text of the refusal, or nothing when the names are acceptable. The limit holds for
// each list by itself, so 64 names together with 64 search domains pass.
std::optional<std::string> check_names(const cm::UseNames& names) {
  if (names.names.size() > most_names || names.search_domains.size() > most_names) return "too many names";
  for (const auto* list : {&names.names, &names.search_domains}) {
    for (const auto& name : *list) {
      if (!is_domain_name(name)) return fmt::format("{} is not a domain name", name);
    }
  }
  return std::nullopt;
}

std::string problem_text(std::string_view what, const Error& error) {
  return fmt::format("{}: {}", what, error.text());
}

}  // namespace

// ---- CallerLink ----------------------------------------------------------------

void CallerLink::deliver(std::span<const std::span<const std::uint8_t>> packets) {
  std::shared_ptr<TunnelDevice> tunnel;
  std::vector<std::span<const std::uint8_t>> taken;
  {
    // The lock covers picking the packets and copying the tunnel pointer, not the write. The copy
    // keeps the device alive if set() takes the tunnel away meanwhile. The picked packets are
    // views of the argument's memory, which must stay valid until this returns.
    std::lock_guard lock(mutex_);
    if (!tunnel_) return;
    for (const auto& packet : packets) {
      // A packet goes into the tunnel when its destination is one of this caller's addresses in
      // force; one for another address, or without a readable destination, is dropped without an
      // error.
      auto to = packet_destination(packet);
      if (to && std::find(own_.begin(), own_.end(), *to) != own_.end()) taken.emplace_back(packet);
    }
    tunnel = tunnel_;
  }
  (void)tunnel->write(taken);
}

void CallerLink::set(std::shared_ptr<TunnelDevice> tunnel, std::vector<proto::IpAddr> own) {
  // Tunnel and addresses change together under the lock, so deliver never matches packets against
  // the addresses of one state and writes them to the tunnel of another. A null tunnel makes
  // deliver drop everything.
  std::lock_guard lock(mutex_);
  tunnel_ = std::move(tunnel);
  own_ = std::move(own);
}

// ---- state ---------------------------------------------------------------------

struct NetworkSystem::Caller {
  std::uint64_t key = 0;
  ip::CallerRole role = ip::CallerRole::Machine;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<CallerLink> link = std::make_shared<CallerLink>();
  // The wish as last accepted, not what is in force; empty until the caller asks for addresses and
  // again after it gives them up.
  std::optional<ip::AdapterSettings> addresses;
  NameSettings names;
  std::vector<proto::Subnet> networks;
  bool strict = false;

  // The last message of each kind put in the outbox, empty when there was none. report compares
  // against these to send changes and no repeats.
  std::optional<nm::AdapterState> sent_adapter;
  std::optional<nm::RouteList> sent_routes;
  std::optional<nm::ExitState> sent_exit;

  bool is_client() const { return role == ip::CallerRole::Client; }
  // IPv4 first if there is one, then IPv6. With addresses set the result is never empty, and
  // report relies on that when it asks whether all of them are in force.
  std::vector<proto::IpAddr> own() const {
    std::vector<proto::IpAddr> out;
    if (!addresses) return out;
    if (addresses->ipv4) out.push_back(addresses->ipv4->ip());
    out.push_back(addresses->ipv6.ip());
    return out;
  }
};

// What is in force on the computer as far as this class has changed it, as opposed to what callers
// want. Additions are entered after the system call succeeded, so a failed one still differs from
// the wish and is tried again in the next pass.
struct NetworkSystem::Applied {
  std::shared_ptr<TunnelDevice> tunnel;
  std::optional<std::string> tunnel_problem;
  std::set<proto::IpAddr> addresses;
  std::optional<std::string> addresses_problem;
  // Route of a range through the tunnel, by its network, with its source.
  std::map<std::string, std::pair<IpNetwork, std::optional<proto::IpAddr>>> range_routes;
  std::optional<std::string> routes_problem;
  std::vector<IpNetwork> guard;
  std::optional<std::string> guard_problem;
  bool names = false;
  std::optional<std::string> names_problem;
  std::map<std::string, std::pair<IpNetwork, std::optional<proto::IpAddr>>> subnet_routes;
  // One entry for each subnet the network service asked for, including those not routed, which
  // carry their problem. subnet_routes holds just the ones that are routed.
  std::vector<ip::Route> route_list;
  std::vector<IpNetwork> strict;
  bool exit_routes = false;
  std::optional<change::ExitRoutes> exit_routes_applied;
  bool exit_lan = false;
  std::optional<proto::IpAddr> exit_v4, exit_v6;
  std::optional<change::KillSwitch> kill_switch;
  std::optional<std::string> exit_problem;
};

NetworkSystem::NetworkSystem(Journal journal, NetworkSystemOptions options)
    : journal_(std::move(journal)), options_(std::move(options)), applied_(std::make_unique<Applied>()) {
  // A kill switch that the start applied again from the journal is in force
  // until a network service decides otherwise.
  if (const auto* kept = journal_.find<change::KillSwitch>()) applied_->kill_switch = *kept;
}

NetworkSystem::~NetworkSystem() = default;

NetworkSystem::Caller* NetworkSystem::find(std::uint64_t key) {
  auto it = callers_.find(key);
  return it == callers_.end() ? nullptr : &it->second;
}

// At most one caller fits, since check_addresses refuses addresses to a second network service
// while the first has some. Null also while the network service is connected without addresses;
// its names, subnets and exit routes are then not in force.
NetworkSystem::Caller* NetworkSystem::client() {
  for (auto& [key, c] : callers_) {
    if (c.is_client() && c.addresses) return &c;
  }
  return nullptr;
}

std::shared_ptr<CallerLink> NetworkSystem::add_caller(std::uint64_t key, ip::CallerRole role,
                                                      std::shared_ptr<Outbox> outbox) {
  std::lock_guard lock(mutex_);
  Caller caller;
  caller.key = key;
  caller.role = role;
  caller.outbox = std::move(outbox);
  // Taken before the move below empties caller. The link has no addresses until a pass fills it,
  // so packets delivered before that are dropped.
  auto link = caller.link;
  auto [it, added] = callers_.emplace(key, std::move(caller));
  if (it->second.is_client()) {
    // What is in force now, without the problem of an earlier change: a
    // caller that withdraws the exit waits for both flags to go.
    nm::ExitState state{applied_->exit_routes, applied_->kill_switch.has_value(), std::nullopt};
    it->second.outbox->put_message(state);
    it->second.sent_exit = state;
  }
  return link;
}

std::optional<std::string> NetworkSystem::check_addresses(const Caller& caller,
                                                          const ip::AdapterSettings& settings) const {
  const IpNetwork block = block_of(settings.range_v4);
  const IpNetwork prefix = prefix_of(settings.range_v6);
  const bool private_block = std::any_of(private_v4_ranges().begin(), private_v4_ranges().end(),
                                         [&](const IpNetwork& r) { return r.covers(block); });
  if (!private_block || block.address != settings.range_v4.ip() || !unique_local.covers(prefix)) return not_ours_text;
  if (settings.ipv4 && !block.contains(settings.ipv4->ip())) return not_ours_text;
  if (!prefix.contains(settings.ipv6.ip())) return not_ours_text;
  for (const auto& [key, other] : callers_) {
    // The caller's own entry is skipped so that it can ask again or change its addresses without
    // colliding with itself.
    if (key == caller.key || !other.addresses) continue;
    // All callers with addresses share one block and one prefix. step_range_routes, step_guard and
    // step_names build on this.
    if (block_of(other.addresses->range_v4) != block || prefix_of(other.addresses->range_v6) != prefix) {
      return "the tunnel carries another network";
    }
    const auto theirs = other.own();
    std::vector<proto::IpAddr> wanted = {settings.ipv6.ip()};
    if (settings.ipv4) wanted.push_back(settings.ipv4->ip());
    for (const auto& a : wanted) {
      if (std::find(theirs.begin(), theirs.end(), a) != theirs.end()) return "another program has these addresses";
    }
    if (caller.is_client() && other.is_client()) return "another network service has the tunnel";
  }
  return std::nullopt;
}

std::optional<std::string> NetworkSystem::handle(std::uint64_t key, const ip::CallerMessage& message) {
  // Returns the text of a refusal, or nothing when the request was accepted. Each check comes
  // before the assignment it protects, so a refused request leaves the stored wishes as they were.
  // A setting that fails afterwards is not a refusal: the caller learns of it from the report.
  std::lock_guard lock(mutex_);
  Caller* caller = find(key);
  if (!caller) return "the caller is not known";
  bool adapter = false, routes = false, exit = false;
  if (const auto* m = std::get_if<cm::UseAddresses>(&message)) {
    if (m->settings) {
      if (auto refused = check_addresses(*caller, *m->settings)) return refused;
    }
    caller->addresses = m->settings;
    adapter = true;
  } else if (const auto* m = std::get_if<cm::UseNames>(&message)) {
    // Another program may send the empty form, which asks for nothing, and gets a normal answer; a
    // request with content needs the Client role. Subnets and strict mode below follow the same
    // pattern.
    const bool idle = !m->all_names && m->names.empty() && m->search_domains.empty();
    if (!caller->is_client() && !idle) return client_only_text;
    if (auto refused = check_names(*m)) return refused;
    caller->names = NameSettings{m->all_names, m->names, m->search_domains};
    adapter = true;
  } else if (const auto* m = std::get_if<cm::UseNetworks>(&message)) {
    if (!caller->is_client() && !m->subnets.empty()) return client_only_text;
    if (m->subnets.size() > most_subnets) return "too many subnets";
    for (const auto& s : m->subnets) {
      const IpNetwork n = IpNetwork::of(s);
      for (const auto& bad : unroutable()) {
        if (overlaps(n, bad)) return fmt::format("{} is not a network that a route may take", s.to_string());
      }
    }
    caller->networks = m->subnets;
    routes = true;
  } else if (const auto* m = std::get_if<cm::StrictSubnetMode>(&message)) {
    if (!caller->is_client() && m->on) return client_only_text;
    caller->strict = m->on;
    routes = true;
  } else if (const auto* m = std::get_if<cm::UseExit>(&message)) {
    if (!caller->is_client()) return client_only_text;
    if (m->exit && m->exit->bypass.size() > most_bypass) return "too many addresses to keep outside the tunnel";
    // The exit belongs to the whole system and not to the caller, so it outlives the connection:
    // when the network service leaves, its exit routes go with its addresses but the kill switch
    // stays. Only a UseExit without an exit withdraws it.
    exit_ = m->exit;
    exit_decided_ = true;
    exit = true;
  } else {
    return std::nullopt;
  }
  // The flags make report answer this caller even when the request changed nothing, so that it
  // does not wait for a reply.
  reconcile(Asked{key, adapter, routes, exit});
  return std::nullopt;
}

void NetworkSystem::remove_caller(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  Caller* caller = find(key);
  if (!caller) return;
  // The link is shared, and its other holder may still call deliver after the erase. Emptying it
  // first makes such packets drop.
  caller->link->set(nullptr, {});
  callers_.erase(key);
  reconcile({});
}

void NetworkSystem::stop() {
  std::lock_guard lock(mutex_);
  for (auto& [key, caller] : callers_) caller.link->set(nullptr, {});
  callers_.clear();
  // With no callers left this pass takes down the tunnel, routes and names. exit_ is untouched, so
  // a kill switch that was chosen remains in force.
  reconcile({});
}

// ---- the pass --------------------------------------------------------------------

void NetworkSystem::reconcile(Asked asked) {
  // Needs mutex_ held, as its callers here do. The order is a chain: addresses need the tunnel,
  // the range routes take their source from the addresses in force, guard and names follow the
  // range routes, and the exit reads the addresses again.
  step_tunnel();
  step_addresses();
  // Packets follow what is in force now, and know their owners before the
  // routes let programs send into the tunnel: the first packet sent once a
  // route is there must not be read as nobody's and dropped.
  std::map<proto::IpAddr, TunnelDevice::Sink> owners;
  for (auto& [key, caller] : callers_) {
    std::vector<proto::IpAddr> own;
    for (const auto& a : caller.own()) {
      if (applied_->addresses.count(a)) own.push_back(a);
    }
    for (const auto& a : own) {
      // The sinks capture the outbox by shared pointer and not the caller, so a packet read while
      // a caller is being removed still has a valid outbox to go to.
      owners[a] = TunnelDevice::Sink{
          [outbox = caller.outbox](std::span<const std::uint8_t> packet) { outbox->hold_packet(packet); },
          [outbox = caller.outbox] { outbox->hand_on(); }};
    }
    caller.link->set(applied_->tunnel, std::move(own));
  }
  if (applied_->tunnel) applied_->tunnel->set_owners(std::move(owners));
  step_range_routes();
  step_guard();
  step_names();
  step_subnets();
  step_exit();
  // Everyone is reported to, not just the one who asked, since one caller's request can change
  // another's state, such as a shared problem text.
  for (auto& [key, caller] : callers_) {
    const bool mine = asked.key == key;
    report(caller, mine && asked.adapter, mine && asked.routes, mine && asked.exit);
  }
}

void NetworkSystem::step_tunnel() {
  // One tunnel serves all callers: it opens when the first of them has addresses and closes when
  // the last gives them up. After a failed open the pointer stays null, so the next pass with a
  // wish tries again.
  const bool wanted = std::any_of(callers_.begin(), callers_.end(), [](const auto& c) { return c.second.addresses; });
  if (wanted && !applied_->tunnel) {
    auto opened = TunnelDevice::open(options_.tunnel);
    if (opened) {
      applied_->tunnel = std::move(*opened);
      applied_->tunnel_problem.reset();
      log.info("the tunnel {} is up", options_.tunnel);
    } else {
      applied_->tunnel_problem = problem_text("there is no tunnel device", opened.error());
      log.warn("{}", *applied_->tunnel_problem);
    }
  } else if (!wanted && applied_->tunnel) {
    close_tunnel();
  }
  if (!wanted) applied_->tunnel_problem.reset();
}

void NetworkSystem::close_tunnel() {
  // The addresses and routes go with the device; what it needs cleared
  // first goes first.
  for (auto& [key, caller] : callers_) caller.link->set(nullptr, {});
  // The links were emptied first because each holds the device by shared pointer; otherwise this
  // reset would not close it. The guard is not cleared here: step_guard later finds no range
  // routes and removes its table.
  applied_->tunnel.reset();
  applied_->addresses.clear();
  applied_->range_routes.clear();
  applied_->subnet_routes.clear();
  log.info("the tunnel {} is gone", options_.tunnel);
}

void NetworkSystem::step_addresses() {
  std::set<proto::IpAddr> wanted;
  if (applied_->tunnel) {
    for (const auto& [key, caller] : callers_) {
      for (const auto& a : caller.own()) wanted.insert(a);
    }
  }
  applied_->addresses_problem.reset();
  // Old addresses go before new ones come. When the tunnel is closed, wanted and the applied set
  // are both empty and nothing is called.
  for (auto it = applied_->addresses.begin(); it != applied_->addresses.end();) {
    if (wanted.count(*it)) {
      ++it;
      continue;
    }
    auto removed = delete_tunnel_address(*it);
    if (!removed) applied_->addresses_problem = problem_text("an address of the tunnel stays", removed.error());
    it = applied_->addresses.erase(it);
  }
  for (const auto& a : wanted) {
    if (applied_->addresses.count(a)) continue;
    auto added = add_tunnel_address(a);
    if (added) {
      applied_->addresses.insert(a);
    } else {
      applied_->addresses_problem = problem_text("the tunnel's addresses could not be set", added.error());
    }
  }
  if (applied_->addresses_problem) log.warn("{}", *applied_->addresses_problem);
}

void NetworkSystem::step_range_routes() {
  // One network on the tunnel: the ranges of the callers are the same.
  std::map<std::string, std::pair<IpNetwork, std::optional<proto::IpAddr>>> wanted;
  const Caller* c = client();
  for (const auto& [key, caller] : callers_) {
    if (!caller.addresses || !applied_->tunnel) continue;
    const auto& s = *caller.addresses;
    const Caller& source = c ? *c : caller;
    if (s.ipv4) {
      const IpNetwork block = block_of(s.range_v4);
      std::optional<proto::IpAddr> src =
          source.addresses->ipv4 ? std::optional(source.addresses->ipv4->ip()) : s.ipv4->ip();
      // An address that could not be set must not be named as the source; the route then goes in
      // without one. Once the address is in force the comparison below sees a different source and
      // replaces the route.
      if (!applied_->addresses.count(*src)) src = std::nullopt;
      if (!wanted.count(block.to_string())) wanted[block.to_string()] = {block, src};
    }
    const IpNetwork prefix = prefix_of(s.range_v6);
    std::optional<proto::IpAddr> src6 = source.addresses->ipv6.ip();
    if (!applied_->addresses.count(*src6)) src6 = std::nullopt;
    if (!wanted.count(prefix.to_string())) wanted[prefix.to_string()] = {prefix, src6};
  }
  applied_->routes_problem.reset();
  for (auto it = applied_->range_routes.begin(); it != applied_->range_routes.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    auto removed = delete_tunnel_route(it->second.first);
    if (!removed) applied_->routes_problem = problem_text("a route of the network stays", removed.error());
    it = applied_->range_routes.erase(it);
  }
  for (const auto& [name, route] : wanted) {
    auto it = applied_->range_routes.find(name);
    // The key already fixes the network, so only the source has to be compared. A changed source
    // is replaced in place, without a moment in which the route is missing from the record.
    if (it != applied_->range_routes.end() && it->second.second == route.second) continue;
    auto set = replace_tunnel_route(route.first, route.second);
    if (set) {
      applied_->range_routes[name] = route;
    } else {
      applied_->routes_problem = problem_text("the routes of the network could not be set", set.error());
    }
  }
  if (applied_->routes_problem) log.warn("{}", *applied_->routes_problem);
}

void NetworkSystem::step_guard() {
  std::vector<IpNetwork> wanted;
  for (const auto& [name, route] : applied_->range_routes) wanted.push_back(route.first);
  // Both lists come out of a map in key order, so comparing them finds real changes only.
  // guard_problem is reset after this test: a pass that changes nothing keeps reporting the last
  // problem.
  if (wanted == applied_->guard) return;
  applied_->guard_problem.reset();
  if (wanted.empty()) {
    auto removed = delete_table(guard_table);
    if (removed) removed = drop_records<change::Firewall>(journal_);
    if (!removed) applied_->guard_problem = problem_text("the guard of the tunnel stays", removed.error());
    applied_->guard.clear();
  } else {
    // The journal entry comes before the table, so that a run that ends in between leaves a record
    // for the next start to undo. Removal above goes the other way round: first the table, then
    // the record. If recording fails, no table is applied and set carries that error.
    auto recorded = record_change(journal_, change::Firewall{});
    auto set = recorded ? apply_table(guard_table, guard_ruleset(wanted)) : std::move(recorded);
    if (set) {
      applied_->guard = wanted;
    } else {
      applied_->guard_problem = problem_text("the tunnel's addresses cannot be guarded", set.error());
    }
  }
  if (applied_->guard_problem) log.warn("{}", *applied_->guard_problem);
}

void NetworkSystem::step_names() {
  const Caller* c = client();
  std::vector<proto::IpAddr> servers;
  if (c && applied_->tunnel) {
    const auto& s = *c->addresses;
    // A name server is used only when the route to its range is in force; otherwise every lookup
    // would first go to an address that cannot be reached.
    if (s.ipv4 && applied_->range_routes.count(block_of(s.range_v4).to_string())) {
      servers.push_back(ip::name_server_v4(s.range_v4));
    }
    if (applied_->range_routes.count(prefix_of(s.range_v6).to_string()))
      servers.push_back(ip::name_server_v6(s.range_v6));
  }
  // The network's own names are found only through its name server, so it
  // goes first whenever the network runs here; the settings say what else.
  const bool wanted = c && !servers.empty();
  applied_->names_problem.reset();
  const std::filesystem::path path = options_.resolv_conf;
  if (wanted) {
    auto current = read_system_text(path);
    Result<void> written = current ? Result<void>{} : Result<void>(fail(std::move(current).error()));
    if (written) {
      // The base is read anew in each pass, so changes other programs made to the file are kept. A
      // file without text counts as empty, while a failed read skips the write and is reported.
      const std::string base = strip_marks(current->value_or(""));
      written = write_recorded_file(journal_, path, resolv_conf_with(base, servers, c->names));
    }
    applied_->names = static_cast<bool>(written);
    if (!written) applied_->names_problem = problem_text("the names of the network are not used here", written.error());
  } else if (applied_->names || journal_.has<change::File>()) {
    auto restored = restore_recorded_files(journal_);
    if (restored) restored = restore_file(path);
    if (!restored) applied_->names_problem = problem_text("the computer's name settings stay", restored.error());
    applied_->names = false;
  }
  if (applied_->names_problem) log.warn("{}", *applied_->names_problem);
}

void NetworkSystem::step_subnets() {
  const Caller* c = client();
  std::vector<ip::Route> list;
  std::map<std::string, std::pair<IpNetwork, std::optional<proto::IpAddr>>> wanted;
  if (c && applied_->tunnel && !c->networks.empty()) {
    // What the computer reaches otherwise, and where it asks for names.
    auto v4 = main_routes(false);
    auto v6 = main_routes(true);
    auto resolv = read_system_text(options_.resolv_conf);
    const auto servers = resolv ? resolv_conf_servers(strip_marks(resolv->value_or(""))) : std::vector<proto::IpAddr>{};
    std::vector<IpNetwork> private_ranges;
    for (const auto& [name, route] : applied_->range_routes) private_ranges.push_back(route.first);
    for (const auto& subnet : c->networks) {
      const IpNetwork network = IpNetwork::of(subnet);
      ip::Route route{subnet, std::nullopt, std::nullopt};
      const auto& routes = network.address.is_v4() ? v4 : v6;
      const std::optional<proto::IpAddr> src =
          network.address.is_v4() ? (c->addresses->ipv4 ? std::optional(c->addresses->ipv4->ip()) : std::nullopt)
                                  : std::optional(c->addresses->ipv6.ip());
      for (const auto& r : private_ranges) {
        // The first problem found for a subnet normally stands, because the later checks skip one
        // that has a problem. A subnet that touches the network's own ranges is not routed
        // separately.
        if (!route.problem && overlaps(r, network)) {
          route.problem = ip::route_problem::ReachedOtherwise{proto::Subnet::make(r.first(), r.prefix).value()};
        }
      }
      if (!routes) {
        route.problem = ip::route_problem::SettingsFailed{};
      } else {
        for (const auto& r : *routes) {
          if (route.problem || r.device == options_.tunnel || !r.to.covers(IpNetwork{network.first(), network.prefix}))
            continue;
          auto reached = proto::Subnet::make(r.to.first(), r.to.prefix);
          if (reached) {
            route.problem = ip::route_problem::ReachedOtherwise{*reached};
          } else {
            route.problem = ip::route_problem::SettingsFailed{};
          }
        }
        // A narrower network of the computer inside stays outside the tunnel.
        for (const auto& r : *routes) {
          if (route.problem || route.except || r.device == options_.tunnel || !network.covers(r.to) ||
              r.to.prefix == network.prefix) {
            continue;
          }
          if (auto part = proto::Subnet::make(r.to.first(), r.to.prefix)) route.except = *part;
        }
      }
      for (const auto& server : servers) {
        // Routing this subnet would send the computer's ordinary name queries into the tunnel, so
        // it is left out.
        if (!route.problem && network.contains(server)) route.problem = ip::route_problem::NameServerInside{server};
      }
      // This is the case of an IPv4 subnet while the network service has no IPv4 address to send
      // from.
      if (!route.problem && !src) route.problem = ip::route_problem::SettingsFailed{};
      if (!route.problem) wanted[network.to_string()] = {network, src};
      list.push_back(std::move(route));
    }
  }
  for (auto it = applied_->subnet_routes.begin(); it != applied_->subnet_routes.end();) {
    // A route whose source changed is removed here too, because the loop below passes over
    // whatever is still in subnet_routes.
    if (wanted.count(it->first) && wanted[it->first].second == it->second.second) {
      ++it;
      continue;
    }
    auto removed = delete_tunnel_route(it->second.first);
    if (!removed) log.warn("{}", problem_text("a route of a subnet stays", removed.error()));
    it = applied_->subnet_routes.erase(it);
  }
  for (auto& route : list) {
    const IpNetwork network = IpNetwork::of(route.subnet);
    auto want = wanted.find(network.to_string());
    // Skips subnets with a problem and those already routed. A subnet listed twice shares one key,
    // so once it is routed the second entry needs no call, yet both stay in the report.
    if (want == wanted.end() || applied_->subnet_routes.count(want->first)) continue;
    auto set = replace_tunnel_route(network, want->second.second);
    if (set) {
      applied_->subnet_routes[want->first] = want->second;
    } else {
      log.warn("{}", problem_text("a subnet is not routed", set.error()));
      route.problem = ip::route_problem::SettingsFailed{};
    }
  }
  applied_->route_list = std::move(list);

  std::vector<IpNetwork> strict;
  if (c && c->strict) {
    for (const auto& [name, route] : applied_->subnet_routes) strict.push_back(route.first);
  }
  // Built from the subnets really routed, not from those asked for. If the table cannot be
  // changed, applied_->strict keeps its old value and the next pass tries again; meanwhile the
  // routed subnets are reported as failed.
  if (strict != applied_->strict) {
    auto changed = strict.empty() ? delete_table(subnets_table) : apply_table(subnets_table, subnets_ruleset(strict));
    if (changed) {
      applied_->strict = strict;
    } else {
      log.warn("{}", problem_text("the subnets are not kept inside the tunnel", changed.error()));
      for (auto& route : applied_->route_list) {
        if (!route.problem) route.problem = ip::route_problem::SettingsFailed{};
      }
    }
  }
}

void NetworkSystem::step_exit() {
  applied_->exit_problem.reset();
  // Until a UseExit has been accepted nothing here is touched, which keeps a kill switch taken
  // over from the journal in force.
  if (!exit_decided_) return;
  // The kill switch: in force while an exit is chosen, with or without a tunnel.
  std::optional<change::KillSwitch> kill;
  if (exit_) {
    auto own = own_networks();
    // If the computer's own networks cannot be read, the kill switch still goes on, with an empty
    // list of them, and the problem is reported.
    kill = change::KillSwitch{exit_->lan, exit_->bypass, own ? drop_covered_networks(*own) : std::vector<IpNetwork>{}};
    if (!own) applied_->exit_problem = problem_text("this computer's own networks are not known", own.error());
  }
  if (kill != applied_->kill_switch) {
    if (kill) {
      // Recorded before it is applied, and below removed before its record is dropped, so that the
      // journal never lacks a kill switch that this code has put in force.
      auto recorded = replace_kill_switch_record(journal_, kill);
      auto set = recorded ? apply_table(kill_switch_table, kill_switch_ruleset(*kill)) : std::move(recorded);
      if (set) {
        applied_->kill_switch = kill;
        log.info("the kill switch is on");
      } else {
        applied_->exit_problem = problem_text("the kill switch could not be turned on", set.error());
      }
    } else {
      auto removed = delete_table(kill_switch_table);
      if (removed) removed = replace_kill_switch_record(journal_, std::nullopt);
      if (removed) {
        applied_->kill_switch.reset();
        log.info("the kill switch is off");
      } else {
        applied_->exit_problem = problem_text("the kill switch could not be turned off", removed.error());
      }
    }
  }

  // The exit's routes need the tunnel and the network service's addresses.
  const Caller* c = client();
  std::optional<proto::IpAddr> v4, v6;
  if (c && applied_->tunnel) {
    if (c->addresses->ipv4 && applied_->addresses.count(c->addresses->ipv4->ip())) v4 = c->addresses->ipv4->ip();
    if (applied_->addresses.count(c->addresses->ipv6.ip())) v6 = c->addresses->ipv6.ip();
  }
  // One address family in force is enough; the table then gets a default route for that family
  // alone.
  const bool wanted = exit_ && (v4 || v6);
  const bool same_routes = wanted && applied_->exit_routes && applied_->exit_routes_applied &&
                           applied_->exit_lan == exit_->lan && applied_->exit_v4 == v4 && applied_->exit_v6 == v6;
  if (same_routes) {
    if (applied_->exit_routes_applied->bypass == exit_->bypass) return;
    // Only the addresses kept outside changed (the exit machine's, the
    // relays'): their rules change one by one and the exit's rule and table
    // stay, so that a connection opened meanwhile still has its route.
    change::ExitRoutes record{exit_->bypass};
    auto changed = replace_exit_routes_record(journal_, record);
    if (changed) changed = change_bypass_rules(applied_->exit_routes_applied->bypass, exit_->bypass);
    if (changed) {
      applied_->exit_routes_applied = record;
      log.info("the addresses kept outside the tunnel changed");
      return;
    }
    log.warn("the addresses kept outside the tunnel could not be changed one by one: {}", changed.error().text());
  }
  // Reached when the exit is withdrawn, its addresses or LAN setting changed, or the change one by
  // one failed. The journal is asked too, since a record can remain after rules were only partly
  // set. If removal fails, exit_routes stays as it was and the next pass tries again.
  if (applied_->exit_routes || journal_.has<change::ExitRoutes>()) {
    auto removed = remove_exit_rules();
    if (removed) removed = flush_exit_table();
    if (removed) removed = replace_exit_routes_record(journal_, std::nullopt);
    if (!removed) {
      applied_->exit_problem = problem_text("the exit's routes could not be removed", removed.error());
      return;
    }
    applied_->exit_routes = false;
    applied_->exit_routes_applied.reset();
  }
  if (!wanted) return;
  change::ExitRoutes record{exit_->bypass};
  auto set = replace_exit_routes_record(journal_, record);
  // The default routes go into the exit's own table before the rules that lead there, so no
  // traffic is sent to a table that is still empty. Each step runs only if the one before
  // succeeded; a failure undoes all of them below.
  if (set && v4) set = replace_tunnel_route(IpNetwork{proto::IpAddr::v4({0, 0, 0, 0}), 0}, v4, exit_table);
  if (set && v6) set = replace_tunnel_route(IpNetwork{proto::IpAddr::v6({}), 0}, v6, exit_table);
  if (set) set = add_exit_rules(exit_->bypass, exit_->lan);
  if (!set) {
    applied_->exit_problem = problem_text("internet traffic could not be routed through the exit", set.error());
    (void)remove_exit_rules();
    (void)flush_exit_table();
    (void)replace_exit_routes_record(journal_, std::nullopt);
    return;
  }
  applied_->exit_routes = true;
  applied_->exit_routes_applied = record;
  applied_->exit_lan = exit_->lan;
  applied_->exit_v4 = v4;
  applied_->exit_v6 = v6;
  log.info("internet traffic goes into the tunnel");
}

// ---- reports -----------------------------------------------------------------------

void NetworkSystem::report(Caller& caller, bool adapter, bool routes, bool exit) {
  nm::AdapterState state;
  if (caller.addresses) {
    state.here = caller.addresses->range_v4;
    const auto own = caller.own();
    // True when the tunnel is up and each of the caller's addresses is in force; with just one of
    // two set, machine stays empty and the problems say why.
    const bool on = applied_->tunnel && std::all_of(own.begin(), own.end(), [&](const auto& a) {
                      return applied_->addresses.count(a) > 0;
                    });
    if (on) state.machine = ip::AdapterMachine{caller.addresses->ipv4, caller.addresses->ipv6};
    for (const auto* p : {&applied_->tunnel_problem, &applied_->addresses_problem, &applied_->routes_problem,
                          &applied_->guard_problem}) {
      if (*p) state.problems.push_back(**p);
    }
    if (caller.is_client()) {
      state.names = applied_->names && client() == &caller;
      if (applied_->names_problem) state.problems.push_back(*applied_->names_problem);
    }
  }
  // A caller that has never asked about addresses or names hears nothing. After its first answer
  // it hears each change, including those another caller caused.
  if (adapter || (caller.sent_adapter && *caller.sent_adapter != state)) {
    caller.outbox->put_message(state);
    caller.sent_adapter = state;
  }
  if (!caller.is_client()) return;
  nm::RouteList route_list;
  if (client() == &caller) route_list.routes = applied_->route_list;
  // The last condition covers a network service that has not been sent a list yet: an empty one is
  // not worth a message, one with entries is.
  if (routes || (caller.sent_routes && *caller.sent_routes != route_list) ||
      (!caller.sent_routes && !route_list.routes.empty())) {
    caller.outbox->put_message(route_list);
    caller.sent_routes = route_list;
  }
  nm::ExitState exit_state{applied_->exit_routes, applied_->kill_switch.has_value(), applied_->exit_problem};
  if (exit || !caller.sent_exit || *caller.sent_exit != exit_state) {
    caller.outbox->put_message(exit_state);
    caller.sent_exit = exit_state;
  }
}

}  // namespace quorvel::net
