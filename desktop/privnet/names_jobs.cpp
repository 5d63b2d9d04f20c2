/*
 * Runs the network requests behind the names and access pages as coroutines that end in a value or
 * an error to show. DNS changes read the settings, apply one change and write the result back with
 * the revision they read; a server given by name is first resolved on this computer. Subnet and
 * exit actions each send one request and return the sentence for the page. Edits of port and
 * device rules try the signed rules first and turn to the control plane only when those were not
 * changed. Tasks that take the link by reference need it to live until they end.
 */
#include "desktop/privnet/names_jobs.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "base/timeout.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/names/behind.hpp"
#include "mesh/names/dns_client.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/diag.hpp"
#include "proto/dns_checks.hpp"
#include "proto/dns_text.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

namespace names = mesh::names;
namespace dns = proto::dns;

namespace {

// Copies the link so that the page's limit also reaches calls that take no limit of their own,
// such as edit_signed_rules, while the caller's link stays as it was.
names::Link bounded(const names::Link& link) {
  names::Link out = link;
  out.client.limit = page_step_limit;
  return out;
}

// A final ":" and a port in the host part; nothing when another ":" comes before it.
Result<std::optional<std::uint16_t>> typed_port(std::string_view& host, const Error& parse_error) {
  // Shortens host only when a port was read. "dns.example:853" gives 853 and leaves "dns.example";
  // "dns.example" gives no port; "dns.example:" and "dns.example:99999" fail, the last because it
  // does not fit 16 bits.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(0, colon).find(':') != std::string_view::npos)
    return std::optional<std::uint16_t>{};
  std::string_view digits = host.substr(colon + 1);
  // from_chars does not accept a plus sign. One is removed here, so "+853" is read as 853 while
  // "++853" still fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is no digit, so the end is compared as well;
  // otherwise "853x" would pass as 853.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return fail(parse_error);
  host = host.substr(0, colon);
  return std::optional<std::uint16_t>(port);
}

std::string written_address(proto::IpAddr ip, std::optional<std::uint16_t> port) {
  // Has to come first, because the outcome of is_v4 decides whether the address gets brackets.
  ip = dns::unmapped(ip);
  // An IPv6 address is put in brackets even without a port, so that its own colons are not read as
  // the start of one.
  if (!port) return ip.is_v4() ? ip.to_string() : "[" + ip.to_string() + "]";
  return proto::SocketAddr{ip, *port}.to_string();
}

}  // namespace

// Applies the change to settings read just now and not to those the page showed. The first step
// that fails ends the task, and nothing has been written by then.
Task<Result<dns::DnsState>> run_dns_change(names::Link link, names::DnsChange change) {
  const names::DnsChange asked = std::move(change);
  auto reading = names::get_dns_settings(link);
  auto state = co_await std::move(reading);
  if (!state) co_return fail(std::move(state).error());
  auto changed = names::apply_dns_change(state->settings, asked);
  if (!changed) co_return fail(std::move(changed).error());
  // Checks the settings as a whole, since a change that applies cleanly can still leave a result
  // that is not valid.
  auto checked = dns::validate_dns_settings(std::move(*changed));
  if (!checked) co_return fail(std::move(checked).error());
  // The revision from the read goes along and ties the write to the very state the change was
  // worked out on.
  co_return co_await names::set_dns_settings(link, std::move(*checked), state->revision);
}

HostLookup system_host_lookup() {
  // The lambda captures nothing, so a running look-up does not depend on the HostLookup object
  // that started it.
  return [](std::string host) -> Task<Result<std::vector<proto::IpAddr>>> {
    const std::string name = std::move(host);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::ip::udp::resolver resolver(executor);
    std::vector<proto::IpAddr> found;
    try {
      // The service is left empty because only the addresses are used; a port comes from the typed
      // text.
      auto results = co_await resolver.async_resolve(name, "", boost::asio::use_awaitable);
      for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (address.is_v4()) {
          found.push_back(proto::IpAddr::v4(address.to_v4().to_bytes()));
        } else {
          found.push_back(proto::IpAddr::v6(address.to_v6().to_bytes()));
        }
      }
    } catch (const boost::system::system_error& e) {
      // With use_awaitable a failed look-up arrives as an exception. It is turned into an error
      // here, so callers have only the Result to handle.
      co_return fail(e.code().message());
    }
    // Keeps the resolver's order, which matters because server_from_text takes the first address.
    co_return found;
  };
}

