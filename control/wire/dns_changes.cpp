/*
 * Compares two versions of a network's DNS settings and lists the differences as short phrases
 * that begin with a verb. Lists are compared by content and single settings by value, both
 * appending to one vector in a fixed order. A final check of whole fields catches a difference
 * that none of those steps put into words. Record lines and the network's domain label are
 * produced here too.
 */
#include "control/wire/dns_changes.hpp"

#include <fmt/format.h>

#include "control/store/networks.hpp"
#include "proto/address.hpp"

namespace quorvel::wire {

namespace {

namespace dns = proto::dns;

constexpr std::string_view top_label = "quorvel";

// Items of the new list that the old one lacks, then items of the old list
// that the new one lacks; a plain scan, duplicates kept.
template <class T, class Text>
void added_and_removed(std::vector<std::string>& out, std::string_view kind, const std::vector<T>& old_list,
                       const std::vector<T>& new_list, Text text) {
  // Linear search, so the work grows with the product of both lengths. Position is ignored: from
  // [a, b] to [b, c] gives "added c" then "removed a", while [a, b] to [b, a] gives nothing.
  auto holds = [](const std::vector<T>& list, const T& item) {
    for (const auto& x : list)
      if (x == item) return true;
    return false;
  };
  for (const auto& item : new_list)
    if (!holds(old_list, item)) out.push_back(fmt::format("added {} {}", kind, text(item)));
  for (const auto& item : old_list)
    if (!holds(new_list, item)) out.push_back(fmt::format("removed {} {}", kind, text(item)));
}

std::string same(const std::string& s) { return s; }

// Not inlined: g++ 12 warns wrongly about the bounds of a literal copied into a new element.
[[gnu::noinline]] void say(std::vector<std::string>& out, std::string_view sentence) { out.emplace_back(sentence); }

// Flattens to one text per server and domain pair, so changing one server of a domain reports that
// pair and not the whole domain.
std::vector<std::string> domain_server_texts(const std::vector<dns::DomainServers>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains)
    for (const auto& server : d.servers) out.push_back(fmt::format("{} for {}", dns::server_text(server), d.domain));
  return out;
}

std::vector<std::string> old_domain_texts(const std::vector<dns::OldDomain>& old_domains) {
  std::vector<std::string> out;
  for (const auto& d : old_domains) out.push_back(fmt::format("{}.{}", d.label, top_label));
  return out;
}

// Vector equality also sees order and repeats, which the content comparison above passes over. A
// new setting has to be added here as well, or a change to it alone leaves the list empty.
bool same_compared_fields(const dns::DnsSettings& a, const dns::DnsSettings& b) {
  return a.encrypted == b.encrypted && a.servers == b.servers && a.only_listed == b.only_listed &&
         a.domains == b.domains && a.search == b.search && a.records == b.records && a.lists == b.lists &&
         a.allowed == b.allowed && a.domain == b.domain && a.old_domains == b.old_domains;
}

}  // namespace

void record_text(const dns::Record& record, std::string& out) {
  out += fmt::format("{} -> {}", record.name, dns::target_text(record.to));
}

std::string record_text(const dns::Record& record) {
  std::string out;
  record_text(record, out);
  return out;
}

std::vector<std::string> describe_dns_changes(const dns::DnsSettings& old_settings,
                                              const dns::DnsSettings& new_settings) {
  const auto& o = old_settings;
  const auto& n = new_settings;
  std::vector<std::string> out;
  added_and_removed(out, "DNS server", o.servers, n.servers,
                    [](const dns::UpstreamServer& s) { return dns::server_text(s); });
  added_and_removed(out, "DNS server", domain_server_texts(o.domains), domain_server_texts(n.domains), same);
  added_and_removed(out, "search domain", o.search, n.search, same);
  // The lambda picks one overload of record_text, since an overloaded name cannot be deduced as a
  // template argument. A record whose target changed shows up as one added and one removed.
  added_and_removed(out, "DNS record", o.records, n.records,
                    [](const dns::Record& r) { return record_text(r); });
  added_and_removed(out, "block list", o.lists, n.lists, same);
  added_and_removed(out, "name that is never blocked", o.allowed, n.allowed, same);
  if (o.encrypted != n.encrypted)
    out.push_back(fmt::format("{} encrypted DNS", n.encrypted ? "required" : "no longer required"));
  if (o.only_listed != n.only_listed)
    say(out, n.only_listed ? "let computers keep their own DNS servers for names that the network does not list"
                           : "let the network's DNS servers replace those of the computers");
  // Unset on both sides says nothing. Going from unset to "lab" gives "renamed the network's
  // domain to lab.quorvel"; the old value is read only once it is known to be set.
  if (o.domain && !n.domain)
    say(out, "let the network's domain follow its name again");
  else if (n.domain && (!o.domain || *o.domain != *n.domain))
    out.push_back(fmt::format("renamed the network's domain to {}.{}", *n.domain, top_label));
  added_and_removed(out, "earlier domain that keeps working", old_domain_texts(o.old_domains),
                    old_domain_texts(n.old_domains), same);
  // Has to stay last, as it relies on every earlier step having found nothing.
  if (out.empty() && !same_compared_fields(o, n))
    say(out, "changed the order of DNS servers or search domains");
  return out;
}

// A domain that is set wins over the network's name; the result comes without the top label.
std::string network_domain(const dns::DnsSettings& settings, std::string_view network_name) {
  if (settings.domain) return *settings.domain;
  return proto::label_from_name(network_name);
}

}  // namespace quorvel::wire
