/*
 * Turns the texts of a wish into typed values: permission bits, a rule for access or ports, or a
 * change of name settings. Each function stops at the first text that does not fit, and failures
 * of the parsers and checks it calls are handed on as they are. No state is kept between calls.
 */
#include "web/wished_rules.hpp"

#include <fmt/format.h>

#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"
#include "proto/address.hpp"
#include "proto/dns_text.hpp"

namespace quorvel::web {

namespace rules = mesh::rules;

// Case does not matter and repeated words set the same bit again: "Exec, read,,exec" gives exec
// and read.
Result<proto::Permissions> parse_permission_set(std::string_view text) {
  const std::string lower = rules::ascii_lower(rules::trim_space(text));
  proto::Permissions out;
  if (lower == "*" || lower == "all") {
    out.bits = proto::Permissions::all;
    return out;
  }
  // No permission is a success here; a caller that needs at least one has to test the bits itself.
  if (lower.empty() || lower == "none") return out;
  // "all" and "*" stand only for the whole text; in a list they are unknown.
  std::string_view rest = lower;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view word = rules::trim_space(rest.substr(0, comma));
    if (!word.empty()) {
      bool known = false;
      for (const auto& [bit, name] : proto::permission_names) {
        if (word != name) continue;
        out.bits |= bit;
        known = true;
      }
      if (!known)
        return fail(
            fmt::format("unknown permission {} (use exec, shell, read, write, screen, device, usb or all)", word));
    }
    // Tested after the word is handled, so the last piece, which has no comma behind it, still
    // counts.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// The selectors are checked first, so a bad one is reported even when allow and ports are wrong as
// well.
Result<WishedRule> rule_from_wish(std::string_view from_text, std::string_view to_text, std::string_view allow_text,
                                  std::string_view ports_text) {
  const std::string_view allow = rules::trim_space(allow_text);
  const std::string_view ports = rules::trim_space(ports_text);
  auto from = rules::check_selector(rules::trim_space(from_text));
  if (!from) return fail(std::move(from).error());
  auto to = rules::check_selector(rules::trim_space(to_text));
  if (!to) return fail(std::move(to).error());
  // Equal emptiness covers both mistakes: neither text given, or both.
  if (allow.empty() == ports.empty()) return fail("choose either what is allowed or ports");
  if (!allow.empty()) {
    auto permissions = parse_permission_set(allow);
    if (!permissions) return fail(std::move(permissions).error());
    // Texts such as "none" or "," are not empty but parse to no bits, so they get this far.
    if ((permissions->bits & proto::Permissions::all) == 0) return fail("a rule must allow something");
    if (std::holds_alternative<proto::selector::Role>(*to))
      return fail("roles apply to client devices; select machines by name, tag or *");
    return WishedRule{proto::RuleSpec{std::move(*from), std::move(*to), *permissions}};
  }
  auto parsed = proto::parse_port_ranges(ports);
  if (!parsed) return fail(std::move(parsed).error());
  proto::PortRuleSpec rule{std::move(*from), std::move(*to), std::move(*parsed)};
  // The check reads the finished rule, so it has to come before the move into the result.
  if (auto checked = rules::check_port_rule(rule); !checked) return fail(std::move(checked).error());
  return WishedRule{std::move(rule)};
}

// Only Server and Record use `domain`: a Server may go without it, a Record may not. The other
// kinds ignore it.
Result<mesh::names::DnsChange> name_change_from_wish(proto::NamesKind what, bool add, std::string_view value,
                                                     std::string_view domain) {
  namespace c = mesh::names::dns_change;
  using mesh::names::DnsChange;
  if (value.empty()) return fail("something is missing");
  switch (what) {
    case proto::NamesKind::Server: {
      // Parsed for removal as well, so that both directions carry the server in the same form.
      auto server = proto::dns::parse_dns_server(value);
      if (!server) return fail(std::move(server).error());
      std::optional<std::string> for_domain;
      if (!domain.empty()) for_domain = std::string(domain);
      if (add) return DnsChange{c::AddServer{std::move(*server), std::move(for_domain)}};
      return DnsChange{c::RemoveServer{std::move(*server), std::move(for_domain)}};
    }
    case proto::NamesKind::Search:
      if (add) return DnsChange{c::AddSearch{std::string(value)}};
      return DnsChange{c::RemoveSearch{std::string(value)}};
    case proto::NamesKind::Record: {
      if (domain.empty()) return fail("the name is missing");
      auto target = proto::dns::check_record_target(value);
      if (!target) return fail(std::move(target).error());
      if (add) return DnsChange{c::AddRecord{proto::dns::Record{std::string(domain), std::move(*target)}}};
      return DnsChange{c::RemoveRecord{std::string(domain), std::move(*target)}};
    }
    case proto::NamesKind::List:
      if (add) return DnsChange{c::AddList{std::string(value)}};
      return DnsChange{c::RemoveList{std::string(value)}};
    case proto::NamesKind::Allowed:
      if (add) return DnsChange{c::Allow{std::string(value)}};
      return DnsChange{c::Disallow{std::string(value)}};
  }
  // Reached only when `what` holds none of the kinds above, since each case returns.
  return fail("something is missing");
}

}  // namespace quorvel::web