Task<Result<dns::UpstreamServer>> server_from_text(std::string text, const HostLookup& lookup) {
  const std::string typed(trim(text));
  auto parsed = dns::parse_dns_server(typed);
  if (parsed) co_return std::move(*parsed);
  // Kept for later: when the rest turns out not to be a name either, this first error describes
  // the typed text best.
  const Error parse_error = parsed.error();
  std::string_view rest = typed;
  std::string scheme;
  for (std::string_view s : {"tls://", "https://"}) {
    if (rest.starts_with(s)) {
      scheme = std::string(s);
      rest.remove_prefix(s.size());
      break;
    }
  }
  // A text with "@" already states its address, so a look-up could not mend what the parser
  // refused.
  if (rest.find('@') != std::string_view::npos) co_return fail(parse_error);
  const auto slash = rest.find('/');
  std::string_view host_part = rest.substr(0, slash);
  // No slash and an empty path are kept apart: "dns.example" has no path, while "dns.example/" has
  // an empty one and gets its slash back below.
  const std::optional<std::string> path =
      slash == std::string_view::npos ? std::nullopt : std::optional(std::string(rest.substr(slash + 1)));
  // Cuts the port off host_part through the reference, so it must run before the name is
  // normalized.
  auto port = typed_port(host_part, parse_error);
  if (!port) co_return fail(std::move(port).error());
  auto host = dns::normalize_dns_name(host_part);
  if (!host) co_return fail(parse_error);
  // A single word could mean different machines depending on the search domains of this computer.
  // For "router" the message suggests "dns.router.example".
  if (host->find('.') == std::string::npos)
    co_return fail(fmt::format("write the server's whole name, like dns.{}.example", *host));
  auto looking = lookup(*host);
  // The resolver has no limit of its own here. Running out of time is told apart below from a name
  // that does not exist.
  auto found = co_await with_timeout(real_clock(), server_lookup_limit, std::move(looking));
  if (!found) {
    if (found.error().kind() == ErrorKind::timed_out)
      co_return fail(fmt::format("this computer did not find {} in time", *host));
    co_return fail(fmt::format("this computer does not find {}: {}", *host, found.error().text()));
  }
  // Guards the call to front() below, which is undefined on an empty vector.
  if (found->empty()) co_return fail(fmt::format("{} has no address", *host));
  const std::string address = written_address(found->front(), *port);
  const std::string retyped =
      scheme.empty() ? address : fmt::format("{}{}{}@{}", scheme, *host, path ? "/" + *path : std::string(), address);
  // The rebuilt text goes through the same parser as a typed one, so a server that was looked up
  // has to meet the same rules.
  co_return dns::parse_dns_server(retyped);
}

// Takes the lookup by value, because server_from_text only refers to it and this task's frame
// keeps it alive. The name is resolved before run_dns_change reads the settings, so a slow look-up
// does not lengthen the time between reading and writing them.
Task<Result<dns::DnsState>> add_server_job(names::Link link, std::string text, std::optional<std::string> domain,
                                           HostLookup lookup) {
  const std::optional<std::string> for_domain = std::move(domain);
  auto reading = server_from_text(std::move(text), lookup);
  auto server = co_await std::move(reading);
  if (!server) co_return fail(std::move(server).error());
  names::DnsChange change = names::dns_change::AddServer{std::move(*server), for_domain};
  auto running = run_dns_change(std::move(link), std::move(change));
  co_return co_await std::move(running);
}

