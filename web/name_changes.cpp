/*
 * Edits a network's name settings by value and puts the result into a draft of the rules. A caller
 * reads the settings from the draft, passes a copy with one change through apply_dns_change, and
 * stores what comes back with set_draft_dns_settings. The first step knows nothing of devices;
 * only the store step checks that record targets name machines. Adding what is already there
 * succeeds and changes nothing, while removing what is absent is an error.
 */
#include "web/name_changes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mesh/rules/selectors.hpp"

namespace quorvel::web {

namespace dns = proto::dns;
namespace rules = mesh::rules;

namespace {

// Servers are equal when their text forms are equal, so whatever server_text leaves out does not
// tell two of them apart.
bool same_server(const dns::UpstreamServer& a, const dns::UpstreamServer& b) {
  return dns::server_text(a) == dns::server_text(b);
}

template <class List, class Pred>
bool erase_first(List& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

template <class List, class T>
void add_once(List& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool same_target(const dns::Target& a, const dns::Target& b) { return dns::target_text(a) == dns::target_text(b); }

}  // namespace

Result<dns::DnsSettings> apply_dns_change(dns::DnsSettings s, const DnsChange& change) {
  namespace c = dns_change;
  // Without a domain this is the general list; with one, that domain's list, or null if it has no
  // entry. The pointer leads into s, so adding or erasing domains can invalidate it.
  auto server_list = [&](const std::optional<std::string>& domain) -> std::vector<dns::UpstreamServer>* {
    if (!domain) return &s.servers;
    for (auto& d : s.domains)
      if (d.domain == *domain) return &d.servers;
    return nullptr;
  };
  return std::visit(
      [&](const auto& op) -> Result<dns::DnsSettings> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, c::AddServer>) {
          // The entry is made first so that the lookup below cannot yield null. The first server
          // for a new domain thus creates an empty entry and then fills it.
          if (op.domain && !server_list(op.domain)) s.domains.push_back({*op.domain, {}});
          auto* list = server_list(op.domain);
          if (std::none_of(list->begin(), list->end(), [&](const auto& x) { return same_server(x, op.server); }))
            list->push_back(op.server);
        } else if constexpr (std::is_same_v<T, c::RemoveServer>) {
          auto* list = server_list(op.domain);
          if (!list || !erase_first(*list, [&](const auto& x) { return same_server(x, op.server); }))
            return fail("there is no such name server");
          // A domain entry goes with its last server, but the general list may stay empty. The
          // list pointer is dead after this erase.
          if (op.domain && list->empty())
            erase_first(s.domains, [&](const dns::DomainServers& d) { return d.domain == *op.domain; });
        } else if constexpr (std::is_same_v<T, c::AddSearch>) {
          add_once(s.search, op.domain);
        } else if constexpr (std::is_same_v<T, c::RemoveSearch>) {
          if (!erase_first(s.search, [&](const std::string& x) { return x == op.domain; }))
            return fail("there is no such search domain");
        } else if constexpr (std::is_same_v<T, c::AddRecord>) {
          dns::Record record{op.name, op.target};
          if (std::none_of(s.records.begin(), s.records.end(), [&](const dns::Record& r) {
                return r.name == record.name && same_target(r.to, record.to);
              })) {
            s.records.push_back(std::move(record));
            // Sorting after each insert keeps the records in compare_records order, whatever order
            // they were added in.
            std::sort(s.records.begin(), s.records.end(),
                      [](const dns::Record& a, const dns::Record& b) { return dns::compare_records(a, b) < 0; });
          }
        } else if constexpr (std::is_same_v<T, c::RemoveRecord>) {
          if (!erase_first(s.records, [&](const dns::Record& r) {
                return r.name == op.name && (!op.target || same_target(r.to, *op.target));
              }))
            return fail("there is no such record");
        } else if constexpr (std::is_same_v<T, c::Encrypt>) {
          s.encrypted = op.on;
        } else if constexpr (std::is_same_v<T, c::AddList>) {
          add_once(s.lists, op.list);
        } else if constexpr (std::is_same_v<T, c::RemoveList>) {
          if (!erase_first(s.lists, [&](const std::string& x) { return x == op.list; }))
            return fail("there is no such block list");
        } else if constexpr (std::is_same_v<T, c::Allow>) {
          add_once(s.allowed, op.name);
        } else {
          // A new kind of change that has no branch above stops the build here instead of being
          // treated as Disallow.
          static_assert(std::is_same_v<T, c::Disallow>);
          if (!erase_first(s.allowed, [&](const std::string& x) { return x == op.name; }))
            return fail(fmt::format("{} is not among the names that are never blocked", op.name));
        }
        // s is captured by reference, so without the move it would be copied into the result.
        return std::move(s);
      },
      change);
}

const dns::DnsSettings& draft_dns_settings(const rules::Draft& draft) { return draft.document.dns; }

Result<void> set_draft_dns_settings(rules::Draft& draft, dns::DnsSettings settings) {
  // All records are checked, not just a new one, and before the assignment, so a failure leaves
  // the draft untouched.
  for (const dns::Record& record : settings.records) {
    const auto* machine = std::get_if<dns::target::Machine>(&record.to);
    if (!machine) continue;
    const auto& devices = draft.document.devices;
    // The name must match exactly, and a device of that name in another place does not count.
    if (std::none_of(devices.begin(), devices.end(), [&](const rules::Member& m) {
          return m.name == machine->name && m.place == rules::Place::Machine;
        }))
      return fail(fmt::format("{} is neither an IP address nor the name of a machine", machine->name));
  }
  draft.document.dns = std::move(settings);
  return {};
}

}  // namespace quorvel::web