// The name serves only the returned sentence. Approve and Refuse are addressed by machine and
// subnet, Unapprove and Prefer by the approval's number, so for those two the subnet is display
// text as well.
Task<Result<std::string>> run_subnet_action(const names::Link& link, SubnetAction action, std::string name,
                                            proto::Subnet subnet) {
  const SubnetAction asked = std::move(action);
  const std::string shown = std::move(name);
  const proto::Subnet s = subnet;
  const std::string range = s.to_string();
  if (const auto* a = std::get_if<subnet_action::Approve>(&asked)) {
    auto done = co_await names::approve_subnet(link, a->machine, s, page_step_limit);
    if (!done) co_return fail(std::move(done).error());
    co_return fmt::format("{} behind {} is approved", range, shown);
  }
  if (const auto* r = std::get_if<subnet_action::Refuse>(&asked)) {
    auto done = co_await names::refuse_subnet(link, r->machine, s, page_step_limit);
    if (!done) co_return fail(std::move(done).error());
    co_return fmt::format("{} behind {} is refused", range, shown);
  }
  if (const auto* u = std::get_if<subnet_action::Unapprove>(&asked)) {
    auto done = co_await names::unapprove_subnet(link, u->number, page_step_limit);
    if (!done) co_return fail(std::move(done).error());
    co_return fmt::format("{} behind {} cannot be used any more", range, shown);
  }
  // Prefer is what remains. An action of a further kind without its own branch would make std::get
  // throw here.
  const auto& p = std::get<subnet_action::Prefer>(asked);
  auto done = co_await names::prefer_subnet_approval(link, p.number, page_step_limit);
  if (!done) co_return fail(std::move(done).error());
  co_return fmt::format("{} is tried first for {}", shown, range);
}

// Subnet rules go straight to their own request. A port rule may be kept in the signed rules or by
// the control plane, so both are tried in that order, and either way the removed rule is returned.
Task<Result<RemovedRule>> remove_access_page_rule(const names::Link& link, RuleRemoval removal) {
  const RuleRemoval asked = removal;
  if (const auto* subnet_rule = std::get_if<rule_removal::SubnetRule>(&asked)) {
    auto removed = co_await names::remove_subnet_rule(link, subnet_rule->number, page_step_limit);
    if (!removed) co_return fail(std::move(removed).error());
    co_return RemovedRule(std::move(*removed));
  }
  const std::uint64_t number = std::get<rule_removal::PortRule>(asked).number;
  const names::Link step = bounded(link);
  // Filled from inside the change below, which captures it by reference. That works because the
  // edit is awaited in this same frame.
  std::optional<proto::PortRule> from_rules;
  mesh::DraftChange change = [&](mesh::rules::Draft& draft) -> Result<void> {
    from_rules = QV_TRY(names::draft_remove_port_rule(draft, number));
    return {};
  };
  auto editing = mesh::edit_signed_rules(step.client, step.network, std::move(change));
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  // from_rules may be read only in this case, as the change has then run and set it.
  if (*edited == mesh::Edited::changed) co_return RemovedRule(std::move(*from_rules));
  // Without signed rules the control plane keeps the rules for ports itself.
  const proto::NetworkRequest request = proto::network_request::RemovePortRule{number};
  auto asking = names::ask_control_plane<proto::PortRulesAnswer>(step, names::network_topic, request, page_step_limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  // Another kind of answer is treated as a failure, and its text is shown to help find out what
  // came back.
  if (auto* removed = std::get_if<proto::port_rules_answer::PortRuleRemoved>(&*answer))
    co_return RemovedRule(std::move(removed->rule));
  co_return fail("unexpected response: " + proto::diag_text(*answer));
}

// Asks again until the machine offers the subnet or a request fails. There is no limit on the
// whole wait, only on each request, so the caller decides how long it may go on.
Task<Result<void>> wait_for_subnet_offer(const names::Link& link, proto::EndpointId machine, proto::Subnet subnet) {
  const proto::EndpointId m = machine;
  const proto::Subnet s = subnet;
  for (;;) {
    auto asking = names::subnet_request(link, page_step_limit);
    auto offers = co_await std::move(asking);
    if (!offers) co_return fail(std::move(offers).error());
    // Both have to match, since another machine may offer the same subnet.
    if (std::any_of(offers->begin(), offers->end(), [&](const auto& o) { return o.machine == m && o.subnet == s; }))
      co_return Result<void>{};
    // The pause starts after the answer has come, so requests never overlap, and a slow one
    // stretches the interval beyond a second.
    co_await real_clock().sleep_until(real_clock().steady_now() + std::chrono::seconds(1));
  }
}

Task<Result<names::ExitView>> refresh_exits(const names::Link& link) {
  co_return co_await names::list_exits(link, page_step_limit);
}

// Works like run_subnet_action: one request per action, and a sentence with the name for the page.
// Approve and Refuse name the machine, the others a number.
Task<Result<std::string>> run_exit_action(const names::Link& link, ExitAction action, std::string name) {
  const ExitAction asked = std::move(action);
  const std::string shown = std::move(name);
  if (const auto* a = std::get_if<exit_action::Approve>(&asked)) {
    auto r = co_await names::approve_exit(link, a->machine, page_step_limit);
    if (!r) co_return fail(std::move(r).error());
    co_return fmt::format("{} is an exit now", shown);
  }
  if (const auto* r = std::get_if<exit_action::Refuse>(&asked)) {
    auto refused = co_await names::refuse_exit(link, r->machine, page_step_limit);
    if (!refused) co_return fail(std::move(refused).error());
    co_return fmt::format("{} is refused as an exit", shown);
  }
  if (const auto* u = std::get_if<exit_action::Unapprove>(&asked)) {
    auto r = co_await names::unapprove_exit(link, u->number, page_step_limit);
    if (!r) co_return fail(std::move(r).error());
    co_return fmt::format("{} is not an exit any more", shown);
  }
  if (const auto* p = std::get_if<exit_action::Prefer>(&asked)) {
    auto r = co_await names::prefer_exit(link, p->number, page_step_limit);
    if (!r) co_return fail(std::move(r).error());
    co_return fmt::format("{} is tried first", shown);
  }
  // The remaining kind removes a rule and not an exit, which is why its sentence leaves the name
  // out.
  const std::uint64_t number = std::get<exit_action::RemoveRule>(asked).number;
  auto r = co_await names::remove_exit_rule(link, number, page_step_limit);
  if (!r) co_return fail(std::move(r).error());
  co_return std::string("Rule removed");
}

Task<Result<std::string>> add_exit_rule_job(const names::Link& link, mesh::rules::ExitRuleSpec spec) {
  const mesh::rules::ExitRuleSpec asked = std::move(spec);
  auto adding = names::add_exit_rule(link, asked, page_step_limit);
  auto added = co_await std::move(adding);
  if (!added) co_return fail(std::move(added).error());
  // Describes the rule that came back with the answer and not the one asked for, so the page shows
  // what was stored.
  co_return "Rule added: " + describe_exit_rule(added->spec);
}

std::string describe_exit_rule(const mesh::rules::ExitRuleSpec& spec) {
  // Any is worded by hand on both sides. With Any for both the text is "Everybody may leave
  // through any exit"; otherwise selector_text supplies the wording.
  const bool everybody = std::holds_alternative<proto::selector::Any>(spec.from);
  const std::string who = everybody ? std::string("Everybody") : mesh::rules::selector_text(spec.from);
  if (std::holds_alternative<proto::selector::Any>(spec.via)) return who + " may leave through any exit";
  return fmt::format("{} may leave through {}", who, mesh::rules::selector_text(spec.via));
}

// Rules for subnets and for hosts behind a machine are sent as subnet rules and return early.
// Rules for devices and ports go into the signed rules, or to the control plane when the edit
// changed nothing there.
Task<Result<void>> add_access_page_rule(const names::Link& link, RuleAddition addition,
                                        std::vector<proto::EndpointId> machines,
                                        std::vector<mesh::rules::Approval> approvals) {
  const RuleAddition asked = std::move(addition);
  const std::vector<proto::EndpointId> ask = std::move(machines);
  const std::vector<mesh::rules::Approval> approved = std::move(approvals);
  const names::Link step = bounded(link);
  if (const auto* subnet = std::get_if<rule_addition::ForSubnet>(&asked)) {
    auto added = co_await names::add_subnet_rule(link, subnet->spec, page_step_limit);
    if (!added) co_return fail(std::move(added).error());
    co_return Result<void>{};
  }
  if (const auto* host = std::get_if<rule_addition::ForHostBehind>(&asked)) {
    const std::string name = host->name;
    // A subnet rule needs addresses, so the name is resolved first with the help of the given
    // machines and approvals.
    auto finding = names::find_host_behind(link, ask, approved, name);
    auto found = co_await std::move(finding);
    if (!found) co_return fail(std::move(found).error());
    // A name with several addresses gets one rule for each. The first failure ends the loop, and
    // the rules added before it stay.
    for (const proto::IpAddr& ip : *found) {
      // The prefix covers the full length of the address, 32 bits for IPv4 and 128 for IPv6, so
      // the rule opens this one host and not its neighbours.
      const mesh::rules::SubnetRuleSpec spec{host->from,
                                             proto::Subnet{ip, static_cast<std::uint8_t>(ip.is_v4() ? 32 : 128)},
                                             host->ports};
      auto added = co_await names::add_subnet_rule(link, spec, page_step_limit);
      if (!added) co_return fail(std::move(added).error());
    }
    co_return Result<void>{};
  }
  mesh::DraftChange change = [&](mesh::rules::Draft& draft) -> Result<void> {
    if (const auto* d = std::get_if<rule_addition::ForDevices>(&asked)) {
      QV_TRY(mesh::rules::add_rule_draft(draft, d->from, d->to, d->allow));
    } else {
      // Only device and port rules get this far, so std::get cannot meet another kind.
      const auto& p = std::get<rule_addition::ForPorts>(asked).spec;
      QV_TRY(mesh::rules::add_port_rule_draft(draft, p.ports, p.from, p.to));
    }
    return {};
  };
  auto editing = mesh::edit_signed_rules(step.client, step.network, std::move(change));
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  // Otherwise the same rule is sent as a request: a device rule through ask_control, a port rule
  // on the network topic, each with its own answer type.
  if (*edited == mesh::Edited::changed) co_return Result<void>{};
  if (const auto* d = std::get_if<rule_addition::ForDevices>(&asked)) {
    proto::ControlRequest request;
    request.request = proto::control_request::AddRule{proto::RuleSpec{d->from, d->to, d->allow}};
    auto asking = mesh::ask_control(step.client, std::move(request));
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(std::move(answer).error());
    // An answer that arrives is not yet a success; only RuleAdded confirms that the rule was
    // taken.
    if (!std::holds_alternative<proto::control_answer::RuleAdded>(*answer))
      co_return fail(mesh::unexpected_response(*answer));
    co_return Result<void>{};
  }
  const proto::NetworkRequest request =
      proto::network_request::AddPortRule{std::get<rule_addition::ForPorts>(asked).spec};
  auto asking = names::ask_control_plane<proto::PortRulesAnswer>(step, names::network_topic, request, page_step_limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  if (!std::holds_alternative<proto::port_rules_answer::PortRuleAdded>(*answer))
    co_return fail("unexpected response: " + proto::diag_text(*answer));
  co_return Result<void>{};
}

}  // namespace quorvel::desktop
